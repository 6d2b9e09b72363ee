#include "lib/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace kt {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using boost::system::error_code;

// A loopback listener on its own thread that accepts connections and never sends a byte; the
// peers are closed after a long while so that a read that cancellation failed to abort ends with
// eof instead of hanging the test.
class silentPeer {
 public:
  silentPeer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~silentPeer() {
    asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }

 private:
  void accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket s) {
      if (ec) return;
      ++accepted_;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      auto t = std::make_shared<asio::steady_timer>(io_, 20s);
      t->async_wait([sock, t](error_code) { sock->close(); });
      accept();
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> accepted_ = 0;
};

// Connects to port and waits for one byte; gives the read's error code.
asio::awaitable<result<error_code>> readOne(unsigned short port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return fail("connect: " + cec.message());
  char c;
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// The outcome of a run() that an ending context aborted: either the read came back with
// operation_aborted, or (when the cancellation arrived before the read had started) the coroutine
// was stopped with the context's error.
void expectAborted(const result<error_code>& r, const error& ctxErr) {
  if (r) {
    EXPECT_EQ(*r, asio::error::operation_aborted) << r->message();
  } else {
    EXPECT_TRUE(is(r.error(), ctxErr)) << r.error().text();
  }
}

TEST(Runtime, RunGivesTheCoroutinesResult) {
  auto ok = runtime::run(background(), []() -> asio::awaitable<result<int>> {
    EXPECT_TRUE(runtime::onPool());
    co_return 42;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  auto bad = runtime::run(background(), []() -> asio::awaitable<result<>> { co_return fail("hỏng"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "hỏng");
  EXPECT_FALSE(runtime::onPool());
}

TEST(Runtime, RunValueKeepsTheCoroutinesOwnFailureApart) {
  auto plain = runtime::runValue(background(), []() -> asio::awaitable<std::string> { co_return "ok"; });
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "ok");
  // A failure the coroutine gives is its value; only run's own failure is the outer error.
  auto inner = runtime::runValue(background(), []() -> asio::awaitable<result<>> { co_return fail("hỏng"); });
  ASSERT_TRUE(inner);
  ASSERT_FALSE(*inner);
  EXPECT_EQ(inner->error().text(), "hỏng");
}

TEST(Runtime, ExceptionBecomesError) {
  auto r = runtime::run(background(), []() -> asio::awaitable<result<>> {
    throw std::runtime_error("x");
    co_return result<>{};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), runtime::errTaskFailed));
}

TEST(Runtime, EndedContextRunsNothing) {
  auto c = withCancel(background());
  c.cancel();
  bool ran = false;
  auto r = runtime::run(c.ctx, [&]() -> asio::awaitable<result<>> {
    ran = true;
    co_return result<>{};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errCanceled));
  EXPECT_FALSE(ran);
}

// Many runs wait on reads at once, more than there are pool threads: a further run still
// completes, so waiting holds no thread. Cancelling their contexts aborts every read, and the
// pool serves new work afterwards.
TEST(Runtime, CancelAbortsWaitingReadsWithoutHoldingThreads) {
  silentPeer peer;
  const int n = static_cast<int>(runtime::poolSize()) * 4;
  std::vector<cancelableContext> ctxs;
  for (int i = 0; i < n; ++i) ctxs.push_back(withCancel(background()));
  std::vector<std::future<result<error_code>>> reads;
  for (int i = 0; i < n; ++i)
    reads.push_back(std::async(std::launch::async, [&, i] {
      return runtime::run(ctxs[i].ctx, [&] { return readOne(peer.port()); });
    }));
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (peer.accepted() < n && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(peer.accepted(), n);
  std::this_thread::sleep_for(50ms);  // let the reads start waiting

  auto quick = std::async(std::launch::async, [] {
    return runtime::run(background(), []() -> asio::awaitable<result<int>> { co_return 7; });
  });
  ASSERT_EQ(quick.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(quick.get().value_or(0), 7);
  for (auto& f : reads) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);

  for (auto& c : ctxs) c.cancel();
  for (auto& f : reads) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    expectAborted(f.get(), errCanceled);
  }
  auto after = runtime::run(background(), []() -> asio::awaitable<result<int>> { co_return 8; });
  EXPECT_EQ(after.value_or(0), 8);
}

TEST(Runtime, EndingContextAbortsWaitingRead) {
  silentPeer peer;
  struct row {
    const char* name;
    std::function<cancelableContext(const context&)> make;
    bool cancelParent;
    const error* want;
  } rows[] = {
      {"timeout", [](const context& p) { return withTimeout(p, 100ms); }, false, &errDeadlineExceeded},
      {"parent cancelled", [](const context& p) { return withCancel(p); }, true, &errCanceled},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto parent = withCancel(background());
    auto c = r.make(parent.ctx);
    auto read = std::async(std::launch::async, [&] { return runtime::run(c.ctx, [&] { return readOne(peer.port()); }); });
    if (r.cancelParent) {
      std::this_thread::sleep_for(100ms);
      parent.cancel();
    }
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    expectAborted(read.get(), *r.want);
    ASSERT_TRUE(c.ctx.err());
    EXPECT_TRUE(is(*c.ctx.err(), *r.want));
    c.cancel();
  }
}

// Calls run() on a pool thread and gives its result.
result<int> runOnPool() {
  auto got = std::make_shared<std::promise<result<int>>>();
  runtime::spawn([](std::shared_ptr<std::promise<result<int>>> p) -> asio::awaitable<void> {
    p->set_value(runtime::run(background(), []() -> asio::awaitable<result<int>> { co_return 1; }));
    co_return;
  }(got));
  auto f = got->get_future();
  if (f.wait_for(10s) != std::future_status::ready) return fail("run() on a pool thread hung");
  return f.get();
}

#ifdef NDEBUG
TEST(Runtime, RunOnPoolThreadIsRefused) {
  auto r = runOnPool();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), runtime::errBlockingOnPool)) << r.error().text();
}
#else
TEST(RuntimeDeathTest, RunOnPoolThreadAsserts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)runOnPool(), "pool thread");
}
#endif

// (Spawned coroutines take their state as parameters: a lambda's captures would not outlive the
// full expression that starts it.)
TEST(Runtime, SpawnedTaskIsCancelledWithItsContext) {
  struct row {
    const char* name;
    bool cancelFirst;
  } rows[] = {{"cancelled while waiting", false}, {"context already ended", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = withCancel(background());
    if (r.cancelFirst) c.cancel();
    auto waited = std::make_shared<std::promise<bool>>();
    runtime::spawn(c.ctx, [](std::shared_ptr<std::promise<bool>> p) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      p->set_value(ec == asio::error::operation_aborted);
    }(waited));
    std::this_thread::sleep_for(50ms);
    c.cancel();
    auto f = waited->get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
}

TEST(Runtime, SpawnedTaskRunsToCompletion) {
  auto p = std::make_shared<std::promise<int>>();
  runtime::spawn([](std::shared_ptr<std::promise<int>> p) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    co_await t.async_wait(asio::use_awaitable);
    p->set_value(5);
  }(p));
  auto f = p->get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), 5);
}

}  // namespace
}  // namespace kt
