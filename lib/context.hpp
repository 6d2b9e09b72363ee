// Cancellation contexts: a tree of cancellable scopes that every network operation observes.
//
// A context is a cheap, copyable handle. Cancelling one (its cancel function, its deadline, or
// its parent being cancelled) cancels every context derived from it. Contexts are passed
// explicitly as the first parameter of an operation and are not kept in long-lived objects.
//
// Thread safety: every function here may be called from any thread at any time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "lib/error.hpp"

namespace kt {

// The error of a context cancelled through its cancel function (or a parent's).
inline const error errCanceled{"đã hủy"};
// The error of a context whose deadline (or a parent's) passed.
inline const error errDeadlineExceeded{"hết thời gian chờ"};

namespace detail {
struct contextState;
struct afterFuncEntry;
struct contextAccess;
}  // namespace detail

class context {
 public:
  using clock = std::chrono::steady_clock;

  // The background context: never cancelled, no deadline.
  context() = default;

  // True once the context is cancelled or its deadline passed.
  [[nodiscard]] bool done() const;
  // Absent while the context is live; afterwards errCanceled or errDeadlineExceeded (the error
  // of whichever ancestor ended first).
  [[nodiscard]] std::optional<error> err() const;
  // The earliest deadline of this context and its ancestors, if any.
  [[nodiscard]] std::optional<clock::time_point> deadline() const;

 private:
  explicit context(std::shared_ptr<detail::contextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::contextState> s_;  // null for the background context

  friend struct detail::contextAccess;
};

[[nodiscard]] inline context background() { return context(); }

// Cancels its context with errCanceled; calls after the first (or after the context ended
// otherwise) do nothing. Copies cancel the same context. Call it once the work is over, so that
// the context's registration with its parent and its timer are released early.
class cancelFunc {
 public:
  cancelFunc() = default;
  void operator()() const;

 private:
  explicit cancelFunc(std::shared_ptr<detail::contextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::contextState> s_;
  friend struct detail::contextAccess;
};

struct cancelableContext {
  context ctx;
  cancelFunc cancel;
};

// A child of parent that ends when cancel is called or parent ends.
[[nodiscard]] cancelableContext withCancel(const context& parent);
// A child of parent that also ends with errDeadlineExceeded after d (at once when d <= 0). The
// timer runs on the network runtime's pool; no thread is started per context.
[[nodiscard]] cancelableContext withTimeout(const context& parent, context::clock::duration d);

// A function registered with afterFunc.
class afterFuncHandle {
 public:
  afterFuncHandle() = default;
  // Withdraws the registration. True when this prevented the call; false when the function has
  // already been started (or was withdrawn before).
  bool stop();

 private:
  afterFuncHandle(std::weak_ptr<detail::contextState> s, std::shared_ptr<detail::afterFuncEntry> e)
      : s_(std::move(s)), e_(std::move(e)) {}
  std::weak_ptr<detail::contextState> s_;
  std::shared_ptr<detail::afterFuncEntry> e_;
  friend struct detail::contextAccess;
};

// Calls fn once when ctx ends: on the thread that cancels it, on a timer thread of the pool, or,
// if ctx has already ended, on a pool thread soon after this call. fn must be short and must not
// block. Dropping the handle does not withdraw the registration; stop() does.
afterFuncHandle afterFunc(const context& ctx, std::function<void()> fn);

}  // namespace kt
