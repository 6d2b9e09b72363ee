/*
 * Finds the program through procfs and the standard folders through environment variables, where
 * an empty variable counts as unset.
 */
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "lib/osenv.hpp"

namespace kt {

result<std::string> executablePath() {
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(errorf("không xác định được đường dẫn chương trình: %s", ec.message()));
  return pathText(p);
}

std::string getenv(std::string_view name) {
  // A string_view need not end in a null character, so the name is copied into a string first.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

std::string tempDir() {
  std::string d = getenv("TMPDIR");
  return d.empty() ? std::string("/tmp") : d;
}

result<std::string> userCacheDir() {
  if (std::string d = getenv("XDG_CACHE_HOME"); !d.empty()) {
    // A relative path is an error and does not fall back to $HOME.
    if (fsPath(d).is_absolute()) return d;
    return fail("đường dẫn trong $XDG_CACHE_HOME không tuyệt đối");
  }
  const std::string home = getenv("HOME");
  if (home.empty()) return fail("không xác định được thư mục cache: $XDG_CACHE_HOME và $HOME đều trống");
  return joinPath(home, ".cache");
}

}  // namespace kt
