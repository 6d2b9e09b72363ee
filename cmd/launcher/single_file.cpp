/*
 * Reads the optional configuration at the end of an executable, working backwards from the last
 * byte: 8 bytes of magic, before them a 4-byte length, before that the JSON.
 */
#include "cmd/launcher/single_file.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>

#include "lib/fileio.hpp"
#include "lib/osenv.hpp"

namespace launcher {

std::optional<launcherConfig> readTrailerConfig(const std::string& path) {
  std::ifstream in(kt::fsPath(path), std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 12) return std::nullopt;

  unsigned char tail[12];
  in.seekg(size - 12);
  if (!in.read(reinterpret_cast<char*>(tail), sizeof tail)) return std::nullopt;
  if (std::memcmp(tail + 4, trailerMagic, 8) != 0) return std::nullopt;
  // Little-endian: the bytes 2C 01 00 00 give 300. The last byte is widened first, because
  // shifting it as an int could reach the sign bit.
  const std::uint32_t n = tail[0] | (tail[1] << 8) | (tail[2] << 16) | (std::uint32_t{tail[3]} << 24);
  if (n == 0 || n > trailerMaxJSON || n > size - 12) return std::nullopt;

  std::string json(n, '\0');
  in.seekg(size - 12 - n);
  if (!in.read(json.data(), n)) return std::nullopt;

  launcherConfig cfg{.Server = "", .AllowHTTP = false, .PlayerSHA256 = ""};
  if (!kt::json::decode(kt::trimSpace(json), cfg) || cfg.Server.empty()) return std::nullopt;
  return cfg;
}

}  // namespace launcher
