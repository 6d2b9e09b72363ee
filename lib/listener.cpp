/*
 * Builds a loopback acceptor on the caller's executor and hands out its connections from a
 * coroutine. The loop looks at closed() only once an accept has completed, so setting that flag
 * does not wake it by itself; closing the listener or one more connection does.
 */
#include "lib/listener.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "lib/runtime.hpp"

namespace kt {

std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> loopbackListener(
    const boost::asio::any_io_executor& ex) {
  using tcp = boost::asio::ip::tcp;
  boost::system::error_code ec;
  // Optional, because the acceptor has to be constructed inside the try and still be there after
  // it.
  std::optional<tcp::acceptor> made;
  try {
    // The first socket of a runtime makes its reactor, which throws when the system refuses.
    made.emplace(ex);
  } catch (const boost::system::system_error& e) {
    return std::unexpected(e.code());
  }
  tcp::acceptor& a = *made;
  a.open(tcp::v4(), ec);
  // Needs the native socket that open creates, and must be in force before bind takes the address.
  if (!ec) detail::claimAddress(a, ec);
  if (!ec) a.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) a.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  // a is a reference into made, so without the move this would ask for a copy, which acceptors
  // lack.
  return std::move(a);
}

boost::asio::awaitable<void> acceptEach(std::shared_ptr<boost::asio::ip::tcp::acceptor> l,
                                        std::function<bool()> closed,
                                        std::function<void(boost::asio::ip::tcp::socket)> start) {
  namespace asio = boost::asio;
  constexpr auto tok = asio::as_tuple(asio::use_awaitable);
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto [ec, sock] = co_await l->async_accept(asio::make_strand(runtime::io()), tok);
    if (!l->is_open() || closed()) co_return;
    if (ec) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(tok);
      continue;
    }
    // Runs inline: the next accept is not issued until start returns.
    start(std::move(sock));
  }
}

}  // namespace kt
