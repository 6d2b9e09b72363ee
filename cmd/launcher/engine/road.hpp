// The road: one WebSocket connection to the game server's "/ws/road" that carries one TCP
// connection of the game. The client side of the protocol in the reduced form the launcher needs:
// the handshake, the masked frame writer, the frame reader and the two-way relay.
//
// Coroutines here must be awaited from a coroutine that runs on a strand (runtime::run and
// runtime::spawn give one); a road is used from one strand at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "lib/context.hpp"
#include "lib/error.hpp"
#include "lib/httpclient.hpp"

namespace launcher {

inline const kt::error errRoadRefused{"máy chủ không mở cầu nối game"};
inline const kt::error errBadFrame{"khung WebSocket không hợp lệ"};
inline const kt::error errRandom{"không lấy được số ngẫu nhiên"};

// Upper bound of one road handshake.
inline constexpr auto bridgeDialTimeout = std::chrono::seconds(10);
// One read from the game's connection, so the largest payload the launcher sends.
inline constexpr std::size_t bridgeChunk = 16384;
// The largest payload accepted from the server.
inline constexpr std::size_t bridgeMaxFrame = 1048576;
// The buffered reader over a road.
inline constexpr std::size_t roadReadBuffer = 32768;
// The pause before the second and last attempt to open a road.
inline constexpr auto roadRetryPause = std::chrono::seconds(1);
// How long a game may go on after its road ended before its connection is closed.
inline constexpr auto gameLinger = std::chrono::seconds(2);
// The server's handshake reply head is read up to this size.
inline constexpr std::size_t roadHeadLimit = 8192;

// What roads are opened with: the bound of one handshake, and the CA certificates (PEM) trusted
// besides the system's (tests give their own).
struct roadSettings {
  std::chrono::milliseconds timeout = bridgeDialTimeout;
  std::string extraRootsPEM;
  kt::http::resolveFunc resolve;  // empty: the system's name lookup
};

inline constexpr std::uint8_t frameContinuation = 0;
inline constexpr std::uint8_t frameText = 1;
inline constexpr std::uint8_t frameBinary = 2;
inline constexpr std::uint8_t frameClose = 8;
inline constexpr std::uint8_t framePing = 9;
inline constexpr std::uint8_t framePong = 10;

// An open road: the upgraded connection, plain TCP or TLS. Move-only; closed on destruction.
class road {
 public:
  road();
  // A plain road over a connected socket; pending holds bytes already read from it.
  explicit road(boost::asio::ip::tcp::socket sock, std::string pending = {});
  road(road&&) noexcept;
  road& operator=(road&&) noexcept;
  ~road();

  // Reads some bytes, first those that arrived with the handshake reply.
  [[nodiscard]] boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(
      boost::asio::mutable_buffer buf);
  // Writes all of buf. One write at a time (pipeRoad's send keeps to that).
  [[nodiscard]] boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer buf);
  // Ends the connection; operations in flight fail. A second call does nothing.
  void close() noexcept;

  struct impl;

 private:
  explicit road(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
  friend boost::asio::awaitable<kt::result<road>> dialRoad(kt::context ctx, std::string origin, roadSettings settings);
};

// Opens a road to origin (scheme "://" host [":" port]) + "/ws/road": TLS for "https", at most
// settings.timeout. ctx ending aborts the handshake; once the road is open ctx no longer
// matters. A refusal is errRoadRefused; transport failures are those of lib/httpclient.hpp
// (errTimeout for the time limit or ctx's deadline, errCanceled when ctx was cancelled).
[[nodiscard]] boost::asio::awaitable<kt::result<road>> dialRoad(kt::context ctx, std::string origin,
                                                                roadSettings settings = {});

// Relays the game's connection over a road of its own until either side ends, then closes both.
// One failed dial is retried after roadRetryPause; when that fails too the connection is closed.
[[nodiscard]] boost::asio::awaitable<void> pipeRoad(boost::asio::ip::tcp::socket connection, std::string origin,
                                                    roadSettings settings = {});

// A client frame: FIN, the opcode, the payload masked with a new random key. Fails only when the
// random source does.
[[nodiscard]] kt::result<std::vector<std::uint8_t>> maskedFrame(std::uint8_t opcode,
                                                                std::span<const std::uint8_t> payload);

// A buffered reader over a road.
class roadReader {
 public:
  explicit roadReader(road& r, std::size_t size = roadReadBuffer);
  // Fills out completely, or gives the error (end of stream included) that came first.
  [[nodiscard]] boost::asio::awaitable<boost::system::error_code> readFull(std::span<std::uint8_t> out);

 private:
  road& r_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

struct roadFrame {
  std::uint8_t opcode = 0;
  std::vector<std::uint8_t> payload;
};

// The next server frame. A masked frame or one over bridgeMaxFrame is errBadFrame; a frame cut
// short is the transport's error.
[[nodiscard]] boost::asio::awaitable<kt::result<roadFrame>> readFrame(roadReader& r);

}  // namespace launcher
