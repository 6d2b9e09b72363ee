// A 4 KiB page through the page proxy, next to references measured in the same run: the same page
// of the same signed-in session fetched from the development server directly, and through the
// least a hop can be, a one-thread relay copying bytes with no HTTP at all (what any proxy in
// between costs on this machine). Keep-alive connections, 1, 2 or 4 of them at once, each fetching
// in turn. Each iteration runs every path in turn, so that a change in the machine's load meets
// all three; the counters give requests per second, the time per request, and the ratios to the
// direct figure.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

#include "bench/benchkit.hpp"
#include "cmd/launcher/engine/login.hpp"
#include "cmd/launcher/engine/proxy.hpp"
#include "testpeers/devserver/server.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::awaitable;
using tcp = net::ip::tcp;
using clock = std::chrono::steady_clock;

constexpr auto tok = net::as_tuple(net::use_awaitable);
constexpr const char* pagePath = "/webshop/vip.html";
constexpr std::size_t pageSize = 4096;
constexpr int perTurn = 200;  // requests per connection and path in one iteration

[[noreturn]] void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  std::exit(1);
}

// Copies bytes between each accepted connection and a new connection to the server, on a thread
// of its own.
class byteRelay {
 public:
  explicit byteRelay(std::uint16_t target) : target_(target), acc_(ioc_) {
    const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acc_.open(ep.protocol());
    acc_.bind(ep);
    acc_.listen();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~byteRelay() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acc_.local_endpoint().port(); }

 private:
  struct pair {
    explicit pair(net::io_context& io) : a(io), b(io) {}
    tcp::socket a, b;
    char ab[32 * 1024], ba[32 * 1024];
  };
  static void pump(std::shared_ptr<pair> p, tcp::socket& from, tcp::socket& to, char* buf) {
    from.async_read_some(net::buffer(buf, sizeof p->ab), [p, &from, &to, buf](beast::error_code ec, std::size_t n) {
      if (ec) return;
      net::async_write(to, net::buffer(buf, n), [p, &from, &to, buf](beast::error_code ec, std::size_t) {
        if (!ec) pump(p, from, to, buf);
      });
    });
  }
  void accept() {
    acc_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      auto p = std::make_shared<pair>(ioc_);
      p->a = std::move(s);
      p->b.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), target_), ec);
      if (!ec) {
        p->a.set_option(tcp::no_delay(true));
        p->b.set_option(tcp::no_delay(true));
        pump(p, p->a, p->b, p->ab);
        pump(p, p->b, p->a, p->ba);
      }
      accept();
    });
  }
  std::uint16_t target_;
  net::io_context ioc_{1};
  tcp::acceptor acc_;
  std::thread thread_;
};

struct setup {
  std::unique_ptr<devserver::server> srv;
  std::shared_ptr<const launcher::serverClient> client;
  std::unique_ptr<launcher::serverProxy> proxy;
  std::unique_ptr<byteRelay> relay;
};

setup& world() {
  static setup w = [] {
    setup s;
    auto srv = devserver::server::start({.threads = 4});
    if (!srv) die("devserver", srv.error().text());
    s.srv = std::move(*srv);
    if (auto ok = s.srv->setSwitch(std::string("body-size:") + pagePath, std::to_string(pageSize)); !ok)
      die("switch", ok.error().text());
    auto c = launcher::newServerClient(s.srv->origin(), false);
    if (!c) die("client", c.error().text());
    if (auto ok = (*c)->login(kt::background(), devserver::demoUser, devserver::demoPassword); !ok)
      die("login", ok.error().text());
    s.client = *c;
    auto p = launcher::startServerProxy(s.client);
    if (!p) die("proxy", p.error().text());
    s.proxy = std::move(*p);
    s.relay = std::make_unique<byteRelay>(s.srv->port());
    return s;
  }();
  return w;
}

enum path { direct, relayed, proxied, paths };
constexpr const char* pathNames[paths] = {"direct", "byte_relay", "proxy"};

// One keep-alive connection of the measuring side.
struct fetcher {
  tcp::socket sock;
  beast::flat_buffer buf;
  http::request<http::empty_body> req;
};

std::uint16_t portOf(path p) {
  auto& w = world();
  switch (p) {
    case direct: return w.srv->port();
    case relayed: return w.relay->port();
    default: return static_cast<std::uint16_t>(std::stoi(w.proxy->Base.substr(w.proxy->Base.rfind(':') + 1)));
  }
}

fetcher open(net::io_context& io, path p) {
  fetcher f{tcp::socket(io), {}, {http::verb::get, pagePath, 11}};
  beast::error_code ec;
  const std::uint16_t port = portOf(p);
  f.sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) die("connect", ec.message());
  f.sock.set_option(tcp::no_delay(true), ec);
  f.req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (p == proxied) {
    f.req.set(http::field::cookie, "lt=" + world().proxy->token);
    return f;
  }
  // The other paths ask for the page the proxy asks the server for, the signed-in player's, with
  // the session's cookies and the headers the proxy adds: the server does the same work for all.
  const std::string origin = world().client->origin();
  f.req.set(http::field::cookie, world().client->jar()->cookieHeader(boost::urls::url(origin + "/")));
  f.req.set(http::field::referer, origin + "/");
  f.req.set("X-Forwarded-For", "127.0.0.1");
  return f;
}

awaitable<void> fetch(fetcher& f, int n, bool& failed) {
  for (int i = 0; i < n; ++i) {
    auto [wec, wn] = co_await http::async_write(f.sock, f.req, tok);
    http::response<http::string_body> res;
    if (!wec) {
      auto [rec, rn] = co_await http::async_read(f.sock, f.buf, res, tok);
      if (rec) wec = rec;
    }
    if (wec || res.result_int() != 200 || res.body().size() != pageSize) {
      failed = true;
      co_return;
    }
  }
}

void BM_page(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  const auto before = world().srv->connectionsAccepted();
  net::io_context io(1);
  std::vector<fetcher> ends[paths];
  for (int p = 0; p < paths; ++p)
    for (int i = 0; i < conns; ++i) ends[p].push_back(open(io, static_cast<path>(p)));
  double seconds[paths] = {};
  bool failed = false;
  for (auto _ : state) {
    for (int p = 0; p < paths && !failed; ++p) {
      const auto start = clock::now();
      for (auto& f : ends[p]) net::co_spawn(io, fetch(f, perTurn, failed), net::detached);
      io.run();
      io.restart();
      seconds[p] += std::chrono::duration<double>(clock::now() - start).count();
    }
    if (failed) {
      state.SkipWithError("unexpected reply");
      return;
    }
  }
  const double requests = static_cast<double>(state.iterations()) * perTurn * conns;
  for (int p = 0; p < paths; ++p) {
    state.counters[std::string(pathNames[p]) + "_req/s"] = requests / seconds[p];
    state.counters[std::string(pathNames[p]) + "_us"] = seconds[p] / requests * conns * 1e6;
  }
  state.counters["proxy/direct"] = seconds[direct] / seconds[proxied];
  state.counters["relay/direct"] = seconds[direct] / seconds[relayed];
  // Connections the server accepted during the run beyond the measuring side's own: the proxy's
  // are reused too.
  state.counters["extra_server_connections"] =
      static_cast<double>(world().srv->connectionsAccepted() - before) - 2.0 * conns;
}
BENCHMARK(BM_page)->ArgName("connections")->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  auto& rep = bench::runBenchmarks(argc, argv);
  std::vector<bench::figure> figures;
  for (const char* n : {"1", "2", "4"}) {
    const std::string bm = std::string("BM_page/connections:") + n + "/";
    const double proxy = rep.counter(bm, "proxy/direct"), relay = rep.counter(bm, "relay/direct");
    std::printf("\n%s connection(s): proxy %.2f of direct, bare byte relay %.2f of direct", n, proxy, relay);
    figures.push_back({std::string("proxy_vs_direct_") + n, proxy, ">=", 0.5});
    figures.push_back({std::string("proxy_vs_byte_relay_") + n, proxy / relay, ">=", 0.8});
  }
  std::printf("\n");
  bench::printFigures(figures);
  benchmark::Shutdown();
}
