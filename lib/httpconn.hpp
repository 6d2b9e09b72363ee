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
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/system/error_code.hpp>

#include "lib/context.hpp"
#include "lib/error.hpp"
#include "lib/httpclient.hpp"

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

// A failed read or write on an open connection, in the player's words.
[[nodiscard]] error transportError(const boost::system::error_code& ec);

}  // namespace kt::http
