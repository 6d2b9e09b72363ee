// PNG pictures: reading the size from the header alone, decoding to 8-bit RGBA with every chunk's
// CRC checked, and encoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/error.hpp"

namespace kt {

struct image {
  std::uint32_t width = 0, height = 0;
  std::vector<unsigned char> rgba;  // width * height * 4 bytes, rows top-down, straight alpha
};

struct imageSize {
  std::uint32_t width = 0, height = 0;
};

// The picture's size read from its signature and IHDR chunk only.
[[nodiscard]] result<imageSize> pngSize(std::span<const unsigned char> data);

// The whole picture as RGBA. A picture larger than maxWidth × maxHeight is refused before decoding.
[[nodiscard]] result<image> decodePNG(std::span<const unsigned char> data, std::uint32_t maxWidth = 8192,
                                      std::uint32_t maxHeight = 8192);

// The picture as an 8-bit RGBA PNG file.
[[nodiscard]] result<std::string> encodePNG(const image& img);

}  // namespace kt
