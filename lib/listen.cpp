/*
 * Opens a TCP acceptor on a loopback port and runs the coroutine that takes connections from it.
 * The acceptor sits on one strand of the runtime's io context and every accepted socket on
 * another, so connections need not wait for each other. The loop shares ownership of the acceptor,
 * which therefore outlives a pending accept.
 */
#include "lib/listen.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime.hpp"

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace kt {

result<std::shared_ptr<boost::asio::ip::tcp::acceptor>> listenLoopback() {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  std::shared_ptr<tcp::acceptor> l;
  try {
    // The first socket of the runtime makes its reactor, which throws when the system refuses.
    l = std::make_shared<tcp::acceptor>(asio::make_strand(runtime::io()));
  } catch (const boost::system::system_error& e) {
    return fail(error(e.code().message()));
  }
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  boost::system::error_code ec;
  // Each step runs only while ec is clear, so the first failure is the one reported.
  l->open(ep.protocol(), ec);
#ifdef _WIN32
  if (!ec) {
    BOOL on = TRUE;
    ::setsockopt(l->native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  }
#endif
  if (!ec) l->bind(ep, ec);
  if (!ec) l->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(error(ec.message()));  // the system's reason, as it gives it
  return l;
}

boost::asio::awaitable<void> acceptEach(std::shared_ptr<boost::asio::ip::tcp::acceptor> l,
                                        std::function<bool()> closed,
                                        std::function<void(boost::asio::ip::tcp::socket)> start) {
  namespace asio = boost::asio;
  constexpr auto tok = asio::as_tuple(asio::use_awaitable);
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto [ec, sock] = co_await l->async_accept(asio::make_strand(runtime::io()), tok);
    // Tested before ec: closing the listener also completes the accept with an error, which would
    // otherwise be retried without end.
    if (!l->is_open() || closed()) co_return;
    if (ec) {
      // A lasting failure costs at most about 20 attempts a second.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(tok);
      continue;
    }
    start(std::move(sock));
  }
}

}  // namespace kt
