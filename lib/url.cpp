#include "lib/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace kt {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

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

result<parsedURL> parseURL(std::string_view s) {
  auto r = boost::urls::parse_uri_reference(s);
  if (!r) return fail("địa chỉ URL không hợp lệ");
  const boost::urls::url_view& u = *r;
  parsedURL p;
  p.scheme = lowerASCII(u.scheme());
  if (u.has_authority()) {
    p.hasUserinfo = u.has_userinfo();
    p.hostname = std::string(u.encoded_host_address());
    if (u.host_type() == boost::urls::host_type::ipv6 || u.host_type() == boost::urls::host_type::ipvfuture) {
      p.host = "[" + p.hostname + "]";
    } else {
      p.host = p.hostname;
    }
    if (u.has_port()) {
      p.port = std::string(u.port());
      p.host += ":" + p.port;
    }
  }
  p.path = std::string(u.encoded_path());
  // "http://h:80x/" reads as port 80 with the path "x/": the port was not a number.
  if (u.has_authority() && !p.path.empty() && p.path.front() != '/') return fail("địa chỉ URL không hợp lệ");
  p.hasQuery = u.has_query();
  p.rawQuery = std::string(u.encoded_query());
  p.hasFragment = u.has_fragment();
  p.fragment = std::string(u.encoded_fragment());
  return p;
}

std::string parsedURL::string() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!host.empty() || !scheme.empty()) out += "//" + host;
  if (!path.empty() && path.front() != '/' && !host.empty()) out += '/';
  out += path;
  if (hasQuery && !rawQuery.empty()) out += "?" + rawQuery;
  if (hasFragment) out += "#" + fragment;
  return out;
}

std::string parsedURL::requestURI() const {
  std::string out = path.empty() ? "/" : path;
  if (hasQuery && !rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

}  // namespace kt
