// The launcher's three settings and launcher.json beside the executable.
#pragma once

#include <string>

#include "lib/error.hpp"
#include "lib/json.hpp"

namespace launcher {

struct launcherConfig {
  std::string Server = "http://127.0.0.1";  // game server origin
  bool AllowHTTP = false;                   // plain HTTP allowed for a non-loopback server
  std::string PlayerSHA256;                 // expected SHA-256 of the projector, hexadecimal
};

// The defaults with the members of launcher.json at path laid over them; a missing file gives
// the defaults.
[[nodiscard]] kt::result<launcherConfig> loadConfig(const std::string& path);

}  // namespace launcher

template <>
struct kt::json::describe<launcher::launcherConfig> {
  static constexpr auto fields = std::tuple{
      kt::json::field("server", &launcher::launcherConfig::Server),
      kt::json::field("allow_http", &launcher::launcherConfig::AllowHTTP),
      kt::json::field("player_sha256", &launcher::launcherConfig::PlayerSHA256, kt::json::omitEmpty)};
};
