// UTF-8 decoding and the few Unicode properties the launcher needs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kt::unicode {

inline constexpr char32_t invalid = 0xFFFFFFFF;  // returned for a byte that starts no valid sequence
inline constexpr char32_t replacement = 0xFFFD;

// Decodes the code point at s[i] and advances i past it. An invalid or truncated sequence,
// an overlong form or a surrogate yields `invalid` and advances i by one byte.
char32_t decode(std::string_view s, std::size_t& i) noexcept;

// Appends the UTF-8 form of c (which must be a valid scalar value).
void append(std::string& out, char32_t c);

// Letters, marks, numbers, punctuation, symbols and U+0020.
bool isPrint(char32_t c) noexcept;

// The simple case folding of c (c itself when it has none).
char32_t fold(char32_t c) noexcept;

// Equal under simple case folding; invalid bytes compare as themselves.
bool equalFold(std::string_view a, std::string_view b) noexcept;

// s with every code point folded; invalid bytes are kept as they are.
std::string foldString(std::string_view s);

// Number of code points, an invalid byte counting as one.
std::size_t runeCount(std::string_view s) noexcept;

// s with every invalid byte replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

// Unicode White_Space: ASCII blanks, NEL, the no-break spaces and the Z separators.
bool isSpace(char32_t c) noexcept;

}  // namespace kt::unicode

namespace kt {

// s without leading and trailing white space (Unicode White_Space).
[[nodiscard]] std::string_view trimSpace(std::string_view s) noexcept;

}  // namespace kt
