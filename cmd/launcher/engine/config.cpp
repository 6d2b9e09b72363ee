/*
 * Lays launcher.json over the built-in defaults; a missing file is accepted, while other read
 * errors and bad JSON fail under different prefixes.
 */
#include "cmd/launcher/engine/config.hpp"

#include "lib/fileio.hpp"

namespace launcher {

kt::result<launcherConfig> loadConfig(const std::string& path) {
  launcherConfig cfg;
  auto data = kt::readFile(path);
  if (!data) {
    if (is(data.error(), kt::errNotExist)) return cfg;
    return kt::fail(kt::errorf("đọc launcher.json: %w", data.error()));
  }
  std::string_view text = *data;
  // Drops a UTF-8 byte-order mark before decoding, since it isn't part of the JSON value.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (auto r = kt::json::decode(text, cfg); !r) return kt::fail(kt::errorf("launcher.json sai định dạng: %w", r.error()));
  return cfg;
}

}  // namespace launcher
