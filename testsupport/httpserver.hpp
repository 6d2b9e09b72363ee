// A loopback HTTP/1.1 server for tests, plain or TLS, on a thread of its own: a handler answers
// each request, and the server records what it received.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "lib/httpclient.hpp"
#include "lib/scope.hpp"

namespace kt::testing {

using kt::http::header;

// What a test server received.
struct seen {
  std::string method, target, body;
  std::vector<header> headers;
  int connection = 0;  // numbered from 1 in order of arrival

  bool has(std::string_view name) const {
    for (const auto& h : headers)
      if (boost::beast::iequals(h.name, name)) return true;
    return false;
  }
  std::string get(std::string_view name) const {
    for (const auto& h : headers)
      if (boost::beast::iequals(h.name, name)) return h.value;
    return {};
  }
};

// How a test server answers one request.
struct reply {
  int status = 200;
  std::vector<header> headers;
  std::string body;
  bool close = false;  // answer with "Connection: close" and close
  std::string raw;     // these bytes instead of a composed response
  bool stall = false;  // after the answer (if any), send nothing more until the client leaves
  bool drop = false;   // close the connection without answering
};

// A loopback HTTP/1.1 server, plain or TLS, on a thread of its own.
class testServer {
  using tcp = boost::asio::ip::tcp;
  static constexpr auto tok = boost::asio::as_tuple(boost::asio::use_awaitable);

 public:
  using handler = std::function<reply(const seen&)>;

  // With a certificate the server speaks TLS; alsoPlain: on the same port, connections that do not
  // open with a TLS handshake are served as plain HTTP.
  explicit testServer(handler h, const std::string& certPEM = "", const std::string& keyPEM = "",
                      bool alsoPlain = false)
      : handler_(std::move(h)), alsoPlain_(alsoPlain), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    if (!certPEM.empty()) {
      tls_.emplace(boost::asio::ssl::context::tls_server);
      tls_->use_certificate_chain(boost::asio::buffer(certPEM));
      tls_->use_private_key(boost::asio::buffer(keyPEM), boost::asio::ssl::context::pem);
    }
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~testServer() {
    boost::asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }

  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" +
           std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_; }
  // Connections whose serving has ended (the server closed or sent its close).
  int ended() const { return ended_; }
  std::vector<seen> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits a while for the client to have closed n stalled connections.
  bool waitLeft(int n) const {
    std::unique_lock lock(mu_);
    return leftChanged_.wait_for(lock, std::chrono::seconds(10), [&] { return left_ >= n; });
  }

 private:
  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(tok);
      if (ec) co_return;
      const int id = ++connections_;
      boost::asio::co_spawn(io_, serve(std::move(s), id), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(tcp::socket s, int id) {
    const auto count = kt::onScopeExit([this] { ++ended_; });
    bool plain = !tls_;
    if (tls_ && alsoPlain_) {
      auto [wec] = co_await s.async_wait(tcp::socket::wait_read, tok);
      unsigned char first = 0;
      boost::system::error_code pec;
      if (wec || s.receive(boost::asio::buffer(&first, 1), tcp::socket::message_peek, pec) != 1) co_return;
      plain = first != 0x16;  // a TLS record of the handshake
    }
    if (plain) {
      co_await session(s, s, id);
      co_return;
    }
    boost::asio::ssl::stream<tcp::socket> st(std::move(s), *tls_);
    auto [ec] = co_await st.async_handshake(boost::asio::ssl::stream_base::server, tok);
    if (!ec) co_await session(st, st.next_layer(), id);
  }

  template <class Stream>
  boost::asio::awaitable<void> session(Stream& st, tcp::socket& sock, int id) {
    boost::beast::flat_buffer buf;
    for (;;) {
      boost::beast::http::request_parser<boost::beast::http::string_body> p;
      p.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await boost::beast::http::async_read(st, buf, p, tok);
      if (ec) co_return;
      const auto& m = p.get();
      seen r{std::string(m.method_string()), std::string(m.target()), m.body(), {}, id};
      for (const auto& f : m) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      const reply rep = handler_(r);
      if (rep.drop) co_return;
      if (!rep.raw.empty()) {
        auto [wec, wn] = co_await boost::asio::async_write(st, boost::asio::buffer(rep.raw), tok);
        if (wec) co_return;
      } else if (!rep.stall) {
        boost::beast::http::response<boost::beast::http::string_body> res{static_cast<boost::beast::http::status>(rep.status), 11};
        for (const auto& h : rep.headers) res.insert(h.name, h.value);
        res.body() = rep.body;
        res.keep_alive(!rep.close);
        res.prepare_payload();
        boost::beast::http::response_serializer<boost::beast::http::string_body> sr{res};
        // A reply to HEAD carries the header only.
        auto [wec, wn] = r.method == "HEAD" ? co_await boost::beast::http::async_write_header(st, sr, tok)
                                            : co_await boost::beast::http::async_write(st, sr, tok);
        if (wec) co_return;
      }
      if (rep.stall) {
        char b[256];
        for (;;) {
          auto [rec, rn] = co_await st.async_read_some(boost::asio::buffer(b), tok);
          if (rec) break;
        }
        {
          std::lock_guard lock(mu_);
          ++left_;
        }
        leftChanged_.notify_all();
        co_return;
      }
      if (rep.close) {
        boost::system::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  handler handler_;
  bool alsoPlain_ = false;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<boost::asio::ssl::context> tls_;
  std::thread thread_;
  std::atomic<int> connections_ = 0, ended_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable leftChanged_;
  int left_ = 0;  // stalled connections the client closed
  std::vector<seen> requests_;
};

}  // namespace kt::testing
