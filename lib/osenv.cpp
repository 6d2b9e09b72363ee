#include "lib/osenv.hpp"

#include <system_error>

#include "lib/wide.hpp"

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

}  // namespace kt
