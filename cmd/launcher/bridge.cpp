#include "cmd/launcher/bridge.hpp"

#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cmd/launcher/login.hpp"
#include "cmd/launcher/road.hpp"
#include "lib/listener.hpp"
#include "lib/runtime.hpp"

namespace launcher {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Origin to the port of its listener. Held across the probe's exchanges.
std::mutex bridgeMu;
std::map<std::string, int> bridges;


}  // namespace

asio::awaitable<void> serveBridge(tcp::acceptor listener, std::string origin, roadSettings settings) {
  for (;;) {
    auto [ec, sock] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      kt::runtime::spawn(pipeRoad(std::move(sock), origin, settings));
      continue;
    }
    if (!listener.is_open()) co_return;
    asio::steady_timer pause(listener.get_executor(), bridgeAcceptPause);
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::string serverClient::bridgeConfig(const kt::context& ctx) const {
  std::lock_guard lock(bridgeMu);
  std::optional<tcp::acceptor> fresh;
  int port;
  if (auto it = bridges.find(origin_); it != bridges.end()) {
    port = it->second;
  } else {
    auto opened = kt::loopbackListener(kt::runtime::io().get_executor());
    if (!opened) return {};
    fresh = std::move(*opened);
    port = fresh->local_endpoint().port();
  }
  const std::string url = origin_ + "/bridge/" + std::to_string(port) + "/config.xml";
  if (!bridgeWorks(ctx, url, port)) return {};
  if (fresh) {
    kt::runtime::spawn(serveBridge(std::move(*fresh), origin_, settings_.road()));
    bridges.emplace(origin_, port);
  }
  bridgeInUse.store(true);
  return url;
}

bool serverClient::bridgeWorks(const kt::context& ctx, const std::string& url, int port) const {
  auto doc = request(ctx, "GET", url);
  if (!doc || doc->find("/bridge/" + std::to_string(port) + "/request/") == std::string::npos) return false;
  auto r = kt::runtime::run(ctx, [&] { return dialRoad(ctx, origin_, settings_.road()); });
  if (!r) return false;
  r->close();
  return true;
}

}  // namespace launcher
