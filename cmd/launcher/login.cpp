#include "cmd/launcher/login.hpp"

namespace launcher {

// With allowHTTP off, http to LOCALHOST passes, http to a LAN host gets the allow_http hint, and
// https with a path such as /game is refused as no origin.
kt::result<kt::parsedURL> launcherServer(std::string_view server, bool allowHTTP) {
  const char* notOrigin = "địa chỉ máy chủ phải là gốc HTTP hoặc HTTPS";
  auto u = kt::parseURL(server);
  if (!u || u->hostname.empty()) return kt::fail(notOrigin);
  if ((u->scheme != "http" && u->scheme != "https") || u->hasUserinfo || !u->rawQuery.empty() || u->hasFragment ||
      (!u->path.empty() && u->path != "/"))
    return kt::fail(notOrigin);
  // Goes by the host text alone, without a lookup: another name that resolves to the loopback
  // still needs allowHTTP.
  if (u->scheme == "http" && !allowHTTP && u->hostname != "127.0.0.1" && u->hostname != "::1" &&
      !kt::equalFoldASCII(u->hostname, "localhost"))
    return kt::fail("hãy dùng HTTPS hoặc bật allow_http trong launcher.json khi chơi qua LAN/VPN tin cậy");
  return u;
}

}  // namespace launcher
