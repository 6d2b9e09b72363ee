// The native windows' artwork: embedded PNG pictures turned into opaque 32-bit top-down bitmaps
// that one StretchDIBits call puts on screen, and the three faces of each window-chrome button.
// All translucency is resolved here, once; painting is a plain copy. Pure: any thread may call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/embed.hpp"
#include "lib/error.hpp"
#include "lib/geometry.hpp"
#include "lib/png.hpp"

// The embedded pictures of cmd/launcher/skin, by file name ("login-close.png").
const kt::embed::bundle& skinArtwork();

namespace launcher {

// Laid out as BITMAPINFOHEADER; always written as a 32-bit top-down bitmap with no colour table.
struct bitmapHeader {
  std::uint32_t size = 40;
  std::int32_t width = 0;
  std::int32_t height = 0;  // minus the pixel height: top row first
  std::uint16_t planes = 1;
  std::uint16_t bitCount = 32;
  std::uint32_t compression = 0;
  std::uint32_t sizeImage = 0;
  std::int32_t xPixelsPerMeter = 0, yPixelsPerMeter = 0;
  std::uint32_t colorsUsed = 0, colorsImportant = 0;
};
static_assert(sizeof(bitmapHeader) == 40);

// Pixel (x, y) is bytes (y * width + x) * 4: blue, green, red, 0.
struct skinBitmap {
  bitmapHeader header;
  std::vector<unsigned char> pixels;

  [[nodiscard]] std::int32_t width() const noexcept { return header.width; }
  [[nodiscard]] std::int32_t height() const noexcept { return -header.height; }
  [[nodiscard]] bool empty() const noexcept { return pixels.empty(); }
};

// Normal, hover and pressed faces of one chrome button, all of one size.
struct chromeButton {
  skinBitmap normal, hover, pressed;
};

struct rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

inline constexpr rgba chromeBrown{131, 64, 0, 255};
inline constexpr rgba chromeBrownHover{176, 88, 0, 255};
inline constexpr rgba chromeBrownDeep{61, 34, 22, 255};
inline constexpr rgba chromeCream{254, 237, 162, 255};
inline constexpr rgba chromeWhite{255, 255, 255, 255};
// The grounds of the play window's icon buttons; the normal one is the play bar's colour too.
inline constexpr rgba iconGround{81, 33, 1, 255};
inline constexpr rgba iconGroundHover{112, 58, 20, 255};

// The Win32 colour value 0x00BBGGRR; alpha is ignored.
[[nodiscard]] constexpr std::uint32_t colorRef(rgba c) noexcept {
  return std::uint32_t{c.r} | std::uint32_t{c.g} << 8 | std::uint32_t{c.b} << 16;
}

// The classic window's skin: the background and where the play button sits on it.
inline constexpr std::int32_t skinWidth = 900, skinHeight = 569;
inline constexpr std::int32_t buttonX = 601, buttonY = 374, buttonWidth = 160, buttonHeight = 44;

// Command ids of the chrome buttons (a window's buttons are numbered from chromeMenu).
enum chromeCommand : int { chromeMenu = 101, chromeMinimize = 102, chromeMaximize = 103, chromeClose = 104 };

// A pixel as four 16-bit numbers, the colour premultiplied by alpha.
struct pixel16 {
  std::uint32_t r = 0, g = 0, b = 0, a = 0;
};

// Pixel (x, y) of img premultiplied: c16 = c * 257 * a / 255, a16 = a * 257. Outside the
// picture: all zero.
[[nodiscard]] pixel16 premultiplied(const kt::image& img, std::int64_t x, std::int64_t y) noexcept;

// The area of img as an opaque bitmap: each colour channel is its premultiplied value >> 8, so
// translucent pixels come out darkened; parts of the area outside img are black.
[[nodiscard]] skinBitmap makeSkinBitmap(const kt::image& img, kt::windowRect area);

struct loadedSkin {
  skinBitmap background;               // skinWidth x skinHeight
  std::array<skinBitmap, 2> buttons;   // the play button, normal and pressed, on its crop
};

// The play button's two faces from the background and the two-state sprite: each half of the
// sprite scaled to buttonWidth x buttonHeight by nearest neighbour and laid source-over on the
// background's crop under the button.
[[nodiscard]] loadedSkin composeSkin(const kt::image& base, const kt::image& sprite);

// The classic window's background and play button from the embedded pictures.
[[nodiscard]] kt::result<loadedSkin> loadSkin();
// Only the background of the embedded artwork, as loadSkin gives it.
[[nodiscard]] kt::result<skinBitmap> loadSkinBackground();

// A 28 x 30 icon button: the picture centred and laid source-over on the faces' grounds.
[[nodiscard]] chromeButton iconButton(const kt::image& icon);
// The same from the embedded "skin/" + name + ".png".
[[nodiscard]] kt::result<chromeButton> loadIconButton(std::string_view name);

// A width x 30 glyph button: only the picture's alpha is used, as a mask between each face's
// ground and foreground; centred when width is 34, else 8 pixels from the left.
[[nodiscard]] chromeButton glyphButton(const kt::image& glyph, std::int32_t width);
// The same from the embedded "skin/" + path + ".png".
[[nodiscard]] kt::result<chromeButton> loadChromeButton(std::string_view path, std::int32_t width);

// The embedded "skin/" + name + ".png" decoded.
[[nodiscard]] kt::result<kt::image> loadSkinPicture(std::string_view name);

// The picture drawn over opaque white, so that its transparent parts come out white.
[[nodiscard]] kt::image onWhite(const kt::image& picture);

}  // namespace launcher
