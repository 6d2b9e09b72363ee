// Many bridged connections at once, ended in every way there is, with every byte checked and
// nothing left behind. In a process of its own, so that the descriptors counted are this test's.
#include "cmd/launcher/engine/bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "cmd/launcher/engine/login.hpp"
#include "testpeers/devserver/game.hpp"
#include "testpeers/devserver/server.hpp"
#include "testsupport/sockets.hpp"

namespace launcher {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using kt::testing::eventually;
using namespace asio::experimental::awaitable_operators;

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}
std::size_t openDescriptors() { return entries("/proc/self/fd"); }
std::size_t threads() { return entries("/proc/self/task"); }

// The descriptor count once it has stopped changing for half a second.
std::size_t settledDescriptors() {
  std::size_t last = openDescriptors();
  auto since = std::chrono::steady_clock::now();
  (void)eventually([&] {
    const std::size_t now = openDescriptors();
    if (now != last) since = std::chrono::steady_clock::now();
    last = now;
    return std::chrono::steady_clock::now() - since >= 500ms;
  });
  return last;
}

enum class ending {
  gameAfterEcho,     // the game reads its echo, then closes
  gameAfterGreeting, // the same, after the service has sent bytes of its own first
  serverAtEnd,       // the service closes once it has echoed everything
  serverMidway,      // the service closes midway
  roadBroken,        // the server drops the road midway
  gameMidway,        // the game closes midway, its echo unread
};
constexpr const char* endingNames[] = {"game after echo", "game after greeting", "server at end",
                                       "server midway",   "road broken",         "game midway"};

struct connectionPlan {
  ending how;
  std::string command;
  std::string up;          // what the game sends after the command
  std::string want;        // what must come back: exactly, or a prefix no longer than this
  std::size_t readAtMost;  // the game stops reading after this many bytes (gameMidway)
  unsigned chunkSeed;
};

struct connectionOutcome {
  std::string down;
  error_code connectError, end;
};

awaitable<void> writeAll(tcp::socket& s, const std::string& data, std::mt19937& rng) {
  std::uniform_int_distribution<std::size_t> chunk(1, 64 * 1024);
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = std::min(chunk(rng), data.size() - at);
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(data.data() + at, n), tok);
    if (ec) co_return;
    at += n;
  }
}

awaitable<void> readUntil(tcp::socket& s, std::size_t limit, connectionOutcome& out) {
  std::vector<char> buf(32 * 1024);
  while (out.down.size() < limit) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), std::min(buf.size(), limit - out.down.size())), tok);
    out.down.append(buf.data(), n);
    if (ec) {
      out.end = ec;
      co_return;
    }
  }
}

awaitable<void> playOne(int port, const connectionPlan& p, connectionOutcome& out, std::function<void()> done) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, tok);
  if (cec) {
    out.connectError = cec;
    done();
    co_return;
  }
  std::string first = p.command + p.up;
  const bool untilEnd = p.how == ending::serverAtEnd || p.how == ending::serverMidway || p.how == ending::roadBroken;
  const std::size_t limit = p.how == ending::gameMidway ? p.readAtMost : untilEnd ? SIZE_MAX : p.want.size();
  auto reader = [&]() -> awaitable<void> {
    co_await readUntil(s, limit, out);
    // The game leaves: its writes, if any are left, fail.
    error_code ec;
    s.close(ec);
  };
  std::mt19937 chunks(p.chunkSeed);
  co_await (writeAll(s, first, chunks) && reader());
  done();
}

// Plays every plan at once, on threads of their own; nothing when they did not all end in time.
std::optional<std::vector<connectionOutcome>> play(int port, const std::vector<connectionPlan>& plans) {
  std::vector<connectionOutcome> outcomes(plans.size());
  asio::io_context games;
  std::atomic<std::size_t> left{plans.size()};
  std::promise<void> allDone;
  for (std::size_t i = 0; i < plans.size(); ++i)
    asio::co_spawn(asio::make_strand(games), playOne(port, plans[i], outcomes[i], [&] {
                     if (--left == 0) allDone.set_value();
                   }),
                   asio::detached);
  std::vector<std::thread> pool;
  for (int t = 0; t < 2; ++t) pool.emplace_back([&] { games.run(); });
  const bool finished = allDone.get_future().wait_for(120s) == std::future_status::ready;
  if (!finished) games.stop();
  for (auto& t : pool) t.join();
  if (!finished) return std::nullopt;
  return outcomes;
}

TEST(BridgeLoad, TwoHundredConnectionsAtOnce) {
  constexpr int connections = 200;
  constexpr std::size_t most = 300 * 1024;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  auto started = devserver::server::start({});
  ASSERT_TRUE(started) << started.error().text();
  auto& srv = **started;
  int port = 0;
  {
    auto c = newServerClient(srv.origin(), false);
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE((*c)->login(kt::background(), devserver::demoUser, devserver::demoPassword));
    const std::string url = (*c)->bridgeConfig(kt::background());
    const std::string head = srv.origin() + "/bridge/";
    ASSERT_TRUE(url.starts_with(head)) << url;
    port = std::stoi(url.substr(head.size()));
  }
  const auto& rc = srv.game().road;
  ASSERT_TRUE(eventually([&] { return rc.open.load() == 0; }));
  const std::size_t descriptorsBefore = settledDescriptors(), threadsBefore = threads();
  const auto roadsBefore = rc.roads.load();

  std::vector<connectionPlan> plans;
  std::size_t carriedWhole = 0;  // bytes that must have crossed the roads
  for (int i = 0; i < connections; ++i) {
    connectionPlan p{};
    p.how = static_cast<ending>(i % 6);
    p.up = devserver::gameBytes(std::uniform_int_distribution<std::size_t>(1, most)(rng), static_cast<std::uint32_t>(i));
    p.chunkSeed = static_cast<unsigned>(rng());
    const std::size_t cut = std::uniform_int_distribution<std::size_t>(0, p.up.size() - 1)(rng);
    const std::string mark(devserver::gameCommandMark);
    switch (p.how) {
      case ending::gameAfterEcho:
        p.want = p.up;
        break;
      case ending::gameAfterGreeting: {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(1, most)(rng);
        p.command = mark + "send " + std::to_string(n) + " " + std::to_string(i) + "\n";
        p.want = devserver::gameBytes(n, static_cast<std::uint32_t>(i)) + p.up;
        break;
      }
      case ending::serverAtEnd:
        p.command = mark + "close-after " + std::to_string(p.up.size()) + "\n";
        p.want = p.up;
        break;
      case ending::serverMidway:
        p.command = mark + "close-after " + std::to_string(cut) + "\n";
        p.want = p.up.substr(0, cut);
        break;
      case ending::roadBroken:
        p.command = mark + "drop-road-after " + std::to_string(cut) + "\n";
        p.want = p.up.substr(0, cut);
        break;
      case ending::gameMidway:
        p.readAtMost = cut;
        p.want = p.up.substr(0, cut);
        break;
    }
    if (p.how == ending::gameAfterEcho || p.how == ending::gameAfterGreeting || p.how == ending::serverAtEnd)
      carriedWhole += p.up.size();
    plans.push_back(std::move(p));
  }

  const auto played = play(port, plans);
  ASSERT_TRUE(played) << "some connections never ended";
  const auto& outcomes = *played;

  for (int i = 0; i < connections; ++i) {
    const auto& p = plans[i];
    const auto& o = outcomes[i];
    SCOPED_TRACE(std::string(endingNames[static_cast<int>(p.how)]) + ", connection " + std::to_string(i));
    ASSERT_FALSE(o.connectError) << o.connectError.message();
    switch (p.how) {
      case ending::gameAfterEcho:
      case ending::gameAfterGreeting:
      case ending::serverAtEnd:
      case ending::serverMidway:
      case ending::gameMidway:
        EXPECT_TRUE(o.down == p.want) << o.down.size() << " of " << p.want.size() << " bytes, " << o.end.message();
        break;
      case ending::roadBroken:
        // Whatever was on its way when the road broke is lost; the rest arrives intact.
        EXPECT_LE(o.down.size(), p.want.size());
        EXPECT_TRUE(o.down == p.want.substr(0, o.down.size())) << o.down.size() << " bytes";
        break;
    }
    // A road the server ended gives the game the end of its data, even while the game still sends.
    if (p.how == ending::serverAtEnd || p.how == ending::serverMidway) {
      EXPECT_EQ(o.end, asio::error::eof) << o.end.message();
    } else if (p.how == ending::roadBroken) {
      EXPECT_TRUE(o.end == asio::error::eof || o.end == asio::error::connection_reset) << o.end.message();
    }
  }

  EXPECT_EQ(rc.roads.load() - roadsBefore, static_cast<std::uint64_t>(connections));
  EXPECT_GE(rc.bytesIn.load(), carriedWhole);
  EXPECT_TRUE(eventually([&] { return rc.open.load() == 0 && srv.game().game.open.load() == 0; }))
      << rc.open.load() << " roads and " << srv.game().game.open.load() << " game connections still open";
  EXPECT_TRUE(eventually([&] { return openDescriptors() == descriptorsBefore; }));
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
  EXPECT_EQ(threads(), threadsBefore);

  // The listener took it all in its stride.
  const auto after = play(port, {connectionPlan{.how = ending::gameAfterEcho, .up = "after", .want = "after"}});
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[0].down, "after");
}

}  // namespace
}  // namespace launcher
