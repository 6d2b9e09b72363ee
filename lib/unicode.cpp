/*
 * Walks UTF-8 text one code point at a time to fold, compare, count, repair or trim it. The loops
 * share decode, which moves the caller's index forward by at least one byte even on malformed
 * input, so they always end. Callers that need the raw bytes save the index before the call. The
 * print and fold lookups are binary searches over constant tables from an included file.
 */
#include "lib/unicode.hpp"

#include <algorithm>
#include <cstdint>

namespace kt::unicode {
namespace {

struct codeRange {
  char32_t lo, hi;
};
struct codeMap {
  char32_t from, to;
};

#include "lib/unicode_tables.inc"

}  // namespace

// i must be below s.size(); the first byte is read unchecked.
char32_t decode(std::string_view s, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need;
  char32_t c, min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return invalid;
  }
  // The sequence takes need + 1 bytes. For E1 BA at index 0, need is 2 and 2 bytes remain, so it
  // is truncated.
  if (s.size() - i <= need) {
    ++i;
    return invalid;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return invalid;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // E0 80 80 decodes to 0, below its minimum 0x800; ED A0 80 gives the surrogate 0xD800; F4 90 80
  // 80 gives 0x110000, past the last code point.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return invalid;
  }
  i += need + 1;
  return c;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isPrint(char32_t c) noexcept {
  if (c == U' ') return true;
  const auto* end = std::end(printRanges);
  // Finds the first range starting after c, so the range before it is the one that can hold c.
  // This relies on ranges sorted by lo without overlap.
  const auto* it = std::upper_bound(std::begin(printRanges), end, c,
                                    [](char32_t v, const codeRange& r) { return v < r.lo; });
  return it != std::begin(printRanges) && c <= (it - 1)->hi;
}

char32_t fold(char32_t c) noexcept {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const auto* end = std::end(simpleFolds);
  const auto* it = std::lower_bound(std::begin(simpleFolds), end, c,
                                    [](const codeMap& m, char32_t v) { return m.from < v; });
  return (it != end && it->from == c) ? it->to : c;
}

bool equalFold(std::string_view a, std::string_view b) noexcept {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // The two indices drift apart when equal letters differ in length, as the three-byte Kelvin
    // sign and k do.
    const std::size_t i0 = i, j0 = j;
    const char32_t x = decode(a, i), y = decode(b, j);
    if (x == invalid || y == invalid) {
      // When both are invalid, the raw bytes decide, since decode gives the same value for every
      // bad byte.
      if (x != y || a[i0] != b[j0]) return false;
      continue;
    }
    if (x != y && fold(x) != fold(y)) return false;
  }
  // Fails when one string is a prefix of the other.
  return i == a.size() && j == b.size();
}

std::string foldString(std::string_view s) {
  std::string out;
  // Only a first guess: a folded letter may take a different number of bytes.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t i0 = i;
    const char32_t c = decode(s, i);
    if (c == invalid)
      out += s[i0];
    else
      append(out, fold(c));
  }
  return out;
}

std::size_t runeCount(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) decode(s, i);
  return n;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t i0 = i;
    const char32_t c = decode(s, i);
    if (c == invalid)
      append(out, replacement);
    else
      out.append(s.substr(i0, i - i0));
  }
  return out;
}

bool isSpace(char32_t c) noexcept {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace kt::unicode

namespace kt {

std::string_view trimSpace(std::string_view s) noexcept {
  // first == s.size() means nothing worth keeping was seen. For "  ok\r\n", first becomes 2 and
  // last 4, giving the two bytes of "ok".
  std::size_t first = s.size(), last = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t c = unicode::decode(s, i);
    // Invalid bytes count as text, so they are never trimmed away.
    if (c == unicode::invalid || !unicode::isSpace(c)) {
      if (first == s.size()) first = at;
      last = i;
    }
  }
  return first == s.size() ? std::string_view() : s.substr(first, last - first);
}

}  // namespace kt
