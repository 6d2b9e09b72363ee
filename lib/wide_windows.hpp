// The wide-character strings of the Win32 calls, for Windows-only code.
#pragma once

#include <string>
#include <string_view>

#include "lib/wide.hpp"

namespace kt {

// A NUL-terminated UTF-16 buffer for the wide-character Win32 calls (`.c_str()`).
[[nodiscard]] inline std::wstring wide(std::string_view s) {
  const std::u16string u = utf16(s);
  return std::wstring(u.begin(), u.end());
}
[[nodiscard]] inline std::string narrow(std::wstring_view s) {
  return utf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

}  // namespace kt
