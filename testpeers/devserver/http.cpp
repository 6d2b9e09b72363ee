/*
 * Turns request text into values and values into reply text: headers, cookies, numbers, origins,
 * HTML and hexadecimal. A missing or malformed value mostly comes back as empty text or nullopt,
 * while a failure in OpenSSL's random or digest calls aborts the process. An origin is parsed into
 * its parts, altered in one of them and written out again with text(). Nothing here keeps state
 * between calls.
 */
#include "testpeers/devserver/http.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>

#include "testpeers/devserver/state.hpp"
#include <cstdlib>

namespace devserver {

std::string incoming::header(std::string_view name) const {
  // Beast compares field names without regard to case. An absent header and an empty one both give
  // the empty text.
  auto it = msg->find(boost::beast::string_view(name.data(), name.size()));
  return it == msg->end() ? std::string() : std::string(it->value());
}

std::string incoming::cookie(std::string_view name) const {
  auto it = cookies.find(std::string(name));
  return it == cookies.end() ? std::string() : it->second;
}

std::string first(const kt::formValues& v, std::string_view key) {
  auto it = v.find(key);
  return it == v.end() || it->second.empty() ? std::string() : it->second.front();
}

reply reply::text(std::string body, unsigned status) {
  reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

reply reply::json(const boost::json::value& v, unsigned status) {
  reply r;
  r.status = status;
  r.contentType = "application/json; charset=utf-8";
  r.body = boost::json::serialize(v);
  return r;
}

originParts originParts::parse(std::string_view origin) {
  originParts p;
  auto sep = origin.find("://");
  p.scheme = std::string(origin.substr(0, sep));
  std::string_view rest = sep == std::string_view::npos ? std::string_view() : origin.substr(sep + 3);
  auto colon = rest.rfind(':');
  if (colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
    p.host = std::string(rest.substr(0, colon));
    p.port = static_cast<std::uint16_t>(parseNumber(rest.substr(colon + 1)).value_or(0));
  } else {
    p.host = std::string(rest);
    p.port = p.scheme == "https" ? 443 : 80;
  }
  return p;
}

std::string originParts::text() const { return scheme + "://" + host + ":" + std::to_string(port); }

bool originParts::alter(std::string_view mode) {
  if (mode == "host-case") {
    for (char& c : host)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  } else if (mode == "other-scheme") {
    scheme = scheme == "https" ? "http" : "https";
  } else if (mode == "other-port") {
    port = port == 65535 ? 65534 : static_cast<std::uint16_t>(port + 1);
  } else if (mode == "other-host") {
    host = host == "127.0.0.2" ? "127.0.0.3" : "127.0.0.2";
  } else {
    return false;
  }
  return true;
}

std::string swapCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string sessionCookieHeader(std::string_view id, bool secure) {
  return std::string(sessionCookie) + "=" + std::string(id) + "; Path=/; HttpOnly; SameSite=Lax" +
         (secure ? "; Secure" : "");
}

std::string randomHex(std::size_t n) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) std::abort();
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  // The unsigned type keeps both indexes within 0 to 15; 0xaf gives "af".
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::uint32_t randomBelow(std::uint32_t bound) {
  // Rejection sampling keeps the draw uniform.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    std::uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
    // limit is a multiple of bound, so each remainder is equally likely: for bound 10 it is
    // 4294967290, and the top 6 values are drawn again. bound must not be 0.
    if (v < limit) return v % bound;
  }
}

namespace {
std::string digestHex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) std::abort();
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}
}  // namespace

std::string md5Hex(std::string_view data) { return digestHex(EVP_md5(), data); }
std::string sha256Hex(std::string_view data) { return digestHex(EVP_sha256(), data); }

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string trimSpace(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

// A single pass, so the "&" of an added entity is not escaped again. Text that is already escaped
// does change: "&lt;" becomes "&amp;lt;".
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<long long> parseNumber(std::string_view s) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be the number: "12x", " 12", "+12", an empty text and a value beyond
  // long long all give nullopt. "-5" gives -5.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace devserver
