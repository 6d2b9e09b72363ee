#include "lib/runtime.hpp"

#include <cassert>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <openssl/ssl.h>

namespace kt::runtime {
namespace {

namespace asio = boost::asio;

thread_local bool poolThread = false;

// One thread: the launcher's network work is a few relays and page loads at a time, and every
// further thread adds hand-offs between threads to every exchange, each costing a thread's
// wake-up (measured: two threads made a sign-in a quarter slower, the relay's round trip a fifth
// slower and a projector download a third slower than one).
constexpr unsigned poolThreads = 1;

struct pool {
  unsigned size;
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;

  pool() : size(poolThreads), ctx(static_cast<int>(size)),
           guard(ctx.get_executor()) {
    // OpenSSL registers its exit-time cleanup on first initialisation; doing that before the
    // stopper below is registered makes the pool stop first.
    OPENSSL_init_ssl(0, nullptr);
    for (unsigned i = 0; i < size; ++i) {
      threads.emplace_back([this] {
        poolThread = true;
        for (;;) {
          try {
            ctx.run();
            return;
          } catch (...) {
            // A handler threw; the pool keeps serving.
          }
        }
      });
    }
  }
};

// Never destroyed: sockets and timers of static objects may still refer to the io_context while
// the process exits. The threads are stopped and joined at exit.
pool& thePool() {
  static pool* p = new pool;
  static struct stopper {
    ~stopper() {
      p->guard.reset();
      p->ctx.stop();
      for (auto& t : p->threads) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else if (t.joinable()) t.join();
      }
    }
  } s;
  return *p;
}

// Shared between the starter of a coroutine and its completion. The strand-only members are
// touched only on the coroutine's strand.
struct taskState {
  asio::cancellation_signal sig;  // strand only
  bool finished = false;          // strand only
  // run(): the completion, handed to the waiting thread. The lock is held only for an instant on
  // either side. (A mutex rather than atomic wait: libstdc++ 12's fallback for atomic wait on
  // Windows can miss a wake-up.)
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr ex;
  afterFuncHandle reg;  // spawn: withdrawn at completion
};

using strandT = asio::strand<asio::io_context::executor_type>;

// Called by the afterFunc of a task's context.
void postCancel(const strandT& strand, const std::weak_ptr<taskState>& weak) {
  asio::post(strand, [weak] {
    auto st = weak.lock();
    if (st && !st->finished) st->sig.emit(asio::cancellation_type::terminal);
  });
}

// The completion runs inside the coroutine's last step; the state (and so the signal bound to the
// coroutine) is released only in a later handler, once the coroutine's frames are gone.
void keepUntilLater(const strandT& strand, std::shared_ptr<taskState> st) {
  asio::post(strand, [st = std::move(st)] {});
}

}  // namespace

asio::io_context& io() { return thePool().ctx; }

bool onPool() noexcept { return poolThread; }

unsigned poolSize() { return thePool().size; }

namespace detail {

std::optional<error> runBlocking(const context& ctx, asio::awaitable<void> task) {
  assert(!onPool() && "runtime::run called on a pool thread");
  if (onPool()) return errBlockingOnPool;
  auto st = std::make_shared<taskState>();
  const strandT strand = asio::make_strand(io());
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(st->sig.slot(), [st, strand](std::exception_ptr e) {
                   st->finished = true;
                   {
                     std::lock_guard lock(st->mu);
                     st->ex = e;
                     st->done = true;
                   }
                   st->cv.notify_all();
                   keepUntilLater(strand, st);
                 }));
  auto reg = afterFunc(ctx, [strand, weak = std::weak_ptr<taskState>(st)] { postCancel(strand, weak); });
  {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->done; });
  }
  reg.stop();
  if (st->ex) {
    if (auto e = ctx.err()) return *e;
    return errTaskFailed;
  }
  return std::nullopt;
}

}  // namespace detail

void spawn(asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(io()), std::move(task), [](std::exception_ptr) {});
}

void spawn(const context& ctx, asio::awaitable<void> task) {
  auto st = std::make_shared<taskState>();
  const strandT strand = asio::make_strand(io());
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(st->sig.slot(), [st, strand](std::exception_ptr) {
                   st->finished = true;
                   st->reg.stop();
                   keepUntilLater(strand, st);
                 }));
  // Registered on the strand, after the task was started, so that the registration and its
  // withdrawal at completion are ordered. It holds the state weakly: the state holds it.
  asio::post(strand, [st, strand, ctx] {
    if (!st->finished)
      st->reg = afterFunc(ctx, [strand, weak = std::weak_ptr<taskState>(st)] { postCancel(strand, weak); });
  });
}

}  // namespace kt::runtime
