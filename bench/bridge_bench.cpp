// The bridge's relay next to references measured in the same run:
//   throughput: bytes from a game connection through the bridge listener, the road and the
//     server's echo back, next to the same server's road driven by a plain WebSocket client and
//     next to a direct loopback connection to the echo service;
//   latency: the round trip of a 64-byte message on the same three paths;
//   both against the development server and against a road server of Node's ws package
//     (testpeers/wsroad), so that the figures do not rest on the project's own server;
//   memory: resident memory added in this process per open bridged connection, 1,000 of them,
//     with the development server in a process of its own (roads over plain TCP, and over TLS).
// The program ends with the figures.
//
// The memory figures start the `devserver` program: $KT_DEVSERVER, or the one this build made.
// The Node figures need `node` and the npm packages of the tests ($KT_NODE_MODULES, or the folder
// in the user's cache that scripts/setup.sh fills).

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <cstring>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/benchkit.hpp"
#include "cmd/launcher/engine/bridge.hpp"
#include "cmd/launcher/engine/login.hpp"
#include "cmd/launcher/engine/road.hpp"
#include "lib/runtime.hpp"
#include "testpeers/devserver/game.hpp"
#include "testpeers/devserver/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bridge_bench: %s\n", why.c_str());
  std::exit(1);
}

// The measuring side runs on a thread of its own.
struct clientLoop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~clientLoop() {
    work.reset();
    io.stop();
    thread.join();
  }
  template <class T>
  T run(awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
};

clientLoop& client() {
  static clientLoop c;
  return c;
}

int bridgeOf(const std::string& origin, const std::string& extraRootsPEM = {}) {
  auto c = launcher::newServerClient(origin, false, {.extraRootsPEM = extraRootsPEM});
  if (!c) die(c.error().text());
  if (auto r = (*c)->login(kt::background(), devserver::demoUser, devserver::demoPassword); !r) die(r.error().text());
  const std::string url = (*c)->bridgeConfig(kt::background());
  const std::string head = origin + "/bridge/";
  if (!url.starts_with(head)) die("the server gave no bridge");
  return std::stoi(url.substr(head.size()));
}

// Where the three paths go: the bridge listener, the road server and its echo service.
struct endpoints {
  int bridge = 0, server = 0, echo = 0;
};

// The development server in this process, plain HTTP, with a bridge to it.
struct inProcess {
  std::unique_ptr<devserver::server> srv;
  endpoints at;
};

const endpoints& devserverSite() {
  static inProcess s = [] {
    auto started = devserver::server::start({});
    if (!started) die(started.error().text());
    inProcess out{std::move(*started)};
    out.at = {bridgeOf(out.srv->origin()), out.srv->port(), out.srv->game().port()};
    return out;
  }();
  return s.at;
}

// The npm packages the tests use: $KT_NODE_MODULES, or the folder of the user's cache that holds
// ws (scripts/setup.sh installs them there).
std::string nodeModules() {
  if (const char* e = std::getenv("KT_NODE_MODULES"); e && *e) return e;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  const std::filesystem::path cache =
      xdg && *xdg ? std::filesystem::path(xdg) : std::filesystem::path(home ? home : "") / ".cache";
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator(cache / "korvi-tal" / "npm", ec))
    if (std::filesystem::exists(d.path() / "node_modules" / "ws" / "package.json")) return d.path() / "node_modules";
  return {};
}

// A road server of Node's ws package (testpeers/wsroad), with a bridge listener to it opened as
// bridgeConfig opens one; null when Node or the package is missing.
struct nodeSite {
  std::unique_ptr<bench::peerProcess> proc;
  endpoints at;
};

const endpoints* nodeSiteOrNull() {
  static std::optional<nodeSite> s = []() -> std::optional<nodeSite> {
    const std::string modules = nodeModules();
    if (modules.empty()) return std::nullopt;
    nodeSite n{std::make_unique<bench::peerProcess>(std::vector<std::string>{"node", NODE_ROAD_SERVER},
                                                    std::vector<std::string>{"NODE_PATH=" + modules})};
    const std::string& line = n.proc->firstLine;
    const auto space = line.find(' ');
    if (!line.starts_with("http://") || space == std::string::npos) return std::nullopt;
    const std::string origin = line.substr(0, space);
    tcp::acceptor listener(kt::runtime::io(), {asio::ip::address_v4::loopback(), 0});
    n.at = {listener.local_endpoint().port(), std::stoi(origin.substr(origin.rfind(':') + 1)),
            std::stoi(line.substr(space + 1))};
    kt::runtime::spawn(launcher::serveBridge(std::move(listener), origin, {}));
    return n;
  }();
  return s ? &s->at : nullptr;
}

// The road servers: 0 the development server, 1 Node's ws.
const endpoints* siteOf(benchmark::State& state) {
  const endpoints* at = state.range(0) == 0 ? &devserverSite() : nodeSiteOrNull();
  if (!at) state.SkipWithError("no Node with the ws package (scripts/setup.sh installs it)");
  return at;
}

// --- the three paths --------------------------------------------------------------------------

// A TCP connection: to the bridge listener (the relay) or to the echo service (direct).
struct tcpEnd {
  tcp::socket s;
  static constexpr std::size_t writeSize = 65536;
  awaitable<error_code> write(asio::const_buffer b) {
    auto [ec, n] = co_await asio::async_write(s, b, tok);
    co_return ec;
  }
  awaitable<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer b) {
    auto [ec, n] = co_await s.async_read_some(b, tok);
    co_return std::tuple{ec, n};
  }
};

// A road driven directly: one binary message per write, of the size the launcher's frames have.
struct wsEnd {
  websocket::stream<tcp::socket> ws;
  static constexpr std::size_t writeSize = launcher::bridgeChunk;
  awaitable<error_code> write(asio::const_buffer b) {
    auto [ec, n] = co_await ws.async_write(b, tok);
    co_return ec;
  }
  awaitable<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer b) {
    auto [ec, n] = co_await ws.async_read_some(b, tok);
    co_return std::tuple{ec, n};
  }
};

awaitable<tcp::socket> connectTo(int port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, tok);
  if (ec) die("connect: " + ec.message());
  s.set_option(tcp::no_delay(true));
  co_return s;
}

awaitable<std::unique_ptr<wsEnd>> openRoad(int port) {
  // Results of co_await are kept in named variables throughout: GCC 12 mishandles some
  // co_await expressions inside braced initialisers, conditions and co_return.
  tcp::socket s = co_await connectTo(port);
  auto e = std::make_unique<wsEnd>(wsEnd{websocket::stream<tcp::socket>(std::move(s))});
  e->ws.binary(true);
  e->ws.auto_fragment(false);
  const std::string host = "127.0.0.1:" + std::to_string(port), target(devserver::roadPath);
  auto [ec] = co_await e->ws.async_handshake(host, target, tok);
  if (ec) die("road handshake: " + ec.message());
  co_return e;
}

enum class path { relay, road, direct };  // the order of pathNames
constexpr const char* pathNames[] = {"relay", "road", "direct"};

struct anyEnd {
  std::unique_ptr<tcpEnd> t;
  std::unique_ptr<wsEnd> w;
};

anyEnd open(path p, const endpoints& at) {
  return client().run([](path p, endpoints at) -> awaitable<anyEnd> {
    anyEnd e;
    if (p == path::road) {
      e.w = co_await openRoad(at.server);
    } else {
      tcp::socket sock = co_await connectTo(p == path::relay ? at.bridge : at.echo);
      e.t = std::make_unique<tcpEnd>(tcpEnd{std::move(sock)});
    }
    co_return e;
  }(p, at));
}

template <class End>
awaitable<bool> writeAll(End& e, const std::string& data, std::size_t total) {
  for (std::size_t at = 0; at < total;) {
    const std::size_t n = std::min({End::writeSize, total - at, data.size()});
    const error_code ec = co_await e.write(asio::buffer(data.data(), n));
    if (ec) co_return false;
    at += n;
  }
  co_return true;
}

template <class End>
awaitable<bool> readAll(End& e, std::vector<char>& buf, std::size_t total) {
  for (std::size_t got = 0; got < total;) {
    auto [ec, n] = co_await e.readSome(asio::buffer(buf.data(), std::min(buf.size(), total - got)));
    if (ec) co_return false;
    got += n;
  }
  co_return true;
}

template <class End>
awaitable<bool> pump(End& e, const std::string& data, std::vector<char>& buf, std::size_t total) {
  auto [w, r] = co_await (writeAll(e, data, total) && readAll(e, buf, total));
  co_return w && r;
}

template <class End>
awaitable<bool> roundTrips(End& e, const std::string& msg, std::vector<char>& buf, int n) {
  for (int i = 0; i < n; ++i) {
    const error_code ec = co_await e.write(asio::buffer(msg));
    if (ec) co_return false;
    const bool back = co_await readAll(e, buf, msg.size());
    if (!back) co_return false;
  }
  co_return true;
}

using clock = std::chrono::steady_clock;

// Each iteration runs every path in turn, so that a change in the machine's load meets all three.
// work(end) is the awaitable of one turn on one path; false when the run was stopped.
template <class Work>
bool timePaths(benchmark::State& state, double (&seconds)[3], Work work) {
  const endpoints* at = siteOf(state);
  if (!at) return false;
  anyEnd ends[3] = {open(path::relay, *at), open(path::road, *at), open(path::direct, *at)};
  for (auto _ : state) {
    for (int p = 0; p < 3; ++p) {
      auto& e = ends[p];
      const auto start = clock::now();
      const bool ok = e.w ? client().run(work(*e.w)) : client().run(work(*e.t));
      seconds[p] += std::chrono::duration<double>(clock::now() - start).count();
      if (!ok) {
        state.SkipWithError("the echo stopped");
        return false;
      }
    }
  }
  return true;
}

void BM_throughput(benchmark::State& state) {
  constexpr std::size_t total = 8 << 20;
  const std::string data = devserver::gameBytes(1 << 20, 1);
  std::vector<char> buf(65536);
  double seconds[3] = {};
  if (!timePaths(state, seconds, [&](auto& e) { return pump(e, data, buf, total); })) return;
  const double mib = static_cast<double>(state.iterations() * total) / 1048576;
  for (int p = 0; p < 3; ++p) state.counters[std::string(pathNames[p]) + "_MiB/s"] = mib / seconds[p];
  state.counters["relay/road"] = seconds[1] / seconds[0];
  state.counters["relay/direct"] = seconds[2] / seconds[0];
}
BENCHMARK(BM_throughput)->ArgName("server")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(6);

void BM_latency(benchmark::State& state) {
  constexpr int perTurn = 200;
  const std::string msg = devserver::gameBytes(64, 2);
  std::vector<char> buf(64);
  double seconds[3] = {};
  if (!timePaths(state, seconds, [&](auto& e) { return roundTrips(e, msg, buf, perTurn); })) return;
  const double trips = static_cast<double>(state.iterations()) * perTurn;
  for (int p = 0; p < 3; ++p) state.counters[std::string(pathNames[p]) + "_us"] = seconds[p] / trips * 1e6;
  state.counters["relay/direct"] = seconds[0] / seconds[2];
}
BENCHMARK(BM_latency)->ArgName("server")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(6);

// --- memory per open connection ----------------------------------------------------------------

long residentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// A game connection as a bare descriptor, so that the game's side adds no memory of its own.
struct gameFd {
  int fd = -1;
  explicit gameFd(int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect to the bridge");
  }
  gameFd(gameFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~gameFd() {
    if (fd >= 0) close(fd);
  }
  // A 64-byte echo, which also shows that the road is up.
  [[nodiscard]] bool echo() const {
    char msg[64], back[64];
    std::memset(msg, 'm', sizeof msg);
    if (write(fd, msg, sizeof msg) != static_cast<ssize_t>(sizeof msg)) return false;
    for (std::size_t got = 0; got < sizeof back;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return false;
      const auto n = read(fd, back + got, sizeof back - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return std::memcmp(msg, back, sizeof msg) == 0;
  }
};

void BM_memoryPerConnection(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  constexpr int warmUp = 16, open = 1000;
  bench::devserverProcess peer(tls);
  const int port = bridgeOf(peer.origin, tls ? peer.ca() : "");
  double perConnection = 0;
  for (auto _ : state) {
    std::vector<gameFd> games;
    for (int i = 0; i < warmUp; ++i)
      if (!games.emplace_back(port).echo()) die("warm-up echo");
    const long before = residentKiB();
    for (int i = 0; i < open; ++i)
      if (!games.emplace_back(port).echo()) die("echo on connection " + std::to_string(i));
    const long after = residentKiB();
    perConnection = static_cast<double>(after - before) / open;
  }
  state.counters["KiB_per_connection"] = perConnection;
  state.SetLabel(tls ? "roads over TLS" : "roads over plain TCP");
}
BENCHMARK(BM_memoryPerConnection)->DenseRange(0, 1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- the ratios --------------------------------------------------------------------------------

void summarise(const bench::recordingReporter& rep) {
  const auto c = [&](const std::string& bm, const char* name) { return rep.counter(bm, name); };
  std::vector<bench::figure> figures;
  for (const char* server : {"0", "1"}) {
    const std::string t = std::string("BM_throughput/server:") + server + "/", l = std::string("BM_latency/server:") + server + "/";
    const std::string who = server[0] == '0' ? "development server" : "Node ws";
    std::printf("\n%s: throughput relay %.0f MiB/s, road driven directly %.0f MiB/s, direct echo %.0f MiB/s", who.c_str(),
                c(t, "relay_MiB/s"), c(t, "road_MiB/s"), c(t, "direct_MiB/s"));
    std::printf("\n%s: round trip of 64 bytes relay %.1f us, road driven directly %.1f us, direct echo %.1f us", who.c_str(),
                c(l, "relay_us"), c(l, "road_us"), c(l, "direct_us"));
    const std::string suffix = server[0] == '0' ? "" : "_node";
    figures.push_back({"relay_throughput_vs_road" + suffix, c(t, "relay/road"), ">=", 0.6});
    figures.push_back({"relay_round_trip_vs_direct" + suffix, c(l, "relay/direct"), "<=", 4.0});
  }
  std::printf("\nmemory per open connection: %.1f KiB with roads over plain TCP, %.1f KiB over TLS\n",
              c("BM_memoryPerConnection/0", "KiB_per_connection"), c("BM_memoryPerConnection/1", "KiB_per_connection"));
  figures.push_back({"relay_KiB_per_connection_tcp", c("BM_memoryPerConnection/0", "KiB_per_connection"), "<=", 100});
  figures.push_back({"relay_KiB_per_connection_tls", c("BM_memoryPerConnection/1", "KiB_per_connection"), "<=", 100});
  bench::printFigures(figures);
}

}  // namespace

int main(int argc, char** argv) {
  // 1,000 connections are three descriptors each here and three in the server (which inherits this).
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  signal(SIGPIPE, SIG_IGN);

  summarise(bench::runBenchmarks(argc, argv));
  benchmark::Shutdown();
}
