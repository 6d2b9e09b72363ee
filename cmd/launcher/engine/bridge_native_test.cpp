// The game socket bridge against the development server: when a bridge is handed out, what its
// listener relays, and the movie URL pointed at it. Every test uses servers of its own, so each
// has origins of its own in the process-wide bridge table.
#include "cmd/launcher/engine/bridge.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio.hpp>

#include "cmd/launcher/engine/login.hpp"
#include "cmd/launcher/engine/road.hpp"
#include "lib/runtime.hpp"
#include "testpeers/devserver/game.hpp"
#include "testpeers/devserver/server.hpp"
#include "testsupport/descriptors.hpp"
#include "testsupport/sockets.hpp"
#include "testsupport/testca.hpp"

namespace launcher {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using kt::testing::endOfStream;
using kt::testing::eventually;
using kt::testing::readFrom;
using kt::testing::received;

constexpr auto tok = asio::as_tuple(asio::use_awaitable);
// Bounds every wait, so that a fault fails a test instead of hanging it.
constexpr auto guard = kt::testing::waitLimit;

// One CA for every TLS server of the process, trusted by the launcher's clients and roads.
const kt::testing::testCA& testCA() {
  static const auto ca = kt::testing::makeTestCA();
  return ca;
}


std::unique_ptr<devserver::server> startServer(bool tls = false) {
  devserver::options o{.tls = tls};
  if (tls) {
    o.certPEM = testCA().leafCertPEM;
    o.keyPEM = testCA().leafKeyPEM;
    o.caPEM = testCA().caCertPEM;
  }
  auto s = devserver::server::start(o);
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

std::shared_ptr<const serverClient> signedIn(const devserver::server& srv, bool login = true) {
  auto c = newServerClient(srv.origin(), false, {.extraRootsPEM = testCA().caCertPEM});
  EXPECT_TRUE(c) << c.error().text();
  if (!c) return nullptr;
  if (login) {
    auto r = (*c)->login(kt::background(), devserver::demoUser, devserver::demoPassword);
    EXPECT_TRUE(r) << r.error().text();
  }
  return *c;
}

// The port in origin "/bridge/" PORT "/config.xml", or 0.
int portOf(const devserver::server& srv, const std::string& url) {
  const std::string head = srv.origin() + "/bridge/", tail = "/config.xml";
  if (!url.starts_with(head) || !url.ends_with(tail)) return 0;
  const std::string digits = url.substr(head.size(), url.size() - head.size() - tail.size());
  if (digits.empty() || digits.front() == '0' || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoi(digits);
}

// The port of the latest per-port document the server was asked for, or 0.
int lastProbedPort(const devserver::server& srv) {
  const auto log = srv.requests();
  for (auto it = log.rbegin(); it != log.rend(); ++it)
    if (it->path.starts_with("/bridge/")) return portOf(srv, srv.origin() + it->path);
  return 0;
}

// The loopback ports this process listens on.
std::set<int> listeningPorts() {
  std::set<std::string> inodes;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[64];
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      const auto n = readlink(path.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string t(target, static_cast<std::size_t>(n));
      if (t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
    }
    closedir(d);
  }
  std::set<int> ports;
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && local.starts_with("0100007F:") && inodes.contains(inode))
      ports.insert(std::stoi(local.substr(9), nullptr, 16));
  }
  return ports;
}


// --- the game's end of a connection ------------------------------------------------------------

tcp::socket dial(int port, error_code& ec) {
  tcp::socket s(kt::runtime::io());
  s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  return s;
}

bool refusesConnections(int port) {
  error_code ec;
  auto s = dial(port, ec);
  return ec == asio::error::connection_refused;
}



// Sends msg through the bridge on port and reads it back from the game service.
std::string echoThrough(int port, const std::string& msg) {
  error_code ec;
  auto s = dial(port, ec);
  if (ec) return "(connect: " + ec.message() + ")";
  asio::write(s, asio::buffer(msg), ec);
  if (ec) return "(write: " + ec.message() + ")";
  return readFrom(s, msg.size()).data;
}

// --- the bridge table ----------------------------------------------------------------------------

TEST(BridgeListener, AFailedAcceptIsTriedAgain) {
  // The sanitizers' own checks open descriptors (a pipe to probe memory) and fail without them.
  if (kt::testing::addressSanitizer) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
  auto srv = startServer();
  ASSERT_TRUE(srv);
  const int port = portOf(*srv, signedIn(*srv)->bridgeConfig(kt::background()));
  ASSERT_NE(port, 0);
  tcp::socket game(kt::runtime::io());
  game.open(tcp::v4());
  {
    kt::testing::noDescriptorsLeft full;
    error_code ec;
    game.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);  // the backlog takes it
    ASSERT_FALSE(ec) << ec.message();
    // No event tells of the bridge's failed accepts; a few pauses' worth of them.
    std::this_thread::sleep_for(4 * bridgeAcceptPause);
  }
  const std::string msg = devserver::gameBytes(1000, 3);
  error_code ec;
  asio::write(game, asio::buffer(msg), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(readFrom(game, msg.size()).data == msg);
  EXPECT_EQ(echoThrough(port, "sau đó"), "sau đó");
  EXPECT_TRUE(listeningPorts().contains(port));
}

TEST(BridgeConfig, SecondLaunchReusesTheListener) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  const std::string first = signedIn(*srv)->bridgeConfig(kt::background());
  const int port = portOf(*srv, first);
  ASSERT_NE(port, 0) << first;
  EXPECT_TRUE(bridgeInUse.load());
  const auto listening = listeningPorts();
  EXPECT_TRUE(listening.contains(port));
  const auto handshakes = srv->game().road.handshakes.load();

  const std::string second = signedIn(*srv)->bridgeConfig(kt::background());
  EXPECT_EQ(second, first);
  EXPECT_EQ(listeningPorts(), listening);
  // The second launch probed the server again: the document and a trial road.
  EXPECT_EQ(srv->requestCount("/bridge/" + std::to_string(port) + "/config.xml"), 2u);
  EXPECT_EQ(srv->game().road.handshakes.load(), handshakes + 1);
  EXPECT_EQ(echoThrough(port, "hello"), "hello");
}

// Sign-ins at once for one origin share one listener. Those waiting for the probe hold no network
// thread: more of them than the pool has threads still all end.
TEST(BridgeConfig, ProbesAtOnceShareOneListener) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(srv->setSwitch("bridge", "delay 200"));
  auto client = signedIn(*srv);
  const auto listening = listeningPorts();
  std::vector<std::string> urls(kt::runtime::poolSize() + 2);
  std::vector<std::thread> callers;
  for (auto& url : urls) callers.emplace_back([&] { url = client->bridgeConfig(kt::background()); });
  for (auto& t : callers) t.join();
  const int port = portOf(*srv, urls.front());
  ASSERT_NE(port, 0) << urls.front();
  for (const auto& url : urls) EXPECT_EQ(url, urls.front());
  auto added = listeningPorts();
  for (int p : listening) added.erase(p);
  EXPECT_EQ(added, std::set<int>{port});
}

TEST(BridgeConfig, RecordedOriginWhoseProbeFails) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  const std::string url = signedIn(*srv)->bridgeConfig(kt::background());
  const int port = portOf(*srv, url);
  ASSERT_NE(port, 0) << url;

  ASSERT_TRUE(srv->setSwitch("bridge", "500"));
  EXPECT_EQ(signedIn(*srv)->bridgeConfig(kt::background()), "");
  EXPECT_TRUE(listeningPorts().contains(port));
  const auto before = srv->game().road.bytesIn.load();
  EXPECT_EQ(echoThrough(port, "still relayed"), "still relayed");
  EXPECT_EQ(srv->game().road.bytesIn.load(), before + 13);

  srv->resetSwitches();
  EXPECT_EQ(signedIn(*srv)->bridgeConfig(kt::background()), url);
}

TEST(BridgeConfig, FailedProbeClosesTheNewListener) {
  struct row {
    const char* name;
    std::string sw, value;
    bool dialsRoad = false;  // the failure comes at the trial road
  } rows[] = {
      {"document without the request path", "bridge", "no-request"},
      {"document refused", "bridge", "503"},
      {"road handshake refused", "road", "refuse", true},
  };
  auto srv = startServer();
  ASSERT_TRUE(srv);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    srv->resetSwitches();
    srv->clearCounters();
    ASSERT_TRUE(srv->setSwitch(r.sw, r.value));
    const auto refused = srv->game().road.refused.load();
    const auto listening = listeningPorts();
    EXPECT_EQ(signedIn(*srv)->bridgeConfig(kt::background()), "");
    const int port = lastProbedPort(*srv);
    ASSERT_NE(port, 0) << "no document was asked for";
    EXPECT_TRUE(refusesConnections(port));
    EXPECT_EQ(listeningPorts(), listening);
    EXPECT_EQ(srv->game().road.refused.load(), refused + (r.dialsRoad ? 1 : 0));
  }
}

TEST(BridgeConfig, CancellingTheCallerEndsTheProbe) {
  // Both servers would give a bridge after 3 s, well within the time limits.
  struct row {
    const char* name;
    std::string sw, value;
    bool (*arrived)(const devserver::server&);  // the probe has reached this step
  } rows[] = {
      {"while the document is on its way", "bridge", "delay 3000",
       [](const devserver::server& s) {
         const auto log = s.requests();
         return std::any_of(log.begin(), log.end(), [](const auto& r) { return r.path.starts_with("/bridge/"); });
       }},
      {"during the road handshake", "road", "slow",
       [](const devserver::server& s) { return s.game().road.handshakes.load() > 0; }},
  };
  auto srv = startServer();
  ASSERT_TRUE(srv);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    srv->resetSwitches();
    ASSERT_TRUE(srv->setSwitch(r.sw, r.value));
    auto client = signedIn(*srv);
    auto [ctx, cancel] = kt::withCancel(kt::background());
    std::thread canceller([cancel = cancel, &r, &srv] {
      (void)eventually([&] { return r.arrived(*srv); });
      cancel();
    });
    EXPECT_EQ(client->bridgeConfig(ctx), "");
    canceller.join();
    const int port = lastProbedPort(*srv);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(refusesConnections(port));
  }
  EXPECT_EQ(srv->game().road.roads.load(), 0u);
}

TEST(BridgeConfig, OriginsDifferingOnlyInPortGetBridgesOfTheirOwn) {
  auto a = startServer(), b = startServer();
  ASSERT_TRUE(a && b);
  const int pa = portOf(*a, signedIn(*a)->bridgeConfig(kt::background()));
  const int pb = portOf(*b, signedIn(*b)->bridgeConfig(kt::background()));
  ASSERT_NE(pa, 0);
  ASSERT_NE(pb, 0);
  EXPECT_NE(pa, pb);
  const auto listening = listeningPorts();
  EXPECT_TRUE(listening.contains(pa) && listening.contains(pb));

  EXPECT_EQ(echoThrough(pa, "to a"), "to a");
  EXPECT_EQ(echoThrough(pb, "to server b"), "to server b");
  EXPECT_EQ(a->game().road.bytesIn.load(), 4u);
  EXPECT_EQ(b->game().road.bytesIn.load(), 11u);
}

// --- the movie URL -------------------------------------------------------------------------------

TEST(BridgeMovie, ConfigPointsAtTheBridge) {
  struct row {
    const char* name;
    std::string movieMode;
    bool inPlace;  // only config changes; otherwise the query is written anew, keys sorted
  } rows[] = {
      {"page writes config unescaped", "", false},
      {"page writes config escaped", "config-escaped", true},
  };
  auto srv = startServer();
  ASSERT_TRUE(srv);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(srv->setSwitch("movie", r.movieMode));
    auto movie = signedIn(*srv)->movie(kt::background(), devserver::demoUser);
    ASSERT_TRUE(movie) << movie.error().text();
    auto u = kt::parseURL(*movie);
    ASSERT_TRUE(u);
    const std::string bridge = kt::firstQueryValue(u->rawQuery, "config").value_or("");
    ASSERT_NE(portOf(*srv, bridge), 0) << *movie;
    const std::string key = kt::firstQueryValue(u->rawQuery, "key").value_or("");
    ASSERT_FALSE(key.empty());
    const std::string base = srv->origin() + "/Resource/flash/Loading.swf?";
    const std::string config = "config=" + kt::queryEscape(bridge), keyPart = "key=" + kt::queryEscape(key);
    EXPECT_EQ(*movie, r.inPlace ? base + "user=demo&" + keyPart + "&" + config : base + config + "&" + keyPart + "&user=demo");
    EXPECT_TRUE(bridgeInUse.load());
  }
}

// The game as it would run: it reads the document the movie names and connects where it says.
TEST(BridgeMovie, GameFollowsTheDocumentOverTLS) {
  auto srv = startServer(true);
  ASSERT_TRUE(srv);
  auto client = signedIn(*srv);
  auto movie = client->movie(kt::background(), devserver::demoUser);
  ASSERT_TRUE(movie) << movie.error().text();
  auto u = kt::parseURL(*movie);
  ASSERT_TRUE(u);
  // The game reads the document itself, without the launcher's session.
  auto doc = signedIn(*srv, false)->request(kt::background(), "GET", kt::firstQueryValue(u->rawQuery, "config").value_or(""));
  ASSERT_TRUE(doc) << doc.error().text();
  pugi::xml_document xml;
  ASSERT_TRUE(xml.load_string(doc->c_str()));
  const auto server = xml.child("config").child("server");
  EXPECT_STREQ(server.attribute("host").value(), "127.0.0.1");
  const int port = server.attribute("port").as_int();
  ASSERT_NE(port, srv->game().port());

  const auto tlsBefore = srv->tlsHandshakes();
  const auto& rc = srv->game().road;
  const auto roadsBefore = rc.roads.load(), closesBefore = rc.closeFrames.load();
  error_code ec;
  auto game = dial(port, ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string msg = devserver::gameBytes(100'000, 3);
  asio::write(game, asio::buffer(msg), ec);
  ASSERT_FALSE(ec) << ec.message();
  auto back = readFrom(game, msg.size());
  EXPECT_TRUE(back.data == msg) << back.data.size() << " bytes, " << back.end.message();
  EXPECT_EQ(rc.bytesIn.load(), msg.size());
  EXPECT_EQ(rc.roads.load(), roadsBefore + 1);
  EXPECT_EQ(srv->tlsHandshakes(), tlsBefore + 1);

  // The game leaves: the launcher says so with a close frame and the road goes.
  game.close();
  EXPECT_TRUE(eventually([&] { return rc.open.load() == 0 && srv->game().game.open.load() == 0; }));
  EXPECT_EQ(rc.closeFrames.load(), closesBefore + 1);
}

// --- what the server sends on a road reaches the game as bytes -----------------------------------

TEST(BridgeRoad, ServerBehaviours) {
  const std::string mib = devserver::gameBytes(bridgeMaxFrame, 0);
  struct row {
    const char* name;
    std::string mode;
    std::string first;  // what the game gets before its echo
    bool relays;        // false: the game's connection just ends
  } rows[] = {
      {"ping is answered", "ping", "", true},
      {"text frames", "text", "", true},
      {"fragmented messages", "fragmented", "", true},
      {"a frame of exactly 1 MiB", "max", mib, true},
      {"first handshake refused, the second one taken", "refuse-once", "", true},
      {"a frame over 1 MiB ends the relay", "big", "", false},
      {"a masked frame ends the relay", "masked", "", false},
      {"a close frame ends the relay", "close", "", false},
  };
  auto srv = startServer();
  ASSERT_TRUE(srv);
  const int port = portOf(*srv, signedIn(*srv)->bridgeConfig(kt::background()));
  ASSERT_NE(port, 0);
  const auto& rc = srv->game().road;
  const std::string msg = devserver::gameBytes(40'000, 9);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(srv->setSwitch("road", r.mode));
    const auto closes = rc.closeFrames.load(), pongs = rc.pongs.load(), refused = rc.refused.load();
    error_code ec;
    auto game = dial(port, ec);
    ASSERT_FALSE(ec) << ec.message();
    if (r.relays) {
      asio::write(game, asio::buffer(msg), ec);
      ASSERT_FALSE(ec) << ec.message();
      const std::string want = r.first + msg;
      auto back = readFrom(game, want.size());
      EXPECT_TRUE(back.data == want) << back.data.size() << " bytes, " << back.end.message();
      game.close();
      EXPECT_TRUE(eventually([&] { return rc.open.load() == 0; }));
    } else {
      auto got = readFrom(game);
      EXPECT_EQ(got.data.size(), 0u);
      EXPECT_TRUE(endOfStream(got.end)) << got.end.message();
      EXPECT_TRUE(eventually([&] { return rc.open.load() == 0; }));
      if (r.mode == "close") {
        EXPECT_EQ(rc.closeFrames.load(), closes) << "the launcher answered the close";
      }
    }
    EXPECT_EQ(rc.refused.load(), refused + (r.mode == "refuse-once" ? 1 : 0));
    if (r.mode == "ping") {
      EXPECT_EQ(rc.pongs.load(), pongs + 1);
      EXPECT_EQ(rc.lastPong(), "abc");
    }
    srv->resetSwitches();
  }
}

}  // namespace
}  // namespace launcher
