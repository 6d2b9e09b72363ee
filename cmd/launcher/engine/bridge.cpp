#include "cmd/launcher/engine/bridge.hpp"

#include <map>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cmd/launcher/engine/login.hpp"
#include "cmd/launcher/engine/road.hpp"
#include "lib/listener.hpp"
#include "lib/runtime.hpp"
#include "lib/channellock.hpp"

namespace launcher {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Origin to the port of its listener, under bridgeLock.
std::map<std::string, int> bridges;

// Held across a probe's exchanges, so that two probes at once never open two listeners for one
// origin. A channel of one slot: a probe waiting for it holds no thread.
using lockChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
lockChannel& bridgeLock() {
  static auto* lock = new lockChannel(kt::runtime::io().get_executor(), 1);  // lives as long as the pool
  return *lock;
}

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// The bridge's document URL for c's origin once a probe through it has worked; empty otherwise.
asio::awaitable<std::string> probeBridge(const serverClient& c, kt::context ctx) {
  if (ctx.err()) co_return std::string();
  const auto held = co_await kt::takeLock(bridgeLock());
  if (!held) co_return std::string();
  std::optional<tcp::acceptor> fresh;
  int port;
  if (auto it = bridges.find(c.origin()); it != bridges.end()) {
    port = it->second;
  } else {
    auto opened = kt::loopbackListener(kt::runtime::io().get_executor());
    if (!opened) co_return std::string();
    fresh = std::move(*opened);
    port = fresh->local_endpoint().port();
  }
  std::string url = c.origin() + "/bridge/" + std::to_string(port) + "/config.xml";
  if (!co_await c.asyncBridgeWorks(ctx, url, port)) co_return std::string();
  if (fresh) {
    kt::runtime::spawn(serveBridge(std::move(*fresh), c.origin(), c.settings().road()));
    bridges.emplace(c.origin(), port);
  }
  bridgeInUse.store(true);
  co_return url;
}

}  // namespace

asio::awaitable<void> serveBridge(tcp::acceptor listener, std::string origin, roadSettings settings) {
  for (;;) {
    auto [ec, sock] = co_await listener.async_accept(tok);
    if (!ec) {
      kt::runtime::spawn(pipeRoad(std::move(sock), origin, settings));
      continue;
    }
    if (!listener.is_open()) co_return;
    asio::steady_timer pause(listener.get_executor(), bridgeAcceptPause);
    (void)co_await pause.async_wait(tok);
  }
}

std::string serverClient::bridgeConfig(const kt::context& ctx) const {
  auto r = kt::runtime::runValue(ctx, [&] { return asyncBridgeConfig(ctx); });
  return r ? std::move(*r) : std::string();
}

bool serverClient::bridgeWorks(const kt::context& ctx, const std::string& url, int port) const {
  auto r = kt::runtime::runValue(ctx, [&] { return asyncBridgeWorks(ctx, url, port); });
  return r && *r;
}

asio::awaitable<std::string> serverClient::asyncBridgeConfig(kt::context ctx) const {
  // Whatever goes wrong in the probe, the movie goes without the bridge.
  try {
    co_return co_await probeBridge(*this, std::move(ctx));
  } catch (...) {
  }
  co_return std::string();
}

asio::awaitable<bool> serverClient::asyncBridgeWorks(kt::context ctx, std::string url, int port) const {
  if (ctx.err()) co_return false;
  auto doc = co_await asyncRequest(ctx, "GET", std::move(url));
  if (!doc || doc->find("/bridge/" + std::to_string(port) + "/request/") == std::string::npos) co_return false;
  if (ctx.err()) co_return false;
  auto r = co_await dialRoad(ctx, origin_, settings_.road());
  if (!r) co_return false;
  r->close();
  co_return true;
}

}  // namespace launcher
