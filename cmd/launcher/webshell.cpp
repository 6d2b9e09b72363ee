#include "cmd/launcher/webshell.hpp"

#include "lib/json.hpp"
#include "lib/url.hpp"

namespace launcher {

kt::result<std::string> externalURL(std::string_view raw) {
  auto u = kt::parseURL(raw);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return kt::fail("liên kết không hợp lệ");
  return u->string();
}

bool samePageOrigin(std::string_view source, std::string_view pageURL) {
  auto s = kt::parseURL(source);
  auto p = kt::parseURL(pageURL);
  if (!s || !p || s->scheme.empty() || s->hasUserinfo) return false;
  return s->scheme == p->scheme && kt::equalFoldASCII(s->hostname, p->hostname) && s->port == p->port;
}

std::string onGoScript(const boost::json::object& event) {
  return "window.onGo(" + kt::json::encode(event) + ")";
}

}  // namespace launcher
