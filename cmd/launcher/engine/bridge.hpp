// The game socket bridge: a loopback listener per server origin whose connections are each
// relayed over a road of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cmd/launcher/engine/road.hpp"

namespace launcher {

// Set once a bridge has been handed out; never cleared. The bridge's listeners live in this
// process until it ends.
inline std::atomic<bool> bridgeInUse{false};

// The pause before accepting again after a failed accept (out of descriptors, say).
inline constexpr auto bridgeAcceptPause = std::chrono::milliseconds(50);

// Accepts the game's connections on listener and relays each over its own road to origin, for as
// long as the process lives: a failed accept is tried again after bridgeAcceptPause, so that the
// port handed to the game stays served.
[[nodiscard]] boost::asio::awaitable<void> serveBridge(boost::asio::ip::tcp::acceptor listener, std::string origin,
                                                       roadSettings settings);

}  // namespace launcher
