// The HTTP client's connection code, for protocols that start on an HTTP connection and then go
// their own way (the game's WebSocket road): name lookup, TCP, TLS with the host check and the
// platform's verifier, and the one table of transport failures in the player's words.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/error_code.hpp>

#include "lib/context.hpp"
#include "lib/error.hpp"
#include "lib/httpclient.hpp"
#include "lib/url.hpp"

namespace kt::http {

// One connection to a server: plain TCP, or TLS over it.
struct connection {
  explicit connection(const boost::asio::any_io_executor& ex) : sock(ex) {}

  boost::asio::ip::tcp::socket sock;  // the stream of a plain connection; moved into tls otherwise
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls;
  std::shared_ptr<boost::asio::ssl::context> tlsContext;  // outlives the stream

  boost::asio::ip::tcp::socket& lowest() { return tls ? tls->next_layer() : sock; }
  // Ends the connection; operations in flight fail. A second call does nothing.
  void close() noexcept;
};

// Calls f with the connection's stream, TLS or plain.
template <class F>
auto onStream(connection& c, F&& f) {
  return c.tls ? f(*c.tls) : f(c.sock);
}

// Where dial connects.
struct endpoint {
  std::string host;  // name or address; an IPv6 address without brackets
  std::string port;  // digits
  bool tls = false;
};

// Where a connection to the server of u goes: its host in ASCII form, its port or the scheme's
// (443 for https, 80 otherwise).
[[nodiscard]] endpoint endpointOf(const parsedURL& u);

// The client context of a set of trusted roots: the system's (on Windows its verifier) and the CA
// certificates of extraRootsPEM. One per set for the whole process, shared by every connection.
[[nodiscard]] result<std::shared_ptr<boost::asio::ssl::context>> tlsClientContext(const std::string& extraRootsPEM);

// Opens c to `to`: name lookup, TCP connect and, for TLS, the handshake (the certificate must be
// for the host; SNI for a name). ctx ending aborts it at once. Failures are those of
// lib/httpclient.hpp: errCanceled for a cancelled ctx, errTimeout for its deadline. Awaited from a
// coroutine on a strand.
// resolve: empty for the system's lookup (see lib/httpclient.hpp).
[[nodiscard]] boost::asio::awaitable<result<>> dial(context ctx, endpoint to, std::string extraRootsPEM,
                                                    resolveFunc resolve, connection& c);

// How long a connection may sit idle and still be taken for another request: a server may close
// one idle for longer while the request is on its way.
inline constexpr std::chrono::seconds maxIdleTime{90};

// Whether a connection left idle can carry another request: open, with no bytes buffered ahead of
// its parser (`buffered`) and nothing waiting to be read (the server's close, or bytes nobody asked
// for, show as readable).
[[nodiscard]] bool reusable(connection& c, std::size_t buffered);

// Whether a request of this method may go out again on a new connection after a kept one failed
// under it before any answer: the methods that are safe to repeat (GET, HEAD, OPTIONS, TRACE).
[[nodiscard]] bool replayable(std::string_view method);

// The parser of a response whose body is read piece by piece.
using responseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// Reads the head of the final answer from st into p, made anew for every head (an interim 1xx
// answer other than 101 is skipped) with the header limit of maxHeaderBytes and, for the answer to
// a HEAD request, no body.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> readFinalHead(Stream& st, boost::beast::flat_buffer& buf,
                                                                std::unique_ptr<responseParser>& p, bool headRequest) {
  for (;;) {
    p = std::make_unique<responseParser>();
    p->header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
    p->body_limit(boost::none);
    if (headRequest) p->skip(true);
    auto [ec, n] = co_await boost::beast::http::async_read_header(st, buf, *p,
                                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
    const unsigned status = ec ? 0 : p->get().result_int();
    if (ec || status < 100 || status > 199 || status == 101) co_return ec;
  }
}

// A failed read or write on an open connection, in the player's words.
[[nodiscard]] error transportError(const boost::system::error_code& ec);

}  // namespace kt::http
