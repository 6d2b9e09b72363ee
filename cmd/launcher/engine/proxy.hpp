// The local proxy for the game server's own web pages (home page, web shop, account pages): a
// small HTTP server on the loopback interface that forwards the launcher's frames to the server
// with the signed-in session's cookies, strips the headers that would forbid framing or hand the
// server's cookies to the page, and admits only frames that came through entry() with its token.
//
//   auto p = startServerProxy(client);    // listens on 127.0.0.1, a port of the system's choice
//   frame.src = (*p)->entry("/webshop/vip.html");
//   ...
//   (*p)->Close();                        // at a new login, logout and shutdown
//
// Every connection is served by a coroutine on the network runtime's pool; request and response
// bodies stream through without being held whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "lib/error.hpp"

namespace launcher {

class serverClient;

namespace detail {
struct proxyServer;
}

// The largest request body forwarded to the server.
inline constexpr std::size_t maxProxiedBody = 1048576;
// The largest request header block accepted from a page.
inline constexpr std::size_t maxProxiedHeader = 64 * 1024;

class serverProxy {
 public:
  // The signed-in client whose server and cookies are used.
  std::shared_ptr<const serverClient> client;
  // 48 lowercase hexadecimal digits: 24 random bytes.
  std::string token;
  // On 127.0.0.1; bound to a strand of the pool.
  std::shared_ptr<boost::asio::ip::tcp::acceptor> listener;
  // The admission handler, the forwarding transport and the open connections.
  std::shared_ptr<detail::proxyServer> server;
  // "http://127.0.0.1:PORT"
  std::string Base;

  // The URL that admits a frame and sends it on to path (a server path such as "/webshop/vip.html").
  [[nodiscard]] std::string entry(std::string_view path) const;

  // Closes the listener and every open connection at once (requests in flight fail) and returns
  // once every serving coroutine has ended. Later calls do nothing. Must not be called on a pool
  // thread, where waiting would stall the pool: there it only starts the closing.
  void Close();

  serverProxy() = default;
  serverProxy(const serverProxy&) = delete;
  serverProxy& operator=(const serverProxy&) = delete;
  ~serverProxy();
};

// A running proxy for client, with a new token and port. Fails when the random source or the
// listener fails.
[[nodiscard]] kt::result<std::unique_ptr<serverProxy>> startServerProxy(std::shared_ptr<const serverClient> client);

}  // namespace launcher
