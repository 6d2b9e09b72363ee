// The game's side of the development server: the game's TCP service, which "/config.xml" names,
// and the road endpoint "/ws/road", which relays each WebSocket road to that service.
//
// The game service echoes what it receives. A connection may begin with command lines, each
// "KTGAME " + command + "\n", carried out before the echo starts:
//   send N SEED         write gameBytes(N, SEED) first (N up to 64 MiB)
//   close-after N       close the connection once N bytes have been echoed (0: at once)
//   drop-road-after N   once N bytes have been echoed, drop the road that carries this connection:
//                       its TCP connection is closed without a close frame
// A line that starts "KTGAME " but is none of these is answered "KTGAME lỗi: ..." and the
// connection is closed. Bytes that do not start with "KTGAME " are echoed from the first one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "lib/error.hpp"
#include "testpeers/devserver/http.hpp"
#include "testpeers/devserver/state.hpp"

namespace devserver {

inline constexpr std::string_view gameCommandMark = "KTGAME ";
inline constexpr std::string_view roadPath = "/ws/road";
// The largest message the road endpoint reads from the launcher.
inline constexpr std::size_t maxRoadMessage = 1024 * 1024;

// n bytes of a reproducible stream drawn from seed; what "send N SEED" writes.
[[nodiscard]] std::string gameBytes(std::size_t n, std::uint32_t seed);

struct gameCounters {
  std::atomic<std::uint64_t> connections{0};  // accepted
  std::atomic<std::uint64_t> open{0};         // being served now
  std::atomic<std::uint64_t> echoed{0};       // bytes written back
};

struct roadCounters {
  std::atomic<std::uint64_t> handshakes{0};   // upgrade requests for /ws/road
  std::atomic<std::uint64_t> refused{0};      // of those, refused
  std::atomic<std::uint64_t> roads{0};        // of those, opened
  std::atomic<std::uint64_t> open{0};         // open now
  std::atomic<std::uint64_t> bytesIn{0};      // payload that came over the roads
  std::atomic<std::uint64_t> bytesOut{0};     // payload sent over the roads
  std::atomic<std::uint64_t> closeFrames{0};  // close frames from the launcher
  std::atomic<std::uint64_t> pongs{0};

  void notePong(std::string_view payload);
  [[nodiscard]] std::string lastPong() const;

 private:
  mutable std::mutex mu_;
  std::string lastPong_;
};

class gameService : public std::enable_shared_from_this<gameService> {
 public:
  // Listens on 127.0.0.1 (a port chosen by the system) and serves on ioc's threads.
  [[nodiscard]] static kt::result<std::shared_ptr<gameService>> start(boost::asio::io_context& ioc);

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Stops listening. Call with ioc stopped, before ioc goes; the connections go with ioc.
  void close();

  gameCounters game;
  roadCounters road;

  // The road's side: a road registers the local port of its connection to the service with a
  // function that drops the road; the registration lasts as long as the returned handle.
  [[nodiscard]] std::shared_ptr<void> addRoad(std::uint16_t localPort, std::function<void()> drop);
  // The road mode for the next handshake ("road" switch); takes a refuse-once away.
  [[nodiscard]] std::string takeRoadMode(switchBoard& switches);

  explicit gameService(boost::asio::io_context& ioc);

 private:
  friend struct gameConnection;
  void dropRoad(std::uint16_t localPort);
  boost::asio::awaitable<void> acceptLoop();

  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::map<std::uint16_t, std::function<void()>> roads_;
  std::mutex modeMu_;
};

// True for a WebSocket upgrade request for the road's path.
[[nodiscard]] bool isRoadUpgrade(const http::request<http::string_body>& req);

// Answers the upgrade on s and relays the road to the game service until either side ends. s is
// not used for HTTP afterwards.
template <class Stream>
[[nodiscard]] boost::asio::awaitable<void> serveRoad(Stream& s, http::request<http::string_body> req, serverState& st,
                                                     gameService& game);

extern template boost::asio::awaitable<void> serveRoad(boost::beast::tcp_stream&, http::request<http::string_body>,
                                                       serverState&, gameService&);
extern template boost::asio::awaitable<void> serveRoad(boost::beast::ssl_stream<boost::beast::tcp_stream>&,
                                                       http::request<http::string_body>, serverState&, gameService&);

}  // namespace devserver
