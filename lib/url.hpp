// URLs as the launcher reads them: the scheme folded to lower case, the host kept as written with
// its port, IPv6 literals in brackets, the query kept raw. A text without "scheme:" is a
// reference with no host ("127.0.0.1" alone is a path).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace kt {

struct parsedURL {
  std::string scheme;        // lower case; empty for a relative reference
  bool hasUserinfo = false;  // "user@" or "user:pass@" present
  std::string host;          // as written, with ":port" when given; IPv6 in brackets
  std::string hostname;      // host without port and without brackets
  std::string port;          // empty when none
  std::string path;          // as written (escaped form)
  std::string rawQuery;      // without "?"
  bool hasQuery = false;     // "?" present (possibly empty)
  bool hasFragment = false;  // "#" present
  std::string fragment;      // without "#", as written

  // scheme "://" host path ["?" rawQuery] ["#" fragment]
  [[nodiscard]] std::string string() const;
  // path (or "/" when empty) ["?" rawQuery]
  [[nodiscard]] std::string requestURI() const;
  // scheme "://" host
  [[nodiscard]] std::string origin() const { return scheme + "://" + host; }
};

// Fails with a short text when s is not a URL or relative reference.
[[nodiscard]] result<parsedURL> parseURL(std::string_view s);

// ASCII lower case.
[[nodiscard]] std::string lowerASCII(std::string_view s);
[[nodiscard]] bool equalFoldASCII(std::string_view a, std::string_view b) noexcept;

}  // namespace kt
