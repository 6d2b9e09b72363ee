// A client of a browser's remote debugging protocol over its WebSocket, for the test web view
// runtime's browser mode and for the tests that drive the same browser: commands with their
// replies, events, one reader thread. Only loopback: the browser is always 127.0.0.1:port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "lib/error.hpp"

namespace cdp {

struct event {
  std::string method;
  std::string session;  // empty: the browser's own
  boost::json::object params;
};

struct reply {
  boost::json::object result;
  std::optional<std::string> error;  // the browser's error text, or the connection's end
};

// The largest message read: a screenshot of a large page in base64.
inline constexpr std::size_t maxMessage = 64 * 1024 * 1024;

class connection {
 public:
  using eventHandler = std::function<void(const event&)>;

  // Dials the browser whose debugging port is port (127.0.0.1), reads its endpoint from
  // /json/version and opens the WebSocket; opened runs on the reader thread with the outcome.
  // Events go to onEvent, on the reader thread, in order; onClosed runs once when the connection
  // ends by itself (the browser went away). Each step is bounded by limit.
  static std::shared_ptr<connection> start(std::uint16_t port, eventHandler onEvent,
                                           std::function<void(kt::result<>)> opened,
                                           std::function<void()> onClosed = {},
                                           std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The same, waiting for the outcome.
  static kt::result<std::shared_ptr<connection>> open(std::uint16_t port, eventHandler onEvent,
                                                      std::function<void()> onClosed = {},
                                                      std::chrono::milliseconds limit = std::chrono::seconds(10));

  virtual ~connection() = default;

  // Sends a command (of a session when session is not empty); done, if given, runs on the reader
  // thread with the reply, or with an error when the connection ends first.
  virtual void send(std::string_view method, boost::json::object params, std::string session,
                    std::function<void(reply)> done) = 0;
  // Sends and waits for the reply, at most limit. Never call it on the reader thread.
  kt::result<boost::json::object> call(std::string_view method, boost::json::object params = {},
                                       std::string session = {},
                                       std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Ends the connection and joins the reader thread; pending commands get an error. Never call it
  // on the reader thread. onClosed is not called for it.
  virtual void close() = 0;
  [[nodiscard]] virtual bool open() const = 0;
  [[nodiscard]] virtual bool onReaderThread() const = 0;
};

// The text of a JSON member, or "".
std::string text(const boost::json::object& o, std::string_view key);

// Standard base64, as the protocol carries pictures.
std::vector<unsigned char> fromBase64(std::string_view s);

}  // namespace cdp
