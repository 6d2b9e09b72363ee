// A loopback WebSocket server for tests, plain or TLS, on the network pool: a behaviour drives each
// accepted connection (its upgrade request already read); the server records the requests, when
// they came and the TLS server name. Also the frames a server writes and the parsing of the
// frames a client wrote, by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "lib/runtime.hpp"

namespace kt::testing {

namespace wsdetail {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
// With this token a co_await yields a tuple whose first element is the error code instead of
// throwing, so each call below unpacks or discards it.
inline constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// A frame as a server writes it: first byte as given, unmasked, shortest length form.
inline std::string lengthBytes(std::uint64_t n, std::uint8_t maskBit = 0) {
  // The length goes out big-endian, with the mask bit in the first byte. A length of 300 gives
  // 126, 0x01, 0x2c; 125 still fits in the one byte.
  std::string s;
  if (n < 126) {
    s += static_cast<char>(maskBit | n);
  } else if (n <= 0xffff) {
    s += static_cast<char>(maskBit | 126);
    s += static_cast<char>(n >> 8);
    s += static_cast<char>(n);
  } else {
    s += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) s += static_cast<char>(n >> shift);
  }
  return s;
}
inline std::string serverFrame(std::uint8_t first, std::string_view payload) {
  return static_cast<char>(first) + lengthBytes(payload.size()) + std::string(payload);
}
// RFC 6455 forbids a server to mask, so this builds a deliberate protocol violation. The payload
// is still correctly XORed with the key, leaving the masking itself as the only irregularity.
inline std::string maskedServerFrame(std::uint8_t first, std::string_view payload) {
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  std::string s = static_cast<char>(first) + lengthBytes(payload.size(), 0x80) + std::string(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) s += static_cast<char>(payload[i] ^ key[i % 4]);
  return s;
}

// A frame the launcher wrote, decoded by hand.
struct clientFrame {
  std::uint8_t first = 0, second = 0;
  std::size_t size = 0;  // on the wire
  std::string payload;   // unmasked
  std::string key;       // the masking key; empty for an unmasked frame
};
// Takes whole frames from the front of s and leaves an incomplete tail in *rest, which must not be
// null. A caller can put later bytes after that tail and parse again. A masked two-byte text frame
// takes 2 + 4 + 2 = 8 bytes.
inline std::vector<clientFrame> parseClientFrames(std::string_view s, std::string* rest) {
  std::vector<clientFrame> out;
  std::size_t at = 0;
  for (;;) {
    // The subtraction can't wrap: at advances only past frames already found complete.
    if (s.size() - at < 2) break;
    clientFrame f;
    f.first = static_cast<std::uint8_t>(s[at]);
    f.second = static_cast<std::uint8_t>(s[at + 1]);
    std::uint64_t n = f.second & 0x7f;
    std::size_t h = 2;
    if (n >= 126) {
      const std::size_t ext = n == 126 ? 2 : 8;
      if (s.size() - at < 2 + ext) break;
      n = 0;
      for (std::size_t i = 0; i < ext; ++i) n = n << 8 | static_cast<std::uint8_t>(s[at + 2 + i]);
      h += ext;
    }
    const std::size_t keyLen = (f.second & 0x80) ? 4 : 0;
    if (s.size() - at < h + keyLen + n) break;
    const char* key = s.data() + at + h;
    f.key.assign(key, keyLen);
    for (std::size_t i = 0; i < n; ++i) {
      char c = s[at + h + keyLen + i];
      f.payload += keyLen ? static_cast<char>(c ^ key[i % 4]) : c;
    }
    f.size = h + keyLen + n;
    at += f.size;
    out.push_back(std::move(f));
  }
  *rest = std::string(s.substr(at));
  return out;
}

// One accepted connection, its upgrade request already read.
template <class Stream>
struct wsConn {
  websocket::stream<Stream> ws;
  // Reading the request may take in bytes beyond its end; they stay here, and reads through raw()
  // don't return them.
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  int index = 0;  // 0 for the server's first connection

  template <class... A>
  explicit wsConn(A&&... a) : ws(std::forward<A>(a)...) {}

  auto& raw() { return ws.next_layer(); }
  // Answers the upgrade from the stored req, so nothing more is read from the client. False means
  // the handshake failed.
  awaitable<bool> accept() {
    auto [ec] = co_await ws.async_accept(req, tok);
    co_return !ec;
  }
  // Writes below the WebSocket layer, so bytes must already be framed, for instance by
  // serverFrame. Taking the string by value keeps it alive in the coroutine while the write is
  // pending. A write error is dropped.
  awaitable<void> send(std::string bytes) { (void)co_await asio::async_write(raw(), asio::buffer(bytes), tok); }
  // Everything the launcher sends from now on, until it closes.
  awaitable<std::string> readToEnd() {
    std::string out;
    std::vector<char> b(65536);
    for (;;) {
      auto [ec, n] = co_await raw().async_read_some(asio::buffer(b), tok);
      // Appended before ec is tested, so bytes that arrive along with an error are kept. Any read
      // error ends the loop, not just an orderly close.
      out.append(b.data(), n);
      if (ec) co_return out;
    }
  }
};

struct seenRequest {
  http::request<http::string_body> req;
  std::chrono::steady_clock::time_point at;
  // Empty on a plain connection or when the client named no server.
  std::string sni;
};

template <class Stream>
class wsServer {
 public:
  using conn = wsConn<Stream>;
  using behaviour = std::function<awaitable<void>(conn&)>;
  static constexpr bool secure = !std::is_same_v<Stream, tcp::socket>;

  // A TLS server needs a non-null tls, since each session dereferences it. The acceptor is already
  // listening once the state is built, so port() and origin() work at once.
  explicit wsServer(behaviour b, std::shared_ptr<ssl::context> tls = nullptr)
      : st_(std::make_shared<state>(std::move(b), std::move(tls))) {
    asio::co_spawn(st_->strand, acceptLoop(st_), asio::detached);
  }
  ~wsServer() {
    // The close runs on the acceptor's strand, and the pending accept then fails and ends
    // acceptLoop. The destructor doesn't wait, and running sessions go on, so whatever a behaviour
    // captures must outlive them.
    asio::post(st_->strand, [st = st_] {
      error_code ec;
      st->acceptor.close(ec);
    });
  }

  std::string origin(std::string_view host = "127.0.0.1") const {
    return std::string(secure ? "https://" : "http://") + std::string(host) + ":" +
           std::to_string(st_->acceptor.local_endpoint().port());
  }
  unsigned short port() const { return st_->acceptor.local_endpoint().port(); }
  // Returns a copy made under the lock, because sessions append from pool threads.
  std::vector<seenRequest> requests() const {
    std::lock_guard lock(st_->mu);
    return st_->seen;
  }

 private:
  struct state {
    // Port 0 lets the system pick a free port.
    state(behaviour b, std::shared_ptr<ssl::context> t)
        : strand(asio::make_strand(kt::runtime::io())),
          acceptor(strand, {asio::ip::make_address("127.0.0.1"), 0}),
          behave(std::move(b)),
          tls(std::move(t)) {}
    // Declared before acceptor, whose initialiser uses it.
    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;
    behaviour behave;
    std::shared_ptr<ssl::context> tls;
    mutable std::mutex mu;
    std::vector<seenRequest> seen;
  };

  static awaitable<void> acceptLoop(std::shared_ptr<state> st) {
    for (int i = 0;; ++i) {
      auto [ec, sock] = co_await st->acceptor.async_accept(tok);
      if (ec) co_return;
      // A strand per session keeps a slow behaviour from holding up further accepts. The index
      // counts accepted connections, including those that fail before their request is recorded.
      asio::co_spawn(asio::make_strand(kt::runtime::io()), session(st, std::move(sock), i), asio::detached);
    }
  }

  static awaitable<void> session(std::shared_ptr<state> st, tcp::socket sock, int index) {
    // Lives in this coroutine, so the reference given to the behaviour is valid only until it
    // finishes; the connection is then destroyed.
    std::optional<conn> c;
    std::string sni;
    if constexpr (secure) {
      c.emplace(std::move(sock), *st->tls);
      auto [ec] = co_await c->raw().async_handshake(ssl::stream_base::server, tok);
      if (ec) co_return;
      if (const char* name = SSL_get_servername(c->raw().native_handle(), TLSEXT_NAMETYPE_host_name)) sni = name;
    } else {
      c.emplace(std::move(sock));
    }
    auto [ec, n] = co_await http::async_read(c->raw(), c->buf, c->req, tok);
    if (ec) co_return;
    c->index = index;
    {
      std::lock_guard lock(st->mu);
      // Recorded before the behaviour runs, so a client that has had its reply can already be
      // found in requests(). The request is copied because accept() still needs it.
      st->seen.push_back({c->req, std::chrono::steady_clock::now(), sni});
    }
    co_await st->behave(*c);
  }

  std::shared_ptr<state> st_;
};

using plainServer = wsServer<tcp::socket>;
using tlsServer = wsServer<ssl::stream<tcp::socket>>;

// Throws if OpenSSL rejects either PEM text. The chain must start with the server's own
// certificate, and the key must belong to it.
inline std::shared_ptr<ssl::context> serverTLS(const std::string& certPEM, const std::string& keyPEM) {
  auto c = std::make_shared<ssl::context>(ssl::context::tls_server);
  c->use_certificate_chain(asio::buffer(certPEM));
  c->use_private_key(asio::buffer(keyPEM), ssl::context::pem);
  return c;
}
}  // namespace wsdetail

using wsdetail::clientFrame;
using wsdetail::lengthBytes;
using wsdetail::maskedServerFrame;
using wsdetail::parseClientFrames;
using wsdetail::plainServer;
using wsdetail::seenRequest;
using wsdetail::serverFrame;
using wsdetail::serverTLS;
using wsdetail::tlsServer;
using wsdetail::wsConn;
using wsdetail::wsServer;

}  // namespace kt::testing
