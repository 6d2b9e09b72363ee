/*
 * Turns embedded PNG artwork into ready-to-draw bitmaps: the classic window's background and
 * button states, and the faces of the chrome buttons. The load functions find and decode a
 * picture, then hand it to a pure composing function that works on kt::image alone, so a missing
 * or undecodable picture comes back as an error before composing starts. Pixels pass through
 * premultiplied, which widens them to 16 bits a channel, are blended onto an opaque ground, and
 * end in makeSkinBitmap, which reorders them for Windows. Nothing here keeps state between calls.
 */
#include "cmd/launcher/game/skin.hpp"

#include <string>

namespace launcher {
namespace {

// The embedded pictures of the classic window.
constexpr std::string_view loginArtwork = "login-background";
constexpr std::string_view buttonArtwork = "login-button";

// Icon faces are built at exactly this size, the same 28 by 30 the play window gives its buttons,
// so no scaling is involved.
constexpr std::int32_t iconCanvasWidth = 28;
constexpr std::int32_t chromeHeight = 30;

// An opaque canvas of one colour.
kt::image canvas(std::int32_t width, std::int32_t height, rgba ground) {
  kt::image img;
  // A negative size becomes an empty image instead of wrapping to a huge unsigned one.
  img.width = static_cast<std::uint32_t>(std::max(width, 0));
  img.height = static_cast<std::uint32_t>(std::max(height, 0));
  img.rgba.resize(std::size_t{img.width} * img.height * 4);
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
    img.rgba[i] = ground.r;
    img.rgba[i + 1] = ground.g;
    img.rgba[i + 2] = ground.b;
    img.rgba[i + 3] = 255;
  }
  return img;
}

skinBitmap wholeBitmap(const kt::image& img) {
  return makeSkinBitmap(img, {0, 0, static_cast<std::int32_t>(img.width), static_cast<std::int32_t>(img.height)});
}

// Source-over of a premultiplied channel onto an opaque one, in 16 bits and back to 8.
constexpr std::uint8_t over(std::uint32_t c16, std::uint32_t a16, std::uint32_t ground) {
  // The largest product, 255 * 257 * 65535, still fits in 32 bits. As c16 never exceeds a16, the
  // sum stays within 65535. With a16 = 0 a ground of 200 gives 51400 >> 8 = 200, unchanged.
  return static_cast<std::uint8_t>((c16 + (ground * 257u * (65535u - a16)) / 65535u) >> 8);
}

skinBitmap iconFace(const kt::image& icon, rgba ground) {
  kt::image face = canvas(iconCanvasWidth, chromeHeight, ground);
  // Centres the icon: one 16 wide starts at 6. A larger icon gets a negative start and is cropped
  // on both sides.
  const std::int32_t x0 = (iconCanvasWidth - static_cast<std::int32_t>(icon.width)) / 2;
  const std::int32_t y0 = (chromeHeight - static_cast<std::int32_t>(icon.height)) / 2;
  for (std::int32_t y = 0; y < chromeHeight; ++y)
    for (std::int32_t x = 0; x < iconCanvasWidth; ++x) {
      // Positions outside the icon read as transparent, so the ground shows there without a bounds
      // check in this loop.
      const pixel16 p = premultiplied(icon, x - x0, y - y0);
      unsigned char* out = &face.rgba[(std::size_t(y) * iconCanvasWidth + x) * 4];
      out[0] = over(p.r, p.a, ground.r);
      out[1] = over(p.g, p.a, ground.g);
      out[2] = over(p.b, p.a, ground.b);
    }
  return wholeBitmap(face);
}

// Uses the glyph's alpha only, as a stencil: its own colours are ignored and front is painted
// through it.
skinBitmap glyphFace(const kt::image& glyph, std::int32_t width, rgba ground, rgba front) {
  kt::image face = canvas(width, chromeHeight, ground);
  // Only a button exactly 34 wide has its glyph centred; at any other width the glyph starts 8
  // pixels from the left.
  const std::int32_t x0 = width == 34 ? (34 - static_cast<std::int32_t>(glyph.width)) / 2 : 8;
  const std::int32_t y0 = (chromeHeight - static_cast<std::int32_t>(glyph.height)) / 2;
  const auto mix = [](std::uint32_t f, std::uint32_t g, std::uint32_t a16) {
    return static_cast<unsigned char>((f * a16 + g * (65535u - a16)) / 65535u);
  };
  for (std::int32_t y = 0; y < chromeHeight; ++y)
    for (std::int32_t x = 0; x < width; ++x) {
      const std::uint32_t a16 = premultiplied(glyph, x - x0, y - y0).a;
      unsigned char* out = &face.rgba[(std::size_t(y) * width + x) * 4];
      out[0] = mix(front.r, ground.r, a16);
      out[1] = mix(front.g, ground.g, a16);
      out[2] = mix(front.b, ground.b, a16);
    }
  return wholeBitmap(face);
}

}  // namespace

// Scales each channel by 257, so 255 becomes 65535, then by alpha: 200 at alpha 128 gives 25800,
// with alpha 32896. The 64-bit coordinates let callers pass offsets that are negative or past the
// edge.
pixel16 premultiplied(const kt::image& img, std::int64_t x, std::int64_t y) noexcept {
  if (x < 0 || y < 0 || x >= std::int64_t{img.width} || y >= std::int64_t{img.height}) return {};
  const std::size_t at = (static_cast<std::size_t>(y) * img.width + static_cast<std::size_t>(x)) * 4;
  // A pixel buffer shorter than the stated dimensions reads as transparent instead of past its
  // end.
  if (at + 4 > img.rgba.size()) return {};
  const std::uint32_t a = img.rgba[at + 3];
  const auto pre = [a](std::uint32_t c) { return c * 257u * a / 255u; };
  return {pre(img.rgba[at]), pre(img.rgba[at + 1]), pre(img.rgba[at + 2]), a * 257u};
}

// Copies an area of the picture without blending onto a ground, so translucent pixels come out
// darkened towards black and parts of the area outside the picture are black.
skinBitmap makeSkinBitmap(const kt::image& img, kt::windowRect area) {
  const std::int32_t width = std::max(area.right - area.left, 0);
  const std::int32_t height = std::max(area.bottom - area.top, 0);
  skinBitmap b;
  b.header.width = width;
  // A negative height marks the bitmap as top-down in Windows, matching the row order written
  // below.
  b.header.height = -height;
  b.pixels.assign(std::size_t(width) * std::size_t(height) * 4, 0);
  for (std::int32_t y = 0; y < height; ++y)
    for (std::int32_t x = 0; x < width; ++x) {
      const pixel16 p = premultiplied(img, std::int64_t{area.left} + x, std::int64_t{area.top} + y);
      unsigned char* out = &b.pixels[(std::size_t(y) * width + x) * 4];
      // Windows expects blue first. The fourth byte stays 0, and at four bytes a pixel the rows
      // need no padding.
      out[0] = static_cast<unsigned char>(p.b >> 8);
      out[1] = static_cast<unsigned char>(p.g >> 8);
      out[2] = static_cast<unsigned char>(p.r >> 8);
    }
  return b;
}

loadedSkin composeSkin(const kt::image& base, const kt::image& sprite) {
  loadedSkin skin;
  skin.background = wholeBitmap(base);
  // The sprite holds both states side by side. At 201 wide each half is 100: state 0 reads from
  // column 0, state 1 from column 100, and the odd last column is unused.
  const std::uint32_t spriteWidth = sprite.width / 2;
  const std::uint32_t spriteHeight = sprite.height;
  for (std::uint32_t state = 0; state < 2; ++state) {
    // Each state starts from the background under the button, so the result is opaque and can be
    // drawn without blending.
    skinBitmap button = makeSkinBitmap(base, {buttonX, buttonY, buttonX + buttonWidth, buttonY + buttonHeight});
    for (std::uint32_t y = 0; y < std::uint32_t{buttonHeight}; ++y)
      for (std::uint32_t x = 0; x < std::uint32_t{buttonWidth}; ++x) {
        // Nearest-pixel scaling; multiplying before dividing keeps the fraction, and the column
        // stays inside its own half.
        const pixel16 s = premultiplied(sprite, x * spriteWidth / buttonWidth + state * spriteWidth,
                                        y * spriteHeight / buttonHeight);
        unsigned char* p = &button.pixels[(std::size_t(y) * buttonWidth + x) * 4];
        // The button's pixels are already in blue, green, red order, so the sprite's channels are
        // matched to that.
        p[0] = over(s.b, s.a, p[0]);
        p[1] = over(s.g, s.a, p[1]);
        p[2] = over(s.r, s.a, p[2]);
      }
    skin.buttons[state] = std::move(button);
  }
  return skin;
}

kt::result<kt::image> loadSkinPicture(std::string_view name) {
  const std::string file = std::string(name) + ".png";
  const auto data = skinArtwork().find(file);
  if (!data) return kt::fail(kt::errorf("thiếu ảnh giao diện %q trong chương trình", "skin/" + file));
  return kt::decodePNG(*data);
}

kt::result<loadedSkin> loadSkin() {
  auto base = loadSkinPicture(loginArtwork);
  if (!base) return kt::fail(base.error());
  auto sprite = loadSkinPicture(buttonArtwork);
  if (!sprite) return kt::fail(sprite.error());
  return composeSkin(*base, *sprite);
}

kt::result<skinBitmap> loadSkinBackground() {
  auto base = loadSkinPicture(loginArtwork);
  if (!base) return kt::fail(base.error());
  return wholeBitmap(*base);
}

chromeButton iconButton(const kt::image& icon) {
  // The faces are filled by position: normal, hover, then the one on the deep brown. Only the
  // ground differs between them.
  return {iconFace(icon, iconGround), iconFace(icon, iconGroundHover), iconFace(icon, chromeBrownDeep)};
}

kt::result<chromeButton> loadIconButton(std::string_view name) {
  auto icon = loadSkinPicture(name);
  if (!icon) return kt::fail(icon.error());
  return iconButton(*icon);
}

chromeButton glyphButton(const kt::image& glyph, std::int32_t width) {
  width = std::max(width, 0);
  // Hover changes the glyph's colour as well as the ground.
  return {glyphFace(glyph, width, chromeBrown, chromeCream), glyphFace(glyph, width, chromeBrownHover, chromeWhite),
          glyphFace(glyph, width, chromeBrownDeep, chromeCream)};
}

kt::result<chromeButton> loadChromeButton(std::string_view path, std::int32_t width) {
  auto glyph = loadSkinPicture(path);
  if (!glyph) return kt::fail(glyph.error());
  return glyphButton(*glyph, width);
}

kt::image onWhite(const kt::image& picture) {
  kt::image out{picture.width, picture.height, std::vector<unsigned char>(picture.rgba.size())};
  // The bound leaves out an incomplete last pixel, whose bytes stay 0 in the result.
  for (std::size_t i = 0; i + 3 < picture.rgba.size(); i += 4) {
    // Source-over of the premultiplied picture (16 bits a channel) onto opaque white.
    const std::uint32_t a = picture.rgba[i + 3];
    const std::uint32_t a16 = a * 257;
    for (std::size_t c = 0; c < 3; ++c) {
      // Black at alpha 128 adds nothing here, and white's share is 32639, which gives 127 after
      // the shift.
      const std::uint32_t c16 = picture.rgba[i + c] * 257u * a / 255u;
      out.rgba[i + c] = static_cast<unsigned char>((c16 + 255u * 257u * (65535u - a16) / 65535u) >> 8);
    }
    out.rgba[i + 3] = 255;
  }
  return out;
}

}  // namespace launcher
