// A lock for coroutines: a channel of one slot (asio's channel on one strand, its concurrent_channel
// across strands) whose one message stands for the lock being held, so that a coroutine waiting for
// it holds no thread.
//
//   channel lock(ex, 1);
//   auto held = co_await kt::takeLock(lock);
//   if (!held) co_return;  // the wait failed: the channel was closed or the wait cancelled
//   ...                    // given back when held goes
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kt {

// A taken lock, given back when it goes.
template <class Channel>
class heldLock {
 public:
  explicit heldLock(Channel& c) noexcept : c_(&c) {}
  heldLock(heldLock&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  heldLock& operator=(heldLock&&) = delete;
  ~heldLock() {
    if (c_) c_->try_receive([](boost::system::error_code) {});
  }

 private:
  Channel* c_;
};

// Takes the lock of c: at once when it is free, without a trip through the executor; otherwise
// once it is given back. Empty when the wait failed.
template <class Channel>
[[nodiscard]] boost::asio::awaitable<std::optional<heldLock<Channel>>> takeLock(Channel& c) {
  if (!c.try_send(boost::system::error_code())) {
    auto [ec] = co_await c.async_send(boost::system::error_code(), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
  }
  co_return heldLock<Channel>(c);
}

}  // namespace kt
