/*
 * Cuts a URL up from the outside in: the fragment at the first "#", the scheme, the query at the
 * first "?", then authority and path, so that a delimiter is looked for only where it still
 * counts. parseURL fills one parsedURL and hands the text after "//" to parseAuthority, which
 * checks the host as an IPv6 literal or through regName and hostToASCII. Path, query and fragment
 * are stored as written; string and requestURI escape them on the way out through one shared
 * routine.
 */
#include "lib/url.hpp"

#include <boost/url/ipv6_address.hpp>

#include "lib/idna.hpp"

namespace kt {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Folds A to Z alone, so bytes of UTF-8 sequences must match exactly: "Á" and "á" differ.
bool equalFoldASCII(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

namespace {

const char* const errURL = "địa chỉ URL không hợp lệ";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Setting bit 0x20 folds the letter's case: 'F' (0x46) becomes 'f' (0x66).
bool isHex(char c) { return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// Needs a character that isHex has accepted; 'B' gives 0x62 - 0x61 + 10 = 11.
int hexValue(char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every "%" starts an escape of two hexadecimal digits.
bool validEscapes(std::string_view s) {
  // An escape cut short at the end is refused: in "%4" i + 2 is 2, which is the size.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) return false;
  return true;
}

// The scheme's length when s begins with one ("http:"), else 0.
std::size_t schemeLength(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return i;
    // The first character outside the scheme's set ends the search, so "a/b:c" has no scheme
    // although a colon follows.
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// A registered name as a standard parser takes it: unreserved characters, sub-delimiters and
// UTF-8, raw or escaped. An escape of an ASCII byte ("host%2Fevil") would turn into a different
// name once decoded, so it is refused. The result is the decoded name.
std::optional<std::string> regName(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // A first digit below 8 means a byte below 0x80: "%41" is refused, while "%C3" passes and
      // gives 12 * 16 + 3 = 0xC3.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]) || hexValue(s[i + 1]) < 8) return std::nullopt;
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (isUnreserved(c) || isSubDelim(c) || static_cast<unsigned char>(c) >= 0x80) {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// True for an empty text, so "h:" is taken with an empty port and keeps its colon in host.
bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

bool parseAuthority(std::string_view a, parsedURL& p) {
  p.hasAuthority = true;
  // The last "@" ends the user information, so "a@b@h" has the host "h". Its text is checked and
  // then dropped; hasUserinfo is the one trace left.
  if (const auto at = a.rfind('@'); at != std::string_view::npos) {
    p.hasUserinfo = true;
    const std::string_view info = a.substr(0, at);
    for (char c : info)
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%' && c != '@') return false;
    if (!validEscapes(info)) return false;
    a.remove_prefix(at + 1);
  }
  std::string_view portPart;
  bool hasPort = false;
  if (a.starts_with('[')) {
    // In "[::1]:8080" close is 4, the literal is "::1" and the rest ":8080". After the bracket
    // nothing but a port may follow.
    const auto close = a.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = a.substr(1, close - 1);
    if (!boost::urls::parse_ipv6_address(literal)) return false;
    p.hostname = std::string(literal);
    p.asciiHostname = p.hostname;
    p.host = "[" + p.hostname + "]";
    p.asciiHost = p.host;
    const std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      hasPort = true;
      portPart = rest.substr(1);
    }
  } else {
    std::string_view name = a;
    // A name with a further colon, as in "a:b:80", leaves "a:b" here, which regName refuses.
    if (const auto colon = a.rfind(':'); colon != std::string_view::npos) {
      hasPort = true;
      portPart = a.substr(colon + 1);
      name = a.substr(0, colon);
    }
    auto decoded = regName(name);
    if (!decoded) return false;
    // Works on the decoded name, and has to run before that is moved into hostname.
    auto ascii = hostToASCII(*decoded);
    if (!ascii) return false;
    p.hostname = std::move(*decoded);
    p.asciiHostname = std::move(*ascii);
    p.host = p.hostname;
    p.asciiHost = p.asciiHostname;
  }
  if (hasPort) {
    if (!allDigits(portPart)) return false;
    p.port = std::string(portPart);
    p.host += ":" + p.port;
    p.asciiHost += ":" + p.port;
  }
  return true;
}

// s with every byte outside keep (and outside valid escapes) percent-encoded.
template <class Keep>
std::string escaped(std::string_view s, Keep keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The "%" of a valid escape is copied and its digits pass keep by themselves, so "%2F" is not
    // escaped twice; a stray "%" becomes "%25".
    if ((c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) || (c < 0x80 && keep(s[i]))) {
      out += s[i];
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool pathChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/'; }
// Serves query and fragment. A raw "?" in a path would begin the query, so pathChar leaves it out.
bool queryChar(char c) { return pathChar(c) || c == '?'; }

std::string escapedPath(std::string_view p) { return escaped(p, pathChar); }
std::string escapedQuery(std::string_view q) { return escaped(q, queryChar); }

}  // namespace

result<parsedURL> parseURL(std::string_view s) {
  // Without the cast, UTF-8 bytes would be negative where char is signed and would be refused as
  // control characters.
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail(errURL);
  parsedURL p;
  if (const auto hash = s.find('#'); hash != std::string_view::npos) {
    p.hasFragment = true;
    p.fragment = std::string(s.substr(hash + 1));
    if (!validEscapes(p.fragment)) return fail(errURL);
    s = s.substr(0, hash);
  }
  if (s.starts_with(':')) return fail(errURL);
  if (const auto n = schemeLength(s); n > 0) {
    p.scheme = lowerASCII(s.substr(0, n));
    s.remove_prefix(n + 1);
  }
  if (const auto q = s.find('?'); q != std::string_view::npos) {
    p.hasQuery = true;
    p.rawQuery = std::string(s.substr(q + 1));
    if (!validEscapes(p.rawQuery)) return fail(errURL);
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    // Without a slash the whole rest is the authority and the path stays empty; otherwise the path
    // keeps its leading slash.
    const auto slash = s.find('/');
    if (!parseAuthority(s.substr(0, slash), p)) return fail(errURL);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  } else if (p.scheme.empty()) {
    // "a:b/c" without a scheme would read as one.
    if (s.substr(0, s.find('/')).find(':') != std::string_view::npos) return fail(errURL);
  }
  if (!validEscapes(s)) return fail(errURL);
  p.path = std::string(s);
  return p;
}

std::string parsedURL::string() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  // Written directly after the scheme, a path "//x" would be read back as a host; "a:/.//x" keeps
  // it a path.
  if (hasAuthority) out += "//" + asciiHost;
  else if (path.starts_with("//")) out += "/.";  // the path's first segment is no host
  out += escapedPath(path);
  // A lone "?" is dropped, while a lone "#" is kept.
  if (hasQuery && !rawQuery.empty()) out += "?" + escapedQuery(rawQuery);
  if (hasFragment) out += "#" + escapedQuery(fragment);
  return out;
}

std::string parsedURL::requestURI() const {
  std::string out = path.empty() ? "/" : escapedPath(path);
  if (hasQuery && !rawQuery.empty()) out += "?" + escapedQuery(rawQuery);
  return out;
}

}  // namespace kt
