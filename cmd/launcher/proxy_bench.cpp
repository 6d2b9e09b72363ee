// A 4 KiB page through the page proxy, next to the same page fetched from the development server
// directly, both over keep-alive connections: requests per second and time per request. With
// several threads each thread has a connection of its own. BM_poolClient is the same fetch
// through the launcher's HTTP client, for the share of the network pool in the figures.
// BM_byteRelay goes through the least a hop can be, a one-thread relay copying bytes with no
// HTTP at all: what any proxy in between costs on this machine.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <thread>

#include "cmd/launcher/login.hpp"
#include "cmd/launcher/proxy.hpp"
#include "lib/httpclient.hpp"
#include "testpeers/devserver/server.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr const char* pagePath = "/webshop/vip.html";
constexpr std::size_t pageSize = 4096;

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
  std::unique_ptr<byteRelay> relay;
  std::shared_ptr<const launcher::serverClient> client;
  std::unique_ptr<launcher::serverProxy> proxy;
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

// GETs of the page on one keep-alive connection to port, with cookie.
void fetchLoop(benchmark::State& state, std::uint16_t port, const std::string& cookie) {
  net::io_context ioc;
  tcp::socket sock(ioc);
  beast::error_code ec;
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    state.SkipWithError(ec.message().c_str());
    return;
  }
  sock.set_option(tcp::no_delay(true), ec);
  http::request<http::empty_body> req{http::verb::get, pagePath, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!cookie.empty()) req.set(http::field::cookie, cookie);
  beast::flat_buffer buf;
  std::size_t bytes = 0;
  for (auto _ : state) {
    http::write(sock, req, ec);
    http::response<http::string_body> res;
    if (!ec) http::read(sock, buf, res, ec);
    if (ec || res.result_int() != 200 || res.body().size() != pageSize) {
      state.SkipWithError(ec ? ec.message().c_str() : "unexpected reply");
      return;
    }
    bytes += res.body().size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Connections the server accepted per request: the proxy's own are reused too.
void countConnections(benchmark::State& state, std::uint64_t before) {
  if (state.thread_index() != 0) return;
  const double n = static_cast<double>(state.iterations() * state.threads());
  state.counters["server_connections"] =
      n > 0 ? static_cast<double>(world().srv->connectionsAccepted() - before) / n : 0;
}

void BM_direct(benchmark::State& state) {
  auto& w = world();
  const auto before = w.srv->connectionsAccepted();
  fetchLoop(state, w.srv->port(), "");
  countConnections(state, before);
}
BENCHMARK(BM_direct)->UseRealTime()->Unit(benchmark::kMicrosecond)->ThreadRange(1, 4);

void BM_byteRelay(benchmark::State& state) {
  auto& w = world();
  const auto before = w.srv->connectionsAccepted();
  fetchLoop(state, w.relay->port(), "");
  countConnections(state, before);
}
BENCHMARK(BM_byteRelay)->UseRealTime()->Unit(benchmark::kMicrosecond)->ThreadRange(1, 4);

// The same exchange through the project's own HTTP client (its coroutines on the network pool,
// the caller waiting), to tell the pool's share of the proxy's cost from the proxy's own.
void BM_poolClient(benchmark::State& state) {
  auto& w = world();
  const auto before = w.srv->connectionsAccepted();
  kt::http::client c;
  kt::http::request req;
  req.url = w.srv->origin() + pagePath;
  for (auto _ : state) {
    auto res = c.send(kt::background(), req, 2 * pageSize);
    if (!res || res->status != 200 || res->body.size() != pageSize) {
      state.SkipWithError(res ? "unexpected reply" : res.error().text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  countConnections(state, before);
}
BENCHMARK(BM_poolClient)->UseRealTime()->Unit(benchmark::kMicrosecond)->ThreadRange(1, 4);

void BM_proxied(benchmark::State& state) {
  auto& w = world();
  const auto before = w.srv->connectionsAccepted();
  fetchLoop(state, static_cast<std::uint16_t>(std::stoi(w.proxy->Base.substr(w.proxy->Base.rfind(':') + 1))),
            "lt=" + w.proxy->token);
  countConnections(state, before);
}
BENCHMARK(BM_proxied)->UseRealTime()->Unit(benchmark::kMicrosecond)->ThreadRange(1, 4);

}  // namespace

BENCHMARK_MAIN();
