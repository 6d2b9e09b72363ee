// The game's TCP service: an echo with a few commands at the start of a connection.
#include "testpeers/devserver/game.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace devserver {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Makes co_await hand back the error as a value next to the result, so a peer that disconnects is
// an ordinary branch and not an exception.
constexpr auto tuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t chunk = 16384;
constexpr std::size_t maxCommandLine = 128;
constexpr int maxCommands = 8;
constexpr long long maxGreeting = 64ll * 1024 * 1024;
constexpr auto drainTime = std::chrono::seconds(2);

void closeSocket(tcp::socket& s) noexcept {
  error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

}  // namespace

// A xorshift generator: the same n and seed give the same bytes, so a peer can work out what
// "send" should deliver.
std::string gameBytes(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 0x9e3779b9u;
  // Zero is a fixed point of xorshift and would yield nothing but zero bytes.
  if (x == 0) x = 1;
  for (std::size_t i = 0; i < n; i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    std::memcpy(out.data() + i, &x, std::min<std::size_t>(4, n - i));
  }
  return out;
}

void roadCounters::notePong(std::string_view payload) {
  std::lock_guard lock(mu_);
  lastPong_ = payload;
  ++pongs;
}

std::string roadCounters::lastPong() const {
  std::lock_guard lock(mu_);
  return lastPong_;
}

gameService::gameService(net::io_context& ioc) : acceptor_(std::in_place, ioc) {}

kt::result<std::shared_ptr<gameService>> gameService::start(net::io_context& ioc) {
  auto svc = std::make_shared<gameService>(ioc);
  error_code ec;
  tcp::acceptor& a = *svc->acceptor_;
  a.open(tcp::v4(), ec);
  // Port 0 lets the system pick a free one, which is why the port is read back after the bind.
  if (!ec) a.bind({net::ip::address_v4::loopback(), 0}, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return kt::fail(kt::format("không mở được cổng của dịch vụ game: %s", ec.message()));
  svc->port_ = a.local_endpoint().port();
  net::co_spawn(ioc, svc->acceptLoop(), net::detached);
  return svc;
}

// Destroying the acceptor cancels the pending accept, which ends acceptLoop. Connections already
// running hold the service themselves and carry on.
void gameService::close() { acceptor_.reset(); }

// Registers drop for a road until the returned handle is released. The handle points at nothing;
// its deleter does the removal and also keeps the service alive until then.
std::shared_ptr<void> gameService::addRoad(std::uint16_t localPort, std::function<void()> drop) {
  {
    std::lock_guard lock(mu_);
    roads_.insert_or_assign(localPort, std::move(drop));
  }
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), localPort](void*) {
    std::lock_guard lock(self->mu_);
    self->roads_.erase(localPort);
  });
}

void gameService::dropRoad(std::uint16_t localPort) {
  std::function<void()> drop;
  {
    std::lock_guard lock(mu_);
    if (auto it = roads_.find(localPort); it != roads_.end()) drop = it->second;
  }
  // Called on a copy and outside the lock: a callback that releases its road's handle runs the
  // deleter, which locks mu_ again and would deadlock.
  if (drop) drop();
}

// Reading and clearing happen under one lock, so of two roads asking at once a single one gets
// "refuse-once".
std::string gameService::takeRoadMode(switchBoard& switches) {
  std::lock_guard lock(modeMu_);
  std::string mode = switches.value("road");
  if (mode == "refuse-once") (void)switches.set("road", "");
  return mode;
}

// One connection to the service.
struct gameConnection {
  tcp::socket sock;
  std::shared_ptr<gameService> svc;
  std::uint16_t peerPort = 0;
  // Both limits count echoed bytes; the greeting is not included.
  std::optional<std::uint64_t> closeAfter, dropAfter;
  std::uint64_t echoed = 0;

  // Reads and applies the command lines at the start; what follows them stays in pending. False
  // when the connection is to end (it ended, or a command was wrong).
  net::awaitable<bool> readCommands(std::string& pending, std::string& greeting) {
    std::vector<char> buf(chunk);
    // Each round reads more, applies one complete line, or stops. After the eighth command the
    // rest is echo data, even if it begins with the mark.
    for (int lines = 0; lines < maxCommands;) {
      // What has arrived, possibly nothing, could still grow into the mark, so it is too early to
      // tell a command from data.
      if (pending.size() < gameCommandMark.size() && gameCommandMark.starts_with(pending)) {
        auto [ec, n] = co_await sock.async_read_some(net::buffer(buf), tuple);
        pending.append(buf.data(), n);
        // An error that came with bytes is not final here: those bytes are looked at first.
        if (ec && n == 0) co_return false;
        continue;
      }
      if (!pending.starts_with(gameCommandMark)) break;
      const auto nl = pending.find('\n');
      if (nl == std::string::npos) {
        if (pending.size() > maxCommandLine) {
          co_await refuse("dòng lệnh quá dài");
          co_return false;
        }
        auto [ec, n] = co_await sock.async_read_some(net::buffer(buf), tuple);
        pending.append(buf.data(), n);
        if (ec && n == 0) co_return false;
        continue;
      }
      std::string line = pending.substr(gameCommandMark.size(), nl - gameCommandMark.size());
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending.erase(0, nl + 1);
      ++lines;
      if (auto problem = apply(line, greeting); !problem.empty()) {
        co_await refuse(problem);
        co_return false;
      }
    }
    co_return true;
  }

  // The problem with one command, or the empty text.
  std::string apply(const std::string& line, std::string& greeting) {
    std::vector<std::string> w;
    for (std::size_t at = 0; at < line.size();) {
      const auto sp = line.find(' ', at);
      const auto end = sp == std::string::npos ? line.size() : sp;
      if (end > at) w.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    auto number = [&](std::size_t i, long long hi) -> std::optional<long long> {
      if (i >= w.size()) return std::nullopt;
      auto n = parseNumber(w[i]);
      if (!n || *n < 0 || *n > hi) return std::nullopt;
      return n;
    };
    if (w.size() == 3 && w[0] == "send") {
      // The limit is on all "send" commands together: after 60 MiB a further one may ask for 4 MiB
      // at most.
      auto n = number(1, maxGreeting - static_cast<long long>(greeting.size()));
      auto seed = number(2, 0xffffffffll);
      if (!n || !seed) return "send cần số byte (tổng cộng đến 64 MiB) và số gốc";
      greeting += gameBytes(static_cast<std::size_t>(*n), static_cast<std::uint32_t>(*seed));
      return {};
    }
    if (w.size() == 2 && (w[0] == "close-after" || w[0] == "drop-road-after")) {
      auto n = number(1, 1ll << 50);
      if (!n) return w[0] + " cần một số byte";
      (w[0] == "close-after" ? closeAfter : dropAfter) = static_cast<std::uint64_t>(*n);
      return {};
    }
    return "lệnh không rõ: " + line;
  }

  net::awaitable<void> refuse(std::string problem) {
    const std::string msg = std::string(gameCommandMark) + "lỗi: " + problem + "\n";
    (void)co_await net::async_write(sock, net::buffer(msg), tuple);
  }

  // Echoes data, keeping to the limits; false once the connection is to end.
  net::awaitable<bool> echo(const char* data, std::size_t n) {
    while (n > 0) {
      std::size_t k = n;
      // Stops exactly at the limit: with close-after 10, 8 echoed and 5 to go, k is 2. The
      // difference cannot wrap below zero, because limitsAllow runs before the first echo and
      // after each write.
      if (closeAfter) k = std::min<std::uint64_t>(k, *closeAfter - echoed);
      if (dropAfter) k = std::min<std::uint64_t>(k, *dropAfter - echoed);
      auto [ec, w] = co_await net::async_write(sock, net::buffer(data, k), tuple);
      echoed += w;
      svc->game.echoed += w;
      if (ec) co_return false;
      data += k;
      n -= k;
      if (!limitsAllow()) co_return false;
    }
    co_return true;
  }

  // Carries out a limit that has been reached; false when the connection is to end.
  bool limitsAllow() {
    // Cleared before the call so that the road is dropped once. This connection is not ended here;
    // its peer's port is what identifies the road.
    if (dropAfter && echoed >= *dropAfter) {
      dropAfter.reset();
      svc->dropRoad(peerPort);
    }
    return !closeAfter || echoed < *closeAfter;
  }

  // Ends the connection after what has been written: the peer's bytes still arriving are read and
  // dropped first (for a while at most), so that closing does not reset what is on its way to it.
  net::awaitable<void> finish() {
    using namespace net::experimental::awaitable_operators;
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    net::steady_timer t(sock.get_executor(), drainTime);
    (void)co_await (drain() || t.async_wait(tuple));
  }

  net::awaitable<void> drain() {
    std::vector<char> buf(chunk);
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(net::buffer(buf), tuple);
      if (ec) co_return;
    }
  }

  // Tells an end asked for by close-after from one caused by the peer or an error, where there is
  // nothing to drain for.
  [[nodiscard]] bool closing() const { return closeAfter && echoed >= *closeAfter; }

  net::awaitable<void> run() {
    ++svc->game.connections;
    ++svc->game.open;
    // Runs on every way out of the coroutine, so the early returns below also close the socket and
    // keep the open count right.
    struct leave {
      gameConnection& c;
      ~leave() {
        closeSocket(c.sock);
        --c.svc->game.open;
      }
    } guard{*this};
    error_code ec;
    peerPort = sock.remote_endpoint(ec).port();

    std::string pending, greeting;
    const bool commandsDone = co_await readCommands(pending, greeting);
    if (!commandsDone) co_return;
    if (!greeting.empty()) {
      auto [wec, w] = co_await net::async_write(sock, net::buffer(greeting), tuple);
      if (wec) co_return;
      // Gives the memory back, up to 64 MiB, which clear() would keep for as long as the
      // connection lasts.
      std::string().swap(greeting);
    }
    // Catches limits of 0, which are reached before anything is echoed.
    bool more = limitsAllow();
    // Data that arrived together with the commands goes out before anything newly read, which
    // keeps the echo in order.
    if (more) more = co_await echo(pending.data(), pending.size());
    std::string().swap(pending);

    std::vector<char> buf(chunk);
    while (more) {
      auto [rec, n] = co_await sock.async_read_some(net::buffer(buf), tuple);
      if (n > 0) more = co_await echo(buf.data(), n);
      if (rec) more = false;
    }
    if (closing()) co_await finish();
  }
};

namespace {
// The coroutine's parameter owns the connection, so it lives until run() has ended.
net::awaitable<void> serveGame(std::shared_ptr<gameConnection> c) { co_await c->run(); }
}  // namespace

net::awaitable<void> gameService::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    if (!acceptor_) co_return;
    // Every connection gets its own strand, so its handlers do not overlap even when several
    // threads run the context.
    auto [ec, sock] = co_await acceptor_->async_accept(net::make_strand(acceptor_->get_executor()), tuple);
    // close() may have emptied acceptor_ during the wait, so it is tested again before being used.
    if (ec == net::error::operation_aborted || !acceptor_ || !acceptor_->is_open()) co_return;
    if (ec) {
      // Pauses after other accept errors, such as running out of descriptors, which would
      // otherwise make the loop spin.
      net::steady_timer t(co_await net::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(tuple);
      continue;
    }
    // Taken before the socket is moved into the connection.
    auto ex = sock.get_executor();
    auto c = std::make_shared<gameConnection>(gameConnection{std::move(sock), self});
    net::co_spawn(ex, serveGame(std::move(c)), net::detached);
  }
}

}  // namespace devserver
