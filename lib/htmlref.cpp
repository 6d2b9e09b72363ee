#include "lib/htmlref.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "lib/unicode.hpp"

namespace kt::html {
namespace {

struct namedRef {
  std::string_view name;   // as written after "&", with its ";" when it has one
  std::string_view value;  // UTF-8
};

#include "lib/htmlref_table.inc"

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAlnum(char c) { return isDigit(c) || isAlpha(c); }
constexpr int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The longest name of the table that s starts with. The table is sorted, so the names that
// share the first k bytes of s form one range, which shrinks as k grows.
const namedRef* longestName(std::string_view s) {
  const namedRef* lo = std::begin(namedRefs);
  const namedRef* hi = std::end(namedRefs);
  const namedRef* best = nullptr;
  for (std::size_t k = 0; k < s.size() && lo != hi; ++k) {
    // Every name in [lo, hi) has s[0..k) as prefix; the one equal to it (if any) comes first
    // and was recorded as a match in the round before.
    if (lo->name.size() == k) ++lo;
    const char c = s[k];
    lo = std::lower_bound(lo, hi, c, [k](const namedRef& r, char ch) { return r.name[k] < ch; });
    hi = std::upper_bound(lo, hi, c, [k](char ch, const namedRef& r) { return ch < r.name[k]; });
    if (lo != hi && lo->name.size() == k + 1) best = lo;
  }
  return best;
}

// Code points 0x80-0x9F named by a numeric reference stand for the windows-1252 characters;
// 0 where the code point is kept.
constexpr char32_t c1Replacements[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

constexpr std::uint32_t beyondUnicode = 0x110000;

// Decodes the numeric reference whose "&#" starts s; returns the bytes it took, 0 when s holds
// no digits after "&#" or "&#x" (then nothing is a reference).
std::size_t numeric(std::string_view s, std::string& out) {
  std::size_t i = 2;
  const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
  if (hex) ++i;
  const std::size_t digitsAt = i;
  std::uint32_t code = 0;
  for (; i < s.size(); ++i) {
    const int d = hex ? hexValue(s[i]) : (isDigit(s[i]) ? s[i] - '0' : -1);
    if (d < 0) break;
    // Saturate: any longer number is out of range all the same.
    code = std::min<std::uint32_t>(code * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), beyondUnicode);
  }
  if (i == digitsAt) return 0;
  if (i < s.size() && s[i] == ';') ++i;  // the ";" may be missing

  char32_t c = code;
  if (code == 0 || code >= beyondUnicode || (code >= 0xD800 && code <= 0xDFFF)) {
    c = unicode::replacement;
  } else if (code >= 0x80 && code <= 0x9F && c1Replacements[code - 0x80] != 0) {
    c = c1Replacements[code - 0x80];
  }
  unicode::append(out, c);
  return i;
}

std::string decode(std::string_view s, bool inAttribute) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    const std::string_view rest = s.substr(amp);
    std::size_t used = 0;
    if (rest.size() > 1 && rest[1] == '#') {
      used = numeric(rest, out);
    } else if (rest.size() > 1 && isAlnum(rest[1])) {
      if (const namedRef* r = longestName(rest.substr(1))) {
        const std::size_t end = 1 + r->name.size();
        const bool bare = r->name.back() != ';';
        const bool keep = inAttribute && bare && end < rest.size() && (rest[end] == '=' || isAlnum(rest[end]));
        if (!keep) {
          out.append(r->value);
          used = end;
        }
      }
    }
    if (used == 0) {
      out.push_back('&');
      used = 1;
    }
    i = amp + used;
  }
  return out;
}

}  // namespace

std::string decodeAttribute(std::string_view s) { return decode(s, true); }
std::string decodeText(std::string_view s) { return decode(s, false); }

}  // namespace kt::html
