#include "lib/listener.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "lib/runtime.hpp"

#ifndef _WIN32
#include "testsupport/descriptors.hpp"
#endif

namespace kt {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

TEST(LoopbackListener, OnLoopbackAndNoOtherSocketBindsItsPort) {
  auto l = loopbackListener(runtime::io().get_executor());
  ASSERT_TRUE(l) << l.error().message();
  const auto ep = l->local_endpoint();
  EXPECT_EQ(ep.address(), asio::ip::address_v4::loopback());
  EXPECT_NE(ep.port(), 0);

  // An intruder asking to share the address, on the loopback address and on every address. Linux
  // and Wine refuse both anyway; Windows grants them unless the listener claimed its address.
  for (const auto& addr : {asio::ip::address(asio::ip::address_v4::loopback()), asio::ip::address(asio::ip::address_v4::any())}) {
    tcp::acceptor intruder(runtime::io());
    intruder.open(tcp::v4());
    intruder.set_option(tcp::acceptor::reuse_address(true));
    error_code ec;
    intruder.bind({addr, ep.port()}, ec);
    EXPECT_TRUE(ec) << "bound " << addr.to_string() << ":" << ep.port() << " beside the listener";
  }
}

// Runs acceptEach on a fresh listener of the pool; the connections it hands over are kept.
struct acceptLoop {
  std::shared_ptr<tcp::acceptor> l;
  std::atomic<bool> closed = false;
  std::mutex mu;
  std::vector<tcp::socket> taken;
  std::promise<void> done;
  std::shared_future<void> ended = done.get_future().share();

  acceptLoop() {
    auto opened = loopbackListener(asio::make_strand(runtime::io()));
    if (!opened) throw std::runtime_error(opened.error().message());
    l = std::make_shared<tcp::acceptor>(std::move(*opened));
    asio::co_spawn(l->get_executor(),
                   acceptEach(l, [this] { return closed.load(); },
                              [this](tcp::socket s) {
                                std::lock_guard lock(mu);
                                taken.push_back(std::move(s));
                              }),
                   [this](std::exception_ptr) { done.set_value(); });
  }
  ~acceptLoop() {
    // Closed for certain before the next test counts descriptors: the loop may have ended
    // already, while the listener's socket stays open until the close has run on its strand.
    closeListener().wait();
    ended.wait();
  }
  std::future<void> closeListener() {
    auto closedNow = std::make_shared<std::promise<void>>();
    auto f = closedNow->get_future();
    asio::post(l->get_executor(), [l = l, closedNow] {
      error_code ec;
      l->close(ec);
      closedNow->set_value();
    });
    return f;
  }
  bool hasEnded() { return ended.wait_for(10s) == std::future_status::ready; }
  std::size_t count() {
    std::lock_guard lock(mu);
    return taken.size();
  }
  bool waitFor(std::size_t n) {
    for (int i = 0; i < 1000 && count() < n; ++i) std::this_thread::sleep_for(5ms);
    return count() >= n;
  }
  tcp::socket dial() {
    tcp::socket s(runtime::io());
    s.connect(l->local_endpoint());
    return s;
  }
};

TEST(AcceptEach, HandsOverEveryConnectionUntilTheListenerCloses) {
  acceptLoop loop;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(loop.dial());
  ASSERT_TRUE(loop.waitFor(3)) << loop.count();
  {
    std::lock_guard lock(loop.mu);
    for (auto& s : loop.taken) EXPECT_TRUE(s.is_open());
  }
  loop.closeListener();
  EXPECT_TRUE(loop.hasEnded());
}

TEST(AcceptEach, AConnectionAfterClosedIsNotHandedOverAndTheLoopEnds) {
  acceptLoop loop;
  auto first = loop.dial();
  ASSERT_TRUE(loop.waitFor(1));
  loop.closed = true;
  auto late = loop.dial();
  EXPECT_TRUE(loop.hasEnded());
  EXPECT_EQ(loop.count(), 1u);
}

#ifndef _WIN32
TEST(AcceptEach, AFailedAcceptIsTriedAgain) {
  if (kt::testing::addressSanitizer) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
  acceptLoop loop;
  // Now and then a descriptor that another part of the process lets go of in the meantime lets an
  // accept through; then the connection is simply taken and the attempt made again.
  std::vector<tcp::socket> clients;
  bool failedAccepts = false;
  for (int attempt = 0; attempt < 5 && !failedAccepts; ++attempt) {
    tcp::socket client(runtime::io());
    client.open(tcp::v4());
    const std::size_t before = loop.count();
    {
      kt::testing::noDescriptorsLeft full;
      error_code ec;
      client.connect(loop.l->local_endpoint(), ec);  // the backlog takes it; accepting it fails
      ASSERT_FALSE(ec) << ec.message();
      std::this_thread::sleep_for(200ms);  // a few failed accepts
      failedAccepts = loop.count() == before;
    }
    clients.push_back(std::move(client));
    ASSERT_TRUE(loop.waitFor(clients.size())) << loop.count();
  }
  ASSERT_TRUE(failedAccepts) << "every attempt's connection was accepted with no descriptor left";
  auto later = loop.dial();
  EXPECT_TRUE(loop.waitFor(clients.size() + 1)) << loop.count();
}
#endif

struct conn {
  int n;
};

TEST(ConnectionSet, CloseGivesTheOpenConnectionsOnceAndRefusesLaterOnes) {
  connectionSet<conn> set;
  auto a = std::make_shared<conn>(1), b = std::make_shared<conn>(2);
  ASSERT_TRUE(set.add(a));
  ASSERT_TRUE(set.add(b));
  set.ended(a.get());
  EXPECT_FALSE(set.isClosed());

  auto open = set.close();
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0], b);
  EXPECT_TRUE(set.isClosed());
  EXPECT_FALSE(set.add(std::make_shared<conn>(3)));
  EXPECT_EQ(set.running, 1u);
  EXPECT_FALSE(set.close());
}

TEST(ConnectionSet, WaitQuietWaitsForEveryCoroutine) {
  connectionSet<conn> set;
  set.running = 1;  // the accept loop
  auto c = std::make_shared<conn>(1);
  ASSERT_TRUE(set.add(c));
  auto quiet = std::async(std::launch::async, [&] { set.waitQuiet(); });
  set.ended(nullptr);
  EXPECT_EQ(quiet.wait_for(50ms), std::future_status::timeout);
  set.ended(c.get());
  EXPECT_EQ(quiet.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace kt
