/*
 * Checks contexts through their public functions: which ones end, which error they keep, and how
 * often and on which thread a registered function runs. Deadlines run on the real clock and pool,
 * so those cases compare with times taken around the call, sleep past the deadline, or wait in
 * waitDone, which blocks on a promise that afterFunc fulfils. The last case races registration,
 * withdrawal and cancellation over several threads and then accounts for each registration by its
 * index.
 */
#include "lib/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "lib/runtime.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;

// Waits (at most a generous while, so that a broken context fails instead of hanging) until ctx
// ends.
bool waitDone(const context& ctx) {
  // Shared with the function, which may still run after the wait has timed out and this frame is
  // gone.
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  afterFunc(ctx, [p] { p->set_value(); });
  return f.wait_for(10s) == std::future_status::ready;
}

TEST(Context, BackgroundNeverEnds) {
  const context bg = background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
  bool ran = false;
  auto h = afterFunc(bg, [&] { ran = true; });
  EXPECT_TRUE(h.stop());
  EXPECT_FALSE(h.stop());
  EXPECT_FALSE(ran);
}

TEST(Context, CancelReachesDescendantsOnly) {
  auto root = withCancel(background());
  auto child = withCancel(root.ctx);
  auto grandchild = withTimeout(child.ctx, 1h);
  auto sibling = withCancel(root.ctx);

  child.cancel();
  // No wait is needed: cancel() has ended the descendants by the time it returns.
  EXPECT_TRUE(child.ctx.done());
  EXPECT_TRUE(grandchild.ctx.done());
  ASSERT_TRUE(grandchild.ctx.err());
  EXPECT_TRUE(is(*grandchild.ctx.err(), errCanceled));
  EXPECT_EQ(grandchild.ctx.err()->text(), "đã hủy");
  EXPECT_FALSE(root.ctx.done());
  EXPECT_FALSE(sibling.ctx.done());

  root.cancel();
  EXPECT_TRUE(sibling.ctx.done());
  EXPECT_TRUE(is(*sibling.ctx.err(), errCanceled));
}

TEST(Context, ChildOfEndedParentEndsAtOnce) {
  auto parent = withTimeout(background(), 0s);
  ASSERT_TRUE(parent.ctx.done());
  auto child = withCancel(parent.ctx);
  ASSERT_TRUE(child.ctx.err());
  EXPECT_TRUE(is(*child.ctx.err(), errDeadlineExceeded));
  auto grandchild = withTimeout(child.ctx, 1h);
  EXPECT_TRUE(is(*grandchild.ctx.err(), errDeadlineExceeded));
}

TEST(Context, FirstEndingWins) {
  // A negative duration ends the context before withTimeout returns, so the cancel below always
  // comes second.
  auto t = withTimeout(background(), -1s);
  t.cancel();
  EXPECT_TRUE(is(*t.ctx.err(), errDeadlineExceeded));

  auto c = withTimeout(background(), 50ms);
  c.cancel();
  // Long enough for the 50 ms deadline to pass, so a timer that overwrote the first error would
  // show.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(is(*c.ctx.err(), errCanceled));
}

TEST(Context, TimeoutEndsContextAndChildren) {
  const auto before = context::clock::now();
  auto t = withTimeout(background(), 30ms);
  const auto after = context::clock::now();
  auto child = withCancel(t.ctx);
  ASSERT_TRUE(t.ctx.deadline());
  // withTimeout reads the clock between before and after, which bounds the deadline from both
  // sides without assuming how fast the call was.
  EXPECT_GE(*t.ctx.deadline(), before + 30ms);
  EXPECT_LE(*t.ctx.deadline(), after + 30ms);
  EXPECT_EQ(child.ctx.deadline(), t.ctx.deadline());
  EXPECT_FALSE(t.ctx.done());

  ASSERT_TRUE(waitDone(child.ctx));
  EXPECT_TRUE(is(*t.ctx.err(), errDeadlineExceeded));
  EXPECT_EQ(t.ctx.err()->text(), "hết thời gian chờ");
  EXPECT_TRUE(is(*child.ctx.err(), errDeadlineExceeded));
}

TEST(Context, EarlierParentDeadlineIsKept) {
  auto parent = withTimeout(background(), 30ms);
  auto later = withTimeout(parent.ctx, 1h);
  EXPECT_EQ(later.ctx.deadline(), parent.ctx.deadline());
  auto sooner = withTimeout(parent.ctx, 10ms);
  EXPECT_LT(*sooner.ctx.deadline(), *parent.ctx.deadline());
  ASSERT_TRUE(waitDone(later.ctx));
  EXPECT_TRUE(is(*later.ctx.err(), errDeadlineExceeded));
}

TEST(Context, AfterFuncRunsOnceOnTheCancellingThread) {
  auto c = withCancel(background());
  std::atomic<int> calls = 0;
  std::thread::id where;
  auto h = afterFunc(c.ctx, [&] {
    ++calls;
    where = std::this_thread::get_id();
  });
  std::thread canceller([&] {
    c.cancel();
    // The second call must neither run the function again nor change anything.
    c.cancel();
    EXPECT_EQ(where, std::this_thread::get_id());
  });
  canceller.join();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(h.stop());
}

TEST(Context, StopWithdraws) {
  auto c = withCancel(background());
  std::atomic<int> calls = 0;
  auto h = afterFunc(c.ctx, [&] { ++calls; });
  // Adds 10 instead of 1 so that the total tells who ran: 10 is this one alone, 1 the withdrawn
  // one, 11 both.
  auto other = afterFunc(c.ctx, [&] { calls += 10; });
  EXPECT_TRUE(h.stop());
  EXPECT_FALSE(h.stop());
  c.cancel();
  EXPECT_EQ(calls, 10);
  EXPECT_FALSE(other.stop());
}

TEST(Context, AfterFuncOnEndedContextRunsOnThePool) {
  auto c = withCancel(background());
  c.cancel();
  std::promise<bool> onPool;
  auto h = afterFunc(c.ctx, [&] { onPool.set_value(runtime::onPool()); });
  auto f = onPool.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_FALSE(h.stop());
}

// Registrations, withdrawals and cancellation racing on several threads: every function either
// runs exactly once or was withdrawn by a stop() that said so, never both.
TEST(Context, ConcurrentRegistrationStopAndCancel) {
  constexpr int threads = 8, perThread = 500, total = threads * perThread;
  auto c = withCancel(background());
  std::vector<std::atomic<int>> ran(total);
  // Elements are char because vector<bool> packs its bits, and threads writing neighbouring ones
  // would race.
  std::vector<char> stopped(total, 0);
  std::atomic<int> started = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Seeded with the thread's number, so each thread makes the same choices in every run and
      // only the interleaving varies.
      std::minstd_rand rng(t);
      // The main thread waits for all eight before it cancels, so that the cancel falls among the
      // registrations rather than ahead of them.
      ++started;
      for (int i = t * perThread; i < (t + 1) * perThread; ++i) {
        auto h = afterFunc(c.ctx, [&ran, i] { ++ran[i]; });
        if (rng() % 2) stopped[i] = h.stop() ? 1 : 0;
      }
    });
  }
  while (started < threads) std::this_thread::yield();
  c.cancel();
  for (auto& w : workers) w.join();

  // Registrations made after the cancel run on the pool shortly.
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  // Each index should end at 1, run or withdrawn, which makes 4000 in total. One counted twice
  // could hide one that is missing, hence the check by index below.
  auto settled = [&] {
    int n = 0;
    for (int i = 0; i < total; ++i) n += ran[i] + stopped[i];
    return n == total;
  };
  while (!settled() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(5ms);
  for (int i = 0; i < total; ++i) {
    ASSERT_LE(ran[i], 1) << i;
    ASSERT_EQ(ran[i] + stopped[i], 1) << i;
  }
}

}  // namespace
}  // namespace kt
