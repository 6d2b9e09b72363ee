// Bytes as lowercase hexadecimal text, two digits a byte.
#pragma once

#include <span>
#include <string>

namespace kt {

[[nodiscard]] inline std::string hexLower(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace kt
