// Text conversion between the program's UTF-8 and the UTF-16 of the wide-character Win32 calls.
#pragma once

#include <string>
#include <string_view>

namespace kt {

// UTF-16 of s with every NUL removed (invalid UTF-8 becomes U+FFFD); never fails.
[[nodiscard]] std::u16string utf16(std::string_view s);

// UTF-8 of UTF-16 text; unpaired surrogates become U+FFFD.
[[nodiscard]] std::string utf8(std::u16string_view s);

#ifdef _WIN32
// A NUL-terminated UTF-16 buffer for the wide-character Win32 calls (`.c_str()`).
[[nodiscard]] inline std::wstring wide(std::string_view s) {
  const std::u16string u = utf16(s);
  return std::wstring(u.begin(), u.end());
}
[[nodiscard]] inline std::string narrow(std::wstring_view s) {
  return utf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}
#endif

}  // namespace kt
