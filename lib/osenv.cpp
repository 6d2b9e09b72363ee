#include "lib/osenv.hpp"

#include <system_error>

namespace kt {

std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string pathText(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string joinPath(std::string_view dir, std::string_view name) {
  return pathText(fsPath(dir) / fsPath(name));
}

}  // namespace kt
