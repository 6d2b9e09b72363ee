// URLs as the launcher reads them, with the leniency of a standard URL parser: raw UTF-8 and the
// characters that a URL ought to escape (space, brackets, quotes) are taken as written and escaped
// when the URL is written out again; control characters and malformed percent escapes are refused.
// The scheme is folded to lower case, the host kept as written with its port, IPv6 literals in
// brackets. A host name that is not ASCII also has its ASCII (IDNA) form, which is what is
// resolved and sent. A text without "scheme:" is a reference with no host ("127.0.0.1" alone is
// a path); "mailto:x@y" and "http:host/path" have a scheme and no authority.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace kt {

struct parsedURL {
  std::string scheme;         // lower case; empty for a relative reference
  bool hasAuthority = false;  // "//" after the scheme (or at the start of a reference)
  bool hasUserinfo = false;   // "user@" or "user:pass@" present
  std::string host;           // as written (escapes of UTF-8 decoded), with ":port" when given; IPv6 in brackets
  std::string hostname;       // host without port and without brackets
  std::string port;           // empty when none
  std::string asciiHost;      // host with the name in its ASCII form (the same text for an ASCII name)
  std::string asciiHostname;  // hostname in its ASCII form
  std::string path;           // as written: escapes kept, other bytes raw
  std::string rawQuery;       // without "?", as written
  bool hasQuery = false;      // "?" present (possibly empty)
  bool hasFragment = false;   // "#" present
  std::string fragment;       // without "#", as written

  // The URL in ASCII: scheme ":" ["//" asciiHost] path ["?" rawQuery] ["#" fragment], with every
  // byte that may not stand in its part percent-encoded. User information is not written.
  [[nodiscard]] std::string string() const;
  // path (or "/" when empty) ["?" rawQuery], escaped as in string()
  [[nodiscard]] std::string requestURI() const;
  // scheme "://" host, as written
  [[nodiscard]] std::string origin() const { return scheme + "://" + host; }
};

// Fails with a short text when s is not a URL or relative reference.
[[nodiscard]] result<parsedURL> parseURL(std::string_view s);

// ASCII lower case.
[[nodiscard]] std::string lowerASCII(std::string_view s);
[[nodiscard]] bool equalFoldASCII(std::string_view a, std::string_view b) noexcept;

}  // namespace kt
