/*
 * Stores the cookies of Set-Cookie values by domain and picks the ones that go with a request.
 * hostOf turns a URL into a canonical host; setCookie parses one line, checks it against that
 * host, then replaces, adds or deletes an entry, and evict keeps the numbers in bounds. cookies()
 * looks up the host and its parent domains, and cookieHeader joins what it finds. Reading also
 * drops expired entries and marks the sent ones as used, so even the const methods change state
 * under mu_. count_ must equal the entries of all lists together.
 */
#include "lib/cookiejar.hpp"

#include <algorithm>
#include <array>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/scheme.hpp>

#include "lib/idna.hpp"

namespace kt::http {

using std::chrono::sys_seconds;

namespace {

// 34,560,000 seconds; both Max-Age and Expires are cut down to this.
constexpr std::chrono::seconds maxLifetime = std::chrono::days(400);

bool isWSP(char c) { return c == ' ' || c == '\t'; }

std::string_view trimWSP(std::string_view s) {
  while (!s.empty() && isWSP(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWSP(s.back())) s.remove_suffix(1);
  return s;
}

// Written out instead of std::tolower, which depends on the locale and is undefined for negative
// char values.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerASCII(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = lowerASCII(c);
  return r;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

bool hasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Control characters other than HTAB must never reach a request header.
bool hasCTL(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// s ends in "." + suffix.
bool hasDotSuffix(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() && s.ends_with(suffix) && s[s.size() - suffix.size() - 1] == '.';
}

bool pathMatch(std::string_view cookiePath, std::string_view requestPath) {
  // "/a" covers "/a", "/a/" and "/a/b" but not "/ab". Once equality is ruled out, a request path
  // starting with the cookie's is longer, so the index below stays in range.
  if (requestPath == cookiePath) return true;
  return requestPath.starts_with(cookiePath) &&
         (cookiePath.ends_with('/') || requestPath[cookiePath.size()] == '/');
}

std::string_view requestPath(boost::urls::url_view u) {
  std::string_view p = u.encoded_path();
  return p.empty() ? std::string_view("/") : p;
}

std::string_view defaultPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/";
  // Cuts at the last slash: "/a/b" and "/a/" give "/a", while "/a" gives "/". The result is a view
  // into the argument or a literal.
  std::size_t i = path.rfind('/');
  return i == 0 ? std::string_view("/") : path.substr(0, i);
}

// The date-token grammar of the cookie date format.
bool isDateDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}

// Reads 1..maxDigits digits at s[i] into v; they must not be followed by another digit.
bool readDigits(std::string_view s, std::size_t& i, std::size_t minDigits, std::size_t maxDigits, int& v) {
  std::size_t start = i;
  v = 0;
  while (i < s.size() && isDigit(s[i]) && i - start < maxDigits) v = v * 10 + (s[i++] - '0');
  // On failure i and v have already moved, so a caller that tries the same token again must reset
  // i first.
  if (i - start < minDigits) return false;
  // Other text may follow: "12th" reads as 12, but "123" with at most 2 digits fails at the 3.
  return i == s.size() || !isDigit(s[i]);
}

bool matchTime(std::string_view t, int& h, int& m, int& s) {
  std::size_t i = 0;
  auto field = [&](int& v) { return readDigits(t, i, 1, 2, v); };
  auto colon = [&] { return i < t.size() && t[i++] == ':'; };
  // Single digits pass, as in "8:05:3", and so does text after the seconds. A failure halfway
  // leaves some of h, m and s written, so callers use them only on success.
  return field(h) && colon() && field(m) && colon() && field(s);
}

int matchMonth(std::string_view t) {
  static constexpr std::array<std::string_view, 12> names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                             "jul", "aug", "sep", "oct", "nov", "dec"};
  // Compares the first three letters in any case, so "Jun" and "june" both give 6; 0 means no
  // month.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (hasPrefixFoldASCII(t, names[i])) return static_cast<int>(i) + 1;
  return 0;
}

// The fields of one Set-Cookie value as read, before the request's URL is applied.
struct parsedCookie {
  // Views into the line that was parsed, so a parsedCookie must not outlive it.
  std::string_view name, value;
  std::optional<std::string_view> domain;  // the last non-empty Domain attribute
  std::optional<std::string_view> path;    // the last Path attribute; empty means the default path
  std::optional<std::chrono::seconds> maxAge;
  std::optional<sys_seconds> expires;
  bool secure = false;
};

// Max-Age: an optional "-" and digits; the value saturates at the longest lifetime kept.
std::optional<std::chrono::seconds> parseMaxAge(std::string_view v) {
  bool negative = !v.empty() && v.front() == '-';
  std::string_view digits = negative ? v.substr(1) : v;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return std::nullopt;
  // Any negative number becomes 0, which setCookie treats as already expired: "-5" deletes the
  // cookie.
  if (negative) return std::chrono::seconds(0);
  std::int64_t n = 0;
  for (char c : digits) {
    n = n * 10 + (c - '0');
    // Leaving the loop here also keeps n from overflowing, however many digits follow: before each
    // step it is at most 34,560,000.
    if (n > maxLifetime.count()) return maxLifetime;
  }
  return std::chrono::seconds(n);
}

std::optional<parsedCookie> parseSetCookie(std::string_view line) {
  parsedCookie c;
  std::size_t semi = line.find(';');
  std::string_view pair = line.substr(0, semi);
  std::size_t eq = pair.find('=');
  // A line without "=" is dropped, not read as a value without a name.
  if (eq == std::string_view::npos) return std::nullopt;
  c.name = trimWSP(pair.substr(0, eq));
  c.value = trimWSP(pair.substr(eq + 1));
  if (c.name.empty()) return std::nullopt;

  if (semi == std::string_view::npos) return c;
  std::string_view rest = line.substr(semi + 1);
  // A later attribute overrides an earlier one of the same name, except that an unreadable Expires
  // or Max-Age and an empty Domain leave the earlier one: "Max-Age=5; Max-Age=x" keeps 5.
  for (;;) {
    std::size_t next = rest.find(';');
    std::string_view av = rest.substr(0, next);
    std::size_t aeq = av.find('=');
    std::string_view name = trimWSP(av.substr(0, aeq));
    std::string_view value = aeq == std::string_view::npos ? std::string_view() : trimWSP(av.substr(aeq + 1));
    if (equalFoldASCII(name, "expires")) {
      if (auto t = parseCookieDate(value)) c.expires = *t;
    } else if (equalFoldASCII(name, "max-age")) {
      if (auto d = parseMaxAge(value)) c.maxAge = *d;
    } else if (equalFoldASCII(name, "domain")) {
      if (!value.empty()) c.domain = value;
    } else if (equalFoldASCII(name, "path")) {
      // An unusable path still replaces an earlier Path attribute and leads to the default path.
      c.path = value.empty() || value.front() != '/' ? std::string_view() : value;
    } else if (equalFoldASCII(name, "secure")) {
      c.secure = true;
    }
    // HttpOnly and SameSite only restrict scripts and cross-site pages, which this client has none of.
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return c;
}

bool isLocalhost(std::string_view host) { return host == "localhost" || host.ends_with(".localhost"); }

}  // namespace

// Each token goes to the first field, in the order time, day, month, year, that is still open and
// fits; others are ignored. "Wed, 09 Jun 2021 10:18:14 GMT" skips "Wed", takes 9, 6 and 2021, then
// the time, and skips "GMT". The colon is no delimiter, so the time stays one token.
std::optional<sys_seconds> parseCookieDate(std::string_view s) {
  bool foundTime = false, foundDay = false, foundMonth = false, foundYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isDateDelimiter(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !isDateDelimiter(static_cast<unsigned char>(s[i]))) ++i;
    std::string_view token = s.substr(start, i - start);
    if (token.empty()) break;
    std::size_t pos = 0;
    int h, m, sec, v;
    if (!foundTime && matchTime(token, h, m, sec)) {
      foundTime = true;
      hour = h, minute = m, second = sec;
    } else if (!foundDay && readDigits(token, pos, 1, 2, v)) {
      foundDay = true;
      day = v;
    } else if (!foundMonth && (v = matchMonth(token)) != 0) {
      foundMonth = true;
      month = v;
    } else if (!foundYear && (pos = 0, readDigits(token, pos, 2, 4, v))) {
      foundYear = true;
      year = v;
    }
  }
  // Short years: 94 becomes 1994 and 21 becomes 2021. Other values stay, and those below 1601 are
  // refused below.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (!foundTime || !foundDay || !foundMonth || !foundYear) return std::nullopt;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // The range test above lets 31 pass in every month; this refuses dates such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  return sys_seconds(std::chrono::sys_days(ymd)) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

struct cookieJar::requestHost {
  std::string host;  // lower case; an IP address in its canonical text, without brackets
  bool ip = false;
  bool secureOrigin = false;  // https, or http to localhost or a loopback address
};

// The canonical host of an http or https URL, or nullopt for any other URL.
std::optional<cookieJar::requestHost> cookieJar::hostOf(boost::urls::url_view u) {
  requestHost h;
  auto scheme = u.scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return std::nullopt;
  bool https = scheme == boost::urls::scheme::https;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      // Addresses are rewritten from their parsed value, so that different spellings of one IPv6
      // address share one key in entries_.
      h.host = u.host_ipv4_address().to_string();
      h.ip = true;
      h.secureOrigin = https || u.host_ipv4_address().is_loopback();
      break;
    case boost::urls::host_type::ipv6:
      h.host = u.host_ipv6_address().to_string();
      h.ip = true;
      h.secureOrigin = https || u.host_ipv6_address().is_loopback();
      break;
    case boost::urls::host_type::name: {
      // A name and its ASCII form are one host.
      auto ascii = kt::hostToASCII(u.host_name());
      if (!ascii) return std::nullopt;
      h.host = lowerASCII(*ascii);
      if (h.host.empty()) return std::nullopt;
      h.secureOrigin = https || isLocalhost(h.host);
      break;
    }
    // A URL with no host or one in another form has no cookies at all.
    default:
      return std::nullopt;
  }
  return h;
}

namespace {

// The canonical text of an IP address written as a Domain attribute ("[...]" allowed for IPv6).
std::optional<std::string> canonicalIP(std::string_view s) {
  // "[::1]" and "0:0:0:0:0:0:0:1" both come out as the text hostOf would give, so the two can be
  // compared as strings.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    auto a = boost::urls::parse_ipv6_address(s.substr(1, s.size() - 2));
    return a ? std::optional<std::string>(a->to_string()) : std::nullopt;
  }
  if (auto a = boost::urls::parse_ipv4_address(s)) return a->to_string();
  if (auto a = boost::urls::parse_ipv6_address(s)) return a->to_string();
  return std::nullopt;
}

}  // namespace

cookieJar::cookieJar()
    : cookieJar([] { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }) {}

cookieJar::cookieJar(clock now) : now_(std::move(now)) {}

void cookieJar::setCookies(boost::urls::url_view u, const std::vector<std::string>& setCookieValues) {
  auto h = hostOf(u);
  if (!h || setCookieValues.empty()) return;
  std::string_view defPath = defaultPath(u.encoded_path());
  // Read once for the whole response, so its cookies share one creation time; seq keeps their
  // order.
  sys_seconds now = now_();
  std::lock_guard lock(mu_);
  for (const std::string& line : setCookieValues) setCookie(*h, defPath, line, now);
}

void cookieJar::setCookie(const requestHost& h, std::string_view defPath, std::string_view line,
                          sys_seconds now) {
  // Tested on the whole line before any of it is stored, so no name or value in the jar can break
  // the Cookie header.
  if (line.size() > maxSetCookieSize || hasCTL(line)) return;
  auto c = parseSetCookie(line);
  if (!c) return;

  // The domain the cookie is kept under, and whether it is sent to that host only.
  std::string domain = h.host;
  bool hostOnly = true;
  if (c->domain) {
    if (h.ip) {
      // An address has no subdomains, so Domain may only repeat it, and the cookie stays
      // host-only.
      auto ip = canonicalIP(*c->domain);
      if (!ip || *ip != h.host) return;
    } else {
      std::string_view d = *c->domain;
      // ".example.com" means the same as "example.com". The parser drops empty values, so there is
      // a first character to look at.
      if (d.front() == '.') d.remove_prefix(1);
      auto ascii = kt::hostToASCII(d);
      if (!ascii) return;
      std::string ld = lowerASCII(*ascii);
      if (ld == h.host) {
        // A single-label name can only be a host-only cookie: without a list of public suffixes,
        // every top-level label counts as one.
        hostOnly = ld.find('.') == std::string::npos;
      } else if (!ld.empty()) {
        if (ld.find('.') == std::string::npos || !hasDotSuffix(h.host, ld) || canonicalIP(ld)) return;
        domain = std::move(ld);
        hostOnly = false;
      }
    }
  }

  entry e;
  e.name = c->name;
  e.value = c->value;
  e.path = c->path && !c->path->empty() ? *c->path : defPath;
  e.hostOnly = hostOnly;
  e.secure = c->secure;

  if (e.secure && !h.secureOrigin) return;
  if (hasPrefixFoldASCII(e.name, "__Secure-") && !e.secure) return;
  // The prefix promises a cookie that belongs to one host and covers all its paths, so a line that
  // says otherwise is dropped. The prefix is recognized in any case.
  if (hasPrefixFoldASCII(e.name, "__Host-") && (!e.secure || !e.hostOnly || e.path != "/")) return;
  // Comes before the expiry handling, so that an insecure origin cannot delete a Secure cookie
  // with an expired one either.
  if (!h.secureOrigin && shadowsSecure(domain, e, now)) return;

  bool expired = false;
  // Max-Age wins over Expires whatever their order in the line. With neither, persistent stays
  // false and the entry does not expire by time.
  if (c->maxAge) {
    expired = *c->maxAge <= std::chrono::seconds(0);
    e.expires = now + *c->maxAge;
    e.persistent = true;
  } else if (c->expires) {
    expired = *c->expires <= now;
    e.expires = std::min(*c->expires, now + maxLifetime);
    e.persistent = true;
  }

  auto it = entries_.find(domain);
  if (it != entries_.end()) {
    auto& v = it->second;
    // The same name, domain and path: host-only or not, the new cookie replaces the old one.
    auto old = std::find_if(v.begin(), v.end(), [&](const entry& o) { return o.name == e.name && o.path == e.path; });
    if (old != v.end()) {
      // An expired cookie is how a server deletes one; with nothing stored to match, it is simply
      // not kept.
      if (expired) {
        v.erase(old);
        --count_;
        // No empty list may stay in entries_: evict takes the least element of each list and
        // dereferences it.
        if (v.empty()) entries_.erase(it);
        return;
      }
      // An update keeps the cookie's age, so its place in the header does not change.
      e.creation = old->creation;
      e.seq = old->seq;
      e.lastUse = ++useCounter_;
      *old = std::move(e);
      return;
    }
  }
  if (expired) return;
  e.creation = now;
  e.seq = nextSeq_++;
  // The newest entry has the highest use number, so evict picks it after all the others.
  e.lastUse = ++useCounter_;
  entries_[domain].push_back(std::move(e));
  ++count_;
  evict(domain, now);
}

// An insecure origin may not set a cookie that would overwrite or be sent in place of a Secure cookie
// of the same name: one whose domain domain-matches the new cookie's or the other way round, and
// whose path covers the new cookie's path.
bool cookieJar::shadowsSecure(const std::string& domain, const entry& e, sys_seconds now) const {
  auto related = [&](std::string_view d) {
    return d == domain || hasDotSuffix(d, domain) || hasDotSuffix(domain, d);
  };
  for (const auto& [d, v] : entries_) {
    if (!related(d)) continue;
    for (const entry& o : v)
      if (o.secure && o.name == e.name && (!o.persistent || o.expires > now) && pathMatch(o.path, e.path))
        return true;
  }
  return false;
}

void cookieJar::dropExpired(std::vector<entry>& v, sys_seconds now) const {
  // Lowers count_ by the number erased but leaves an emptied list in place; the caller has to
  // remove it from entries_.
  count_ -= std::erase_if(v, [&](const entry& e) { return e.persistent && e.expires <= now; });
}

void cookieJar::evict(const std::string& domain, sys_seconds now) {
  auto byUse = [](const entry& a, const entry& b) { return a.lastUse < b.lastUse; };
  auto& v = entries_[domain];
  // Expired entries go first, and only if that is not enough the least recently used live ones.
  if (v.size() > maxCookiesPerDomain) {
    dropExpired(v, now);
    while (v.size() > maxCookiesPerDomain) {
      v.erase(std::min_element(v.begin(), v.end(), byUse));
      --count_;
    }
  }
  if (count_ <= maxCookies) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    dropExpired(it->second, now);
    it = it->second.empty() ? entries_.erase(it) : std::next(it);
  }
  while (count_ > maxCookies) {
    auto oldestDomain = entries_.end();
    std::vector<entry>::iterator oldest;
    // Finds the least recently used entry over all domains by comparing each list's own. The full
    // scan is rarely repeated, since setCookie calls evict after every single addition.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      auto m = std::min_element(it->second.begin(), it->second.end(), byUse);
      if (oldestDomain == entries_.end() || m->lastUse < oldest->lastUse) oldestDomain = it, oldest = m;
    }
    oldestDomain->second.erase(oldest);
    --count_;
    if (oldestDomain->second.empty()) entries_.erase(oldestDomain);
  }
}

std::vector<cookie> cookieJar::cookies(boost::urls::url_view u) const {
  auto h = hostOf(u);
  if (!h) return {};
  std::string_view path = requestPath(u);
  sys_seconds now = now_();

  std::lock_guard lock(mu_);
  // The pointers stay good until the end: a list is cleaned before its entries are taken, each
  // lookup uses a shorter name, so none is visited twice, and the lock keeps others from adding.
  std::vector<entry*> selected;
  auto collect = [&](std::string_view domain, bool exactHost) {
    auto it = entries_.find(domain);
    if (it == entries_.end()) return;
    dropExpired(it->second, now);
    if (it->second.empty()) {
      entries_.erase(it);
      return;
    }
    for (entry& e : it->second)
      if ((exactHost || !e.hostOnly) && pathMatch(e.path, path) && (!e.secure || h->secureOrigin))
        selected.push_back(&e);
  };
  collect(h->host, true);
  if (!h->ip) {
    std::string_view parent = h->host;
    // For a.b.example.com this visits b.example.com, example.com and com, taking only the entries
    // that are not host-only.
    for (std::size_t dot; (dot = parent.find('.')) != std::string_view::npos;) {
      parent.remove_prefix(dot + 1);
      if (!parent.empty()) collect(parent, false);
    }
  }

  // Longer paths go first, then older cookies. Creation has whole seconds only, so seq decides
  // between cookies of the same second.
  std::sort(selected.begin(), selected.end(), [](const entry* a, const entry* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    if (a->creation != b->creation) return a->creation < b->creation;
    return a->seq < b->seq;
  });
  std::vector<cookie> out;
  out.reserve(selected.size());
  for (entry* e : selected) {
    // A counter and not a time, so that uses within one second still have an order for evict.
    e->lastUse = ++useCounter_;
    out.push_back({e->name, e->value});
  }
  return out;
}

std::string cookieJar::cookieHeader(boost::urls::url_view u) const {
  std::string s;
  for (const cookie& c : cookies(u)) {
    // Two cookies give "a=1; b=2"; with none the result is empty.
    if (!s.empty()) s += "; ";
    s += c.name;
    s += '=';
    s += c.value;
  }
  return s;
}

}  // namespace kt::http
