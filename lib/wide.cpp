/*
 * Converts between UTF-8 and UTF-16 one code point at a time, putting a replacement character
 * where the input is malformed instead of failing.
 */
#include "lib/wide.hpp"

#include "lib/unicode.hpp"

namespace kt {

std::u16string utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // decode moves i past what it read; the loop has no step of its own.
    char32_t c = unicode::decode(s, i);
    if (c == 0) continue;
    if (c == unicode::invalid) c = unicode::replacement;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give 0xD83D and the lower ten, 0x200,
      // give 0xDE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // The bounds test comes before s[i + 1] is read, so a high surrogate at the end falls through
    // to the replacement.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = unicode::replacement;
    }
    unicode::append(out, c);
  }
  return out;
}

}  // namespace kt
