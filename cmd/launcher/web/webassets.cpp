/*
 * Serves the embedded page and its picture over HTTP/1.1 on the loopback interface. serveWebAssets
 * opens the listener and starts the accept loop; startConn registers an accepted socket and runs a
 * serveConn coroutine for it, which reads a request, has answer() build the reply and goes on
 * while the connection is kept alive. The coroutines and the returned stop function share one
 * assetServer through shared pointers, and stop() ends the work by posting to the sockets' own
 * executors.
 */
#include "cmd/launcher/web/webassets.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "lib/listener.hpp"
#include "lib/runtime.hpp"
#include "webAssets.hpp"

namespace launcher {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Awaited operations yield their error code as a value, so a closed or timed-out socket leaves the
// loop by a break, not by an exception.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view notFoundText = "404 page not found";

struct assetConn {
  explicit assetConn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
};

struct assetServer : kt::connectionSet<assetConn> {
  // Not owned: the bundle must outlive the server.
  const kt::embed::bundle* files = nullptr;
  std::shared_ptr<tcp::acceptor> listener;

  void stop() {
    auto open = close();
    if (!open) return;
    // Acceptors and sockets are not thread-safe, so each is closed on its own executor. A read
    // pending in serveConn then returns an error and its loop ends.
    asio::post(listener->get_executor(), [l = listener] {
      error_code ec;
      l->close(ec);
    });
    for (auto& c : *open)
      asio::post(c->stream.get_executor(), [c] {
        error_code ec;
        c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        c->stream.socket().close(ec);
      });
    // A pool thread must not wait here: it may be one that the posted closes and the coroutines
    // need in order to finish.
    if (!kt::runtime::onPool()) waitQuiet();
  }
};

using response = bhttp::response<bhttp::string_body>;

response answer(const assetServer& s, const bhttp::request<bhttp::string_body>& req) {
  response res;
  // Set before keep_alive(), which chooses the Connection header by the response's version.
  res.version(11);
  res.keep_alive(req.keep_alive());
  const std::string_view target = req.target();
  // The query is cut off: "/?from=start" becomes "/". Without a '?' find gives npos and substr
  // keeps the whole target.
  const std::string_view path = target.substr(0, target.find('?'));
  std::optional<std::string_view> file;
  if (req.method() == bhttp::verb::get) {
    if (path == "/") file = "index.html";
    else if (path == "/art.png") file = "art.png";
  }
  const auto data = file ? s.files->find(*file) : std::nullopt;
  if (data) {
    res.result(bhttp::status::ok);
    res.set(bhttp::field::cache_control, "no-store");
    res.set(bhttp::field::content_type, *file == "art.png" ? "image/png" : "text/html; charset=utf-8");
    res.body().assign(reinterpret_cast<const char*>(data->data()), data->size());
  } else if (req.method() == bhttp::verb::get && path == "/index.html") {
    res.result(bhttp::status::moved_permanently);
    res.set(bhttp::field::cache_control, "no-store");
    res.set(bhttp::field::location, "/");
  } else {
    res.result(bhttp::status::not_found);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = notFoundText;
  }
  res.set("X-Content-Type-Options", "nosniff");
  // Sets Content-Length from the body, so it must come before the body is cleared: a HEAD answer
  // announces 18 bytes and carries none.
  res.prepare_payload();
  if (req.method() == bhttp::verb::head) res.body().clear();  // the length stays announced
  return res;
}

asio::awaitable<void> serveConn(std::shared_ptr<assetServer> s, std::shared_ptr<assetConn> c) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Kept across requests, since one read may take in the start of the next pipelined request. The
  // parser is made anew each time because it reads a single message.
  beast::flat_buffer buf;
  try {
    for (;;) {
      if (s->isClosed()) break;
      bhttp::request_parser<bhttp::string_body> p;
      p.header_limit(static_cast<std::uint32_t>(maxAssetRequestHeader));
      p.body_limit(boost::none);  // applied once the head is in, so that a long body still gets its answer
      c->stream.expires_after(assetIdleTimeout);
      auto [ec, n] = co_await bhttp::async_read_header(c->stream, buf, p, tok);
      if (ec) break;
      // No request here has a body; one is read (within its bound) only so that the answer is
      // not lost under a reset. A longer one gets the answer and the connection ends.
      bool whole = true;
      if (!p.is_done()) {
        // A declared length of 65537 is turned down here without reading; a chunked body declares
        // none and is caught by the limit during the read.
        if (p.content_length() && *p.content_length() > maxAssetRequestBody) {
          whole = false;
        } else {
          p.body_limit(maxAssetRequestBody);
          auto [bec, bn] = co_await bhttp::async_read(c->stream, buf, p, tok);
          if (bec == bhttp::error::body_limit) whole = false;
          else if (bec) break;
        }
      }
      const auto& req = p.get();
      auto res = answer(*s, req);
      // The unread rest of the body would otherwise be parsed as the next request.
      if (!whole) res.keep_alive(false);
      const bool again = res.keep_alive();
      c->stream.expires_after(assetIdleTimeout);
      if (req.method() == bhttp::verb::head) {
        bhttp::response_serializer<bhttp::string_body> sr(res);
        sr.split(true);
        auto [wec, wn] = co_await bhttp::async_write_header(c->stream, sr, tok);
        if (wec) break;
      } else {
        auto [wec, wn] = co_await bhttp::async_write(c->stream, res, tok);
        if (wec) break;
      }
      if (!again) break;
    }
  } catch (const std::exception&) {
    // Memory or the like: the connection ends.
  }
  error_code ec;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c->stream.socket().close(ec);
}

void startConn(const std::shared_ptr<assetServer>& s, tcp::socket sock) {
  auto c = std::make_shared<assetConn>(std::move(sock));
  // Refused once the set is closed, so a socket accepted during stop() is closed at once.
  if (!s->add(c)) {
    error_code ec;
    c->stream.socket().close(ec);
    return;
  }
  asio::co_spawn(c->stream.get_executor(), serveConn(s, c), [s, c](std::exception_ptr) { s->ended(c.get()); });
}

}  // namespace

kt::result<webAssetServer> serveWebAssets() { return serveWebAssets(webAssets()); }

kt::result<webAssetServer> serveWebAssets(const kt::embed::bundle& files) {
  auto opened = kt::loopbackListener(asio::make_strand(kt::runtime::io()));
  error_code ec;
  const auto port = opened ? opened->local_endpoint(ec).port() : 0;
  if (!opened || ec) return kt::fail("không mở được cổng nghe trên 127.0.0.1");
  auto l = std::make_shared<tcp::acceptor>(std::move(*opened));

  auto s = std::make_shared<assetServer>();
  s->files = &files;
  s->listener = l;
  // The accept loop counts as one running task; its completion handler below reports its end with
  // a null connection.
  s->running = 1;
  asio::co_spawn(l->get_executor(),
                 kt::acceptEach(l, [s] { return s->isClosed(); }, [s](tcp::socket sock) { startConn(s, std::move(sock)); }),
                 [s](std::exception_ptr) { s->ended(nullptr); });
  return webAssetServer{"http://127.0.0.1:" + std::to_string(port) + "/", [s] { s->stop(); }};
}

}  // namespace launcher
