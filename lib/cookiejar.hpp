// An in-memory cookie store for HTTP clients, after RFC 6265 with these rules of its revision:
// a Secure cookie is taken only from a secure origin (https, or http to localhost or a loopback
// address) and is sent only to one; an insecure origin cannot overwrite or shadow a Secure cookie;
// the "__Secure-" and "__Host-" name prefixes are enforced; a Set-Cookie value with a control
// character is ignored whole; expiry lies at most 400 days ahead.
//
// There is no public-suffix list: a Domain attribute must name the request host or one of its
// parent domains of at least two labels, so "Domain=org" is refused but "Domain=co.uk" is not.
// The jar holds at most maxCookiesPerDomain cookies per domain and maxCookies in all; beyond
// that the least recently used (set or sent) cookies go first.
#pragma once

#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt::http {

struct cookie {
  std::string name, value;

  friend bool operator==(const cookie&, const cookie&) = default;
};

// A Set-Cookie value longer than this is ignored.
inline constexpr std::size_t maxSetCookieSize = 8192;
inline constexpr std::size_t maxCookiesPerDomain = 180;
inline constexpr std::size_t maxCookies = 3000;

// The parsed date of an Expires attribute (the cookie date format, read leniently), or nullopt.
[[nodiscard]] std::optional<std::chrono::sys_seconds> parseCookieDate(std::string_view s);

// Safe for concurrent use.
class cookieJar {
 public:
  using clock = std::function<std::chrono::sys_seconds()>;

  cookieJar();
  // A jar that reads the current time from now (for tests).
  explicit cookieJar(clock now);

  cookieJar(const cookieJar&) = delete;
  cookieJar& operator=(const cookieJar&) = delete;

  // Stores the cookies of the Set-Cookie header values of a response to the request URL u.
  // Only http and https URLs take cookies; values that break the rules are dropped.
  void setCookies(boost::urls::url_view u, const std::vector<std::string>& setCookieValues);

  // The cookies that apply to a request to u (scheme http or https), in sending order: longer
  // paths first, then the earlier created.
  [[nodiscard]] std::vector<cookie> cookies(boost::urls::url_view u) const;

  // "a=1; b=2" for the Cookie header, empty when none apply.
  [[nodiscard]] std::string cookieHeader(boost::urls::url_view u) const;

 private:
  struct entry {
    std::string name, value, path;
    bool hostOnly = true;
    bool secure = false;
    bool persistent = false;
    std::chrono::sys_seconds expires{};
    std::chrono::sys_seconds creation{};
    std::uint64_t seq = 0;      // creation order, for a stable order at equal creation times
    std::uint64_t lastUse = 0;  // from useCounter_, for eviction
  };
  struct requestHost;
  [[nodiscard]] static std::optional<requestHost> hostOf(boost::urls::url_view u);

  void setCookie(const requestHost& h, std::string_view defaultPath, std::string_view line,
                 std::chrono::sys_seconds now);
  void evict(const std::string& domain, std::chrono::sys_seconds now);
  void dropExpired(std::vector<entry>& v, std::chrono::sys_seconds now) const;
  [[nodiscard]] bool shadowsSecure(const std::string& domain, const entry& e,
                                   std::chrono::sys_seconds now) const;

  clock now_;
  mutable std::mutex mu_;
  // Cookies by their domain (the host of a host-only cookie). Sending updates lastUse and drops
  // expired entries, hence mutable.
  mutable std::map<std::string, std::vector<entry>, std::less<>> entries_;
  mutable std::size_t count_ = 0;
  mutable std::uint64_t useCounter_ = 0;
  std::uint64_t nextSeq_ = 0;
};

}  // namespace kt::http
