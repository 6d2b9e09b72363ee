// The request and reply as the handlers of the development server see them, and small
// helpers shared by the handlers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "lib/formenc.hpp"

namespace devserver {

namespace http = boost::beast::http;

inline constexpr std::size_t maxHeaderBytes = 16 * 1024;
inline constexpr std::size_t maxBodyBytes = 1024 * 1024;

// One received request.
struct incoming {
  const http::request<http::string_body>* msg = nullptr;
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // as sent, e.g. "/playgame.aspx?user=a&key=b"
  std::string path;    // target before "?", not decoded
  std::string query;   // target after "?", not decoded
  kt::formValues params;                        // decoded query
  std::map<std::string, std::string> cookies;   // the first value of each cookie name
  std::string selfOrigin;  // the origin this request reached, for absolute URLs in replies
  bool fromLoopback = false;

  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] const std::string& body() const { return msg->body(); }
  // The body decoded as a form (any content type; the launcher always sends the form type).
  [[nodiscard]] kt::formValues form() const { return kt::parseQuery(body()); }
  [[nodiscard]] std::string cookie(std::string_view name) const;
};

// The first value of key, or the empty text.
[[nodiscard]] std::string first(const kt::formValues& v, std::string_view key);

struct reply {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Set-Cookie, Location and the like
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool stall = false;                  // send the head and part of the body, then nothing more
  bool close = false;                  // close the connection after this reply

  [[nodiscard]] static reply text(std::string body, unsigned status = 200);
  [[nodiscard]] static reply json(const boost::json::value& v, unsigned status = 200);
  [[nodiscard]] static reply error(unsigned status, std::string text) { return reply::text(std::move(text), status); }
};

// scheme, host and port of an origin, to write URLs that differ from it in one part.
struct originParts {
  std::string scheme;  // "http" or "https"
  std::string host;    // as in a URL: an IPv6 literal keeps its brackets
  std::uint16_t port = 0;

  [[nodiscard]] static originParts parse(std::string_view origin);
  [[nodiscard]] std::string text() const;
  // Changes the origin as the mode names (host-case, other-scheme, other-port, other-host);
  // false for any other mode.
  bool alter(std::string_view mode);
};

// ASCII letters of s in the other case.
[[nodiscard]] std::string swapCase(std::string_view s);
[[nodiscard]] std::string sessionCookieHeader(std::string_view id, bool secure);

// n random bytes from the cryptographic source, as lowercase hexadecimal.
[[nodiscard]] std::string randomHex(std::size_t n);
// A uniformly drawn number below bound.
[[nodiscard]] std::uint32_t randomBelow(std::uint32_t bound);
[[nodiscard]] std::string md5Hex(std::string_view data);
[[nodiscard]] std::string sha256Hex(std::string_view data);
[[nodiscard]] bool constantTimeEqual(std::string_view a, std::string_view b);

[[nodiscard]] std::string trimSpace(std::string_view s);
[[nodiscard]] std::string htmlEscape(std::string_view s);
[[nodiscard]] std::optional<long long> parseNumber(std::string_view s);

}  // namespace devserver
