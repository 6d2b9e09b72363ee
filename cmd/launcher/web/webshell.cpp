#include "cmd/launcher/web/webshell.hpp"

#include "lib/url.hpp"

namespace launcher {

kt::result<std::string> externalURL(std::string_view raw) {
  auto u = kt::parseURL(raw);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return kt::fail("liên kết không hợp lệ");
  return u->string();
}

bool opensInBrowser(std::string_view uri, bool userInitiated) {
  return userInitiated && externalURL(uri).has_value();
}

bool isBrowserShortcut(keyPress k) noexcept {
  // Virtual-key codes, spelled out: this module includes no system header.
  constexpr unsigned f3 = 0x72, f5 = 0x74, add = 0x6B, subtract = 0x6D, numpad0 = 0x60, oemPlus = 0xBB,
                     oemMinus = 0xBD;
  if (k.alt) return false;
  if (k.key == f5 || k.key == f3) return true;
  if (!k.ctrl) return false;
  switch (k.key) {
    case oemPlus: case oemMinus: case add: case subtract: case numpad0: case '0':  // zoom
    case 'R':                                                                      // reload
    case 'P':                                                                      // print
    case 'F': case 'G':                                                            // find
      return true;
    default:
      return false;
  }
}

}  // namespace launcher
