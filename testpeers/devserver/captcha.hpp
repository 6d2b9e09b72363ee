// CAPTCHA pictures: digits drawn with a small built-in font over noise, as greyscale PNG.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace devserver {

inline constexpr int captchaWidth = 100;
inline constexpr int captchaHeight = 32;
inline constexpr std::size_t captchaDigits = 5;

// A PNG of width x height showing digits (which must be 0 to 9) in its top-left part.
[[nodiscard]] kt::result<std::string> captchaPNG(std::string_view digits, int width, int height);

// png grown to exactly size bytes by a text chunk before its end; still a valid PNG. png is
// returned as it is when it is already that large.
[[nodiscard]] std::string padPNG(std::string png, std::size_t size);

// png with the CRC of its first chunk of the given type made wrong.
[[nodiscard]] std::string breakChunkCRC(std::string png, std::string_view type);

}  // namespace devserver
