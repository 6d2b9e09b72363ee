// The network runtime: one process-wide io_context served by a small pool of threads (started on
// first use), on which all network I/O runs as coroutines. Pool threads never block.
//
// Blocking code (a background task, the start-up thread) runs a coroutine there with run() and
// waits for its result; detached background coroutines are started with spawn(). Each of them
// runs on a strand of its own, so a coroutine and the cancellation delivered to it never run at
// the same time on two threads.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/context.hpp"
#include "lib/error.hpp"

namespace kt::runtime {

// run() was called on a pool thread, where waiting would stall the pool.
inline const error errBlockingOnPool{"lỗi nội bộ: chờ tác vụ mạng trên luồng mạng"};
// The coroutine ended with an exception (its text is not shown to the player).
inline const error errTaskFailed{"lỗi nội bộ của tác vụ mạng"};

// The process-wide io_context; the first call starts the pool.
[[nodiscard]] boost::asio::io_context& io();

// True on a thread of the pool.
[[nodiscard]] bool onPool() noexcept;

// The number of pool threads.
[[nodiscard]] unsigned poolSize();

namespace detail {
// Runs task on a new strand and blocks until it completes; ctx ending emits a terminal
// cancellation into it. An error when the task could not run or ended with an exception.
std::optional<error> runBlocking(const context& ctx, boost::asio::awaitable<void> task);

template <class R, class F>
boost::asio::awaitable<void> storeResult(F make, std::optional<R>* out) {
  out->emplace(co_await make());
}
}  // namespace detail

// Runs the coroutine that make() returns (an awaitable of kt::result<T>) on the pool and waits
// for its result. When ctx ends, a terminal cancellation is emitted into the coroutine, so that
// the asynchronous operation it waits on is aborted; the coroutine then returns what it
// chooses (an exception escaping it gives ctx's error when ctx has ended, else errTaskFailed).
// A ctx that has already ended gives its error without running anything.
//
// Must not be called on a pool thread: that asserts in debug builds and fails with
// errBlockingOnPool otherwise.
template <class F>
[[nodiscard]] auto run(const context& ctx, F make) -> typename std::invoke_result_t<F&>::value_type;

// The same for a coroutine of any value type V: what it gives, or the error for which it did not
// run or did not end (kept apart from any failure V itself may carry).
template <class F>
[[nodiscard]] auto runValue(const context& ctx, F make) -> result<typename std::invoke_result_t<F&>::value_type> {
  using V = typename std::invoke_result_t<F&>::value_type;
  if (auto e = ctx.err()) return fail(*e);
  std::optional<V> out;
  if (auto e = detail::runBlocking(ctx, detail::storeResult<V>(std::move(make), &out))) return fail(*e);
  return std::move(*out);
}

template <class F>
auto run(const context& ctx, F make) -> typename std::invoke_result_t<F&>::value_type {
  using R = typename std::invoke_result_t<F&>::value_type;
  auto r = runValue(ctx, std::move(make));
  if (!r) return R(fail(r.error()));
  return std::move(*r);
}

// Starts task detached on a new strand of the pool. Exceptions escaping it are dropped.
void spawn(boost::asio::awaitable<void> task);
// The same, and a terminal cancellation is emitted into task when ctx ends.
void spawn(const context& ctx, boost::asio::awaitable<void> task);

}  // namespace kt::runtime
