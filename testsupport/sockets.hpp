// Helpers for tests that drive sockets of the network pool: each wait is bounded, so that a fault
// fails a test instead of hanging it.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/context.hpp"
#include "lib/runtime.hpp"

namespace kt::testing {

inline constexpr auto waitLimit = std::chrono::seconds(20);

struct received {
  std::string data;
  boost::system::error_code end;  // what stopped the reading, if anything (timed_out: the limit)
};

// Reads from s until n bytes came or the stream ended.
inline received readFrom(boost::asio::ip::tcp::socket& s, std::size_t n = std::numeric_limits<std::size_t>::max()) {
  namespace asio = boost::asio;
  auto limit = kt::withTimeout(kt::background(), waitLimit);
  received out;
  auto r = kt::runtime::run(limit.ctx, [&]() -> asio::awaitable<kt::result<>> {
    std::vector<char> buf(65536);
    while (out.data.size() < n) {
      auto [ec, k] = co_await s.async_read_some(asio::buffer(buf.data(), std::min(buf.size(), n - out.data.size())),
                                                asio::as_tuple(asio::use_awaitable));
      out.data.append(buf.data(), k);
      if (ec) {
        out.end = ec;
        break;
      }
    }
    co_return kt::result<>{};
  });
  if (!r) out.end = asio::error::timed_out;
  limit.cancel();
  return out;
}

// Whether cond became true within the limit, looking every few milliseconds.
inline bool eventually(const std::function<bool()>& cond, std::chrono::steady_clock::duration limit = waitLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline void closeSocket(boost::asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  s.close(ec);
}

// Whether a read ended because the peer closed or reset the connection.
inline bool endOfStream(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

// Two connected loopback sockets. (Made asynchronously: under Wine, a socket accepted with a
// blocking call sometimes never completes a later asynchronous read.)
inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> socketPair() {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  auto limit = kt::withTimeout(kt::background(), waitLimit);
  auto r = kt::runtime::run(limit.ctx, []() -> asio::awaitable<kt::result<std::pair<tcp::socket, tcp::socket>>> {
    constexpr auto tok = asio::as_tuple(asio::use_awaitable);
    const auto ex = co_await asio::this_coro::executor;
    tcp::acceptor a(ex, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket c(kt::runtime::io());
    auto [cec] = co_await c.async_connect(a.local_endpoint(), tok);
    if (cec) co_return kt::fail(cec.message());
    auto [aec, s] = co_await a.async_accept(kt::runtime::io(), tok);
    if (aec) co_return kt::fail(aec.message());
    co_return std::pair{std::move(c), std::move(s)};
  });
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

}  // namespace kt::testing
