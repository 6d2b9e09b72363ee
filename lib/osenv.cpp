#include "lib/osenv.hpp"

#include <cstdlib>
#include <system_error>

#include "lib/wide.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kt {

namespace {

// The library's own conversions between UTF-8 and a wide path throw on invalid input (a file
// name with a lone surrogate, say); these never do.
template <class C>
std::filesystem::path pathOf(std::string_view utf8) {
  if constexpr (sizeof(C) == 2) {
    const std::u16string w = kt::utf16(utf8);
    return std::filesystem::path(std::basic_string<C>(w.begin(), w.end()));
  } else {
    return std::filesystem::path(std::basic_string<C>(utf8.begin(), utf8.end()));
  }
}

template <class C>
std::string textOf(const std::basic_string<C>& n) {
  if constexpr (sizeof(C) == 2) {
    return kt::utf8(std::u16string(n.begin(), n.end()));
  } else {
    return std::string(n.begin(), n.end());
  }
}

}  // namespace

std::filesystem::path fsPath(std::string_view utf8) { return pathOf<std::filesystem::path::value_type>(utf8); }

std::string pathText(const std::filesystem::path& p) { return textOf(p.native()); }

std::string joinPath(std::string_view dir, std::string_view name) {
  return pathText(fsPath(dir) / fsPath(name));
}

#ifndef _WIN32

result<std::string> executablePath() {
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(errorf("không xác định được đường dẫn chương trình: %s", ec.message()));
  return pathText(p);
}

std::string getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

std::string tempDir() {
  std::string d = getenv("TMPDIR");
  return d.empty() ? std::string("/tmp") : d;
}

result<std::string> userCacheDir() {
  if (std::string d = getenv("XDG_CACHE_HOME"); !d.empty()) {
    if (fsPath(d).is_absolute()) return d;
    return fail("đường dẫn trong $XDG_CACHE_HOME không tuyệt đối");
  }
  const std::string home = getenv("HOME");
  if (home.empty()) return fail("không xác định được thư mục cache: $XDG_CACHE_HOME và $HOME đều trống");
  return joinPath(home, ".cache");
}

#endif

}  // namespace kt
