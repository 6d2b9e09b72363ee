#include "cmd/launcher/web/webshell.hpp"

#include "lib/url.hpp"

namespace launcher {

kt::result<std::string> externalURL(std::string_view raw) {
  auto u = kt::parseURL(raw);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return kt::fail("liên kết không hợp lệ");
  return u->string();
}

}  // namespace launcher
