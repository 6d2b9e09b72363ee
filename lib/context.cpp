/*
 * Keeps the tree of contexts: a child registers a function with its parent, and ending a context
 * runs the functions registered with it, which end the children in turn. The parent's entry refers
 * to the child weakly, so a dropped child goes at once and its destructor withdraws the
 * registration. The first cancel records the error and takes the entries, the registration and the
 * timer under the mutex, then acts on them outside it. An entry's atomic state settles whether its
 * function runs or a stop() came first.
 */
#include "lib/context.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "lib/runtime.hpp"

namespace kt {
namespace detail {

namespace asio = boost::asio;

// The state leaves pending once and never returns, so of a fire() and a stop() racing on two
// threads exactly one wins.
struct afterFuncEntry {
  enum : int { pending, started, stopped };
  std::atomic<int> state{pending};
  // Stays 0 for an entry that is in no map; registered ones count from 1, so stop() knows whether
  // there is anything to remove.
  std::uint64_t id = 0;
  std::function<void(const error&)> fn;

  // Runs fn unless it was started or withdrawn before.
  void fire(const error& e) {
    int expected = pending;
    if (state.compare_exchange_strong(expected, started)) fn(e);
  }
};

struct contextState {
  using entryMap = std::map<std::uint64_t, std::shared_ptr<afterFuncEntry>>;

  // Set before the state is shared with other threads and not changed afterwards, so it is read
  // without mu.
  std::optional<context::clock::time_point> deadline;
  std::atomic<bool> doneFlag{false};

  std::mutex mu;  // guards the members below; never held while calling out
  std::optional<error> err;
  entryMap entries;
  std::uint64_t nextId = 1;
  afterFuncHandle parentReg;  // this context's registration with its parent
  std::shared_ptr<asio::steady_timer> timer;

  contextState() = default;
  contextState(const contextState&) = delete;
  contextState& operator=(const contextState&) = delete;

  ~contextState() {
    // Dropped without being cancelled: withdraw from the parent and stop the timer.
    parentReg.stop();
    stopTimer(std::move(timer));
  }

  static void stopTimer(std::shared_ptr<asio::steady_timer> t) {
    // The timer lives on a strand; cancel it there so that no two threads touch it at once.
    if (t) asio::post(t->get_executor(), [t] { t->cancel(); });
  }

  void cancel(const error& e) {
    entryMap taken;
    afterFuncHandle reg;
    std::shared_ptr<asio::steady_timer> t;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      doneFlag.store(true, std::memory_order_release);
      // Emptied under the lock and run outside it, because a function may call stop() or afterFunc
      // on this same context, which lock mu again and change the map.
      taken.swap(entries);
      reg = std::move(parentReg);
      t = std::move(timer);
    }
    // When the parent is what ended this context, its entry has already started and this withdraws
    // nothing; otherwise it keeps the parent from holding an entry for an ended child.
    reg.stop();
    stopTimer(std::move(t));
    for (auto& [id, entry] : taken) entry->fire(e);
  }

  // Registers fn; when the context has already ended, nothing is registered and the entry is
  // returned with `registered` false.
  struct addResult {
    std::shared_ptr<afterFuncEntry> entry;
    bool registered = false;
    std::optional<error> err;
  };
  addResult add(std::function<void(const error&)> fn) {
    auto entry = std::make_shared<afterFuncEntry>();
    entry->fn = std::move(fn);
    std::lock_guard lock(mu);
    if (err) return {entry, false, err};
    entry->id = nextId++;
    entries.emplace(entry->id, entry);
    return {entry, true, std::nullopt};
  }

  void remove(std::uint64_t id) {
    // Declared before the lock and so destroyed after it: destroying fn destroys what it captured,
    // and that may call back into this context.
    std::shared_ptr<afterFuncEntry> keep;  // released after the lock
    std::lock_guard lock(mu);
    if (auto it = entries.find(id); it != entries.end()) {
      keep = std::move(it->second);
      entries.erase(it);
    }
  }
};

struct contextAccess {
  static const std::shared_ptr<contextState>& state(const context& c) { return c.s_; }
  static context make(std::shared_ptr<contextState> s) { return context(std::move(s)); }
  static cancelFunc makeCancel(std::shared_ptr<contextState> s) { return cancelFunc(std::move(s)); }
  static afterFuncHandle makeHandle(std::weak_ptr<contextState> s, std::shared_ptr<afterFuncEntry> e) {
    return afterFuncHandle(std::move(s), std::move(e));
  }

  static std::shared_ptr<contextState> child(const context& parent,
                                             std::optional<context::clock::time_point> deadline) {
    auto s = std::make_shared<contextState>();
    s->deadline = deadline;
    const auto& p = parent.s_;
    if (!p) return s;
    std::weak_ptr<contextState> weak = s;
    auto added = p->add([weak](const error& e) {
      if (auto c = weak.lock()) c->cancel(e);
    });
    if (!added.registered) {
      s->cancel(*added.err);
      return s;
    }
    afterFuncHandle reg(p, added.entry);
    {
      // The parent can end on another thread between add and this point. Its cancel then found
      // parentReg still empty, so the registration must be dropped here rather than stored in an
      // ended state.
      std::lock_guard lock(s->mu);
      if (!s->err) {
        s->parentReg = std::move(reg);
        return s;
      }
    }
    reg.stop();  // the parent ended meanwhile and already cancelled s
    return s;
  }
};

}  // namespace detail

using detail::contextAccess;

bool context::done() const { return s_ && s_->doneFlag.load(std::memory_order_acquire); }

std::optional<error> context::err() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<context::clock::time_point> context::deadline() const {
  return s_ ? s_->deadline : std::nullopt;
}

void cancelFunc::operator()() const {
  if (s_) s_->cancel(errCanceled);
}

cancelableContext withCancel(const context& parent) {
  auto s = contextAccess::child(parent, parent.deadline());
  return {contextAccess::make(s), contextAccess::makeCancel(s)};
}

cancelableContext withTimeout(const context& parent, context::clock::duration d) {
  const auto at = context::clock::now() + d;
  const auto inherited = parent.deadline();
  // With a parent 30 ms from its end and d of one hour, the parent's end comes first and no timer
  // is needed; with d of 10 ms the child gets its own.
  if (inherited && *inherited <= at) return withCancel(parent);
  auto s = contextAccess::child(parent, at);
  if (d <= context::clock::duration::zero()) {
    s->cancel(errDeadlineExceeded);
  } else if (!s->doneFlag.load(std::memory_order_acquire)) {
    namespace asio = boost::asio;
    auto t = std::make_shared<asio::steady_timer>(asio::make_strand(runtime::io()), at);
    // The handler keeps the timer alive but not the context, so a long timeout does not hold on to
    // a context that everyone has dropped.
    std::weak_ptr<detail::contextState> weak = s;
    // Started on the timer's strand, so that a cancel posted later is ordered after it.
    asio::post(t->get_executor(), [t, weak] {
      t->async_wait([t, weak](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto c = weak.lock()) c->cancel(errDeadlineExceeded);
      });
    });
    bool keep = false;
    {
      // The parent may have ended while the timer was being set up; that cancel saw no timer to
      // take, so it is stopped below instead of stored.
      std::lock_guard lock(s->mu);
      if (!s->err) {
        s->timer = t;
        keep = true;
      }
    }
    if (!keep) detail::contextState::stopTimer(std::move(t));
  }
  return {contextAccess::make(s), contextAccess::makeCancel(s)};
}

bool afterFuncHandle::stop() {
  if (!e_) return false;
  int expected = detail::afterFuncEntry::pending;
  const bool prevented = e_->state.compare_exchange_strong(expected, detail::afterFuncEntry::stopped);
  if (auto s = s_.lock(); s && e_->id != 0) s->remove(e_->id);
  return prevented;
}

afterFuncHandle afterFunc(const context& ctx, std::function<void()> fn) {
  auto wrapped = [fn = std::move(fn)](const error&) { fn(); };
  const auto& s = contextAccess::state(ctx);
  // The background context has no state to register with. A lone pending entry lets the first
  // stop() still answer true.
  if (!s) {
    auto entry = std::make_shared<detail::afterFuncEntry>();
    entry->fn = std::move(wrapped);
    return contextAccess::makeHandle({}, std::move(entry));
  }
  auto added = s->add(std::move(wrapped));
  if (!added.registered) {
    // The entry stays pending until the pool gets to it, so a stop() on the returned handle can
    // still prevent the call.
    boost::asio::post(runtime::io(), [entry = added.entry, e = *added.err] { entry->fire(e); });
  }
  return contextAccess::makeHandle(s, std::move(added.entry));
}

}  // namespace kt
