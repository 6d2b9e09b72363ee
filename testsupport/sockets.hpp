// Waiting helpers for tests that drive sockets of the network pool: each wait is bounded, so that
// a fault fails a test instead of hanging it.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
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

}  // namespace kt::testing
