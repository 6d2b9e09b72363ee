// Text conversion between the program's UTF-8 and the UTF-16 of the wide-character Win32 calls.
#pragma once

#include <string>
#include <string_view>

namespace kt {

// UTF-16 of s with every NUL removed (invalid UTF-8 becomes U+FFFD); never fails.
[[nodiscard]] std::u16string utf16(std::string_view s);

// UTF-8 of UTF-16 text; unpaired surrogates become U+FFFD.
[[nodiscard]] std::string utf8(std::u16string_view s);

}  // namespace kt
