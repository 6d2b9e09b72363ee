// Byte helpers for tests: a repeatable pattern of any length, and conversions between byte
// vectors and strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kt::testing {

// n bytes of every value, differing with seed, so that a dropped or repeated piece shows.
inline std::string pattern(std::size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xff);
  return s;
}

inline std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string textOf(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

}  // namespace kt::testing
