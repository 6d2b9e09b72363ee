/*
 * Pins the pixel arithmetic of the skin code with small pictures built in memory, then checks the
 * embedded artwork and the loaders that use it. The synthetic tests build a kt::image, mark a few
 * pixels, run one conversion and compare single pixels in blue, green, red order together with the
 * whole header. Expected numbers are written out with their truncation, so a change of rounding by
 * one step fails. The tests share no mutable state and may run in any order.
 */
#include "cmd/launcher/game/skin.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "webArt.hpp"

namespace launcher {
namespace {

// The members follow the byte order of a skinBitmap, so expected values are listed blue first.
// They are ints, and the stream operator lets a failed comparison print readable numbers.
struct bgr {
  int b, g, r;
  friend bool operator==(const bgr&, const bgr&) = default;
  friend std::ostream& operator<<(std::ostream& o, const bgr& c) {
    return o << "(r " << c.r << ", g " << c.g << ", b " << c.b << ")";
  }
};

// Blue, green, red of pixel (x, y); the fourth byte must be 0.
bgr at(const skinBitmap& b, int x, int y) {
  // The cast makes the index arithmetic 64-bit on a 64-bit build. Reads go through vector::at, so
  // a coordinate past the last byte throws and fails the test instead of reading foreign memory.
  const std::size_t i = (std::size_t(y) * b.width() + x) * 4;
  EXPECT_EQ(b.pixels.at(i + 3), 0) << "at " << x << "," << y;
  return {b.pixels.at(i), b.pixels.at(i + 1), b.pixels.at(i + 2)};
}

// Reorders a colour into the form at() returns; alpha is dropped because the bitmap's fourth byte
// is 0.
bgr col(rgba c) { return {c.b, c.g, c.r}; }

// The default fill is fully transparent, unlike a default rgba, whose alpha is 255. Tests rely on
// this: a pixel they never set lets the ground show through.
kt::image picture(std::uint32_t w, std::uint32_t h, rgba fill = {0, 0, 0, 0}) {
  kt::image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
    img.rgba[i] = fill.r;
    img.rgba[i + 1] = fill.g;
    img.rgba[i + 2] = fill.b;
    img.rgba[i + 3] = fill.a;
  }
  return img;
}

void set(kt::image& img, std::uint32_t x, std::uint32_t y, rgba c) {
  // The index is not checked, so x and y must lie inside the picture.
  unsigned char* p = &img.rgba[(std::size_t(y) * img.width + x) * 4];
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

void expectHeader(const skinBitmap& b, int w, int h) {
  EXPECT_EQ(b.header.size, 40u);
  EXPECT_EQ(b.header.width, w);
  // The stored height is negative because the rows run top first; a 30-row face holds -30 here.
  EXPECT_EQ(b.header.height, -h);
  EXPECT_EQ(b.header.planes, 1);
  EXPECT_EQ(b.header.bitCount, 32);
  EXPECT_EQ(b.header.compression, 0u);
  EXPECT_EQ(b.header.sizeImage, 0u);
  EXPECT_EQ(b.header.xPixelsPerMeter | b.header.yPixelsPerMeter, 0);
  EXPECT_EQ(b.header.colorsUsed | b.header.colorsImportant, 0u);
  // Rows have no padding: a 32-bit pixel already fills the 4-byte alignment a DIB row needs.
  EXPECT_EQ(b.pixels.size(), std::size_t(w) * h * 4);
}

TEST(Skin, PremultipliedValues) {
  // The products are cut, not rounded. 255 at alpha 128 gives 255 * 257 * 128 / 255 = 32896, and
  // 100 gives 12900.4, hence 12900. At alpha 1 the value 254 gives 255.98, hence 255.
  kt::image img = picture(4, 1);
  set(img, 0, 0, {200, 10, 0, 255});
  set(img, 1, 0, {255, 100, 7, 128});
  set(img, 2, 0, {255, 255, 255, 0});
  set(img, 3, 0, {100, 1, 254, 1});
  const struct {
    const char* name;
    // Signed coordinates, so that the rows can ask for pixels left of and above the picture, which
    // must read as zero.
    std::int64_t x, y;
    pixel16 want;
  } rows[] = {
      {"opaque: c * 257", 0, 0, {51400, 2570, 0, 65535}},
      {"half alpha", 1, 0, {32896, 12900, 903, 32896}},
      {"transparent", 2, 0, {0, 0, 0, 0}},
      {"alpha 1", 3, 0, {100, 1, 255, 257}},
      {"left of the picture", -1, 0, {}},
      {"right of the picture", 4, 0, {}},
      {"below the picture", 0, 1, {}},
      {"above the picture", 0, -1, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const pixel16 got = premultiplied(img, row.x, row.y);
    EXPECT_EQ(got.r, row.want.r);
    EXPECT_EQ(got.g, row.want.g);
    EXPECT_EQ(got.b, row.want.b);
    EXPECT_EQ(got.a, row.want.a);
  }
}

TEST(Skin, MakeSkinBitmapDarkensTranslucentPixelsAndDropsAlpha) {
  kt::image img = picture(3, 2);
  set(img, 0, 0, {1, 2, 3, 255});
  set(img, 1, 0, {255, 100, 7, 128});
  set(img, 2, 0, {255, 100, 7, 1});
  set(img, 0, 1, {255, 100, 7, 254});
  set(img, 1, 1, {9, 9, 9, 0});
  set(img, 2, 1, {40, 50, 60, 255});

  const skinBitmap whole = makeSkinBitmap(img, {0, 0, 3, 2});
  expectHeader(whole, 3, 2);
  EXPECT_EQ(at(whole, 0, 0), (bgr{3, 2, 1}));
  // The green 100 at alpha 128 is 12900 premultiplied, and 12900 >> 8 = 50. The red 255 becomes
  // 32896 >> 8 = 128. Nothing is laid underneath, so the pixel is darkened.
  EXPECT_EQ(at(whole, 1, 0), (bgr{3, 50, 128}));
  EXPECT_EQ(at(whole, 2, 0), (bgr{0, 0, 1}));
  // Alpha 254 already costs a step in each channel: 7 becomes 1791, and 1791 >> 8 = 6.
  EXPECT_EQ(at(whole, 0, 1), (bgr{6, 99, 254}));
  EXPECT_EQ(at(whole, 1, 1), (bgr{0, 0, 0}));

  // An area at an odd offset that reaches past the picture: the outside is black.
  const skinBitmap part = makeSkinBitmap(img, {1, 1, 4, 3});
  // The area is left, top, right, bottom, so {1, 1, 4, 3} is 3 x 2. Its pixel (1, 0) is picture
  // pixel (2, 1), while its column 2 is picture column 3, already outside.
  expectHeader(part, 3, 2);
  EXPECT_EQ(at(part, 0, 0), (bgr{0, 0, 0}));
  EXPECT_EQ(at(part, 1, 0), (bgr{60, 50, 40}));
  EXPECT_EQ(at(part, 2, 0), (bgr{0, 0, 0}));
  EXPECT_EQ(at(part, 1, 1), (bgr{0, 0, 0}));

  // Right and bottom lie before left and top here; such an area yields a bitmap without pixels.
  EXPECT_TRUE(makeSkinBitmap(img, {2, 2, 1, 1}).empty());
}

TEST(Skin, ColorRef) {
  // Red ends up in the lowest byte: 131, 64, 0 is 0x83, 0x40, 0x00 and reads 0x004083.
  EXPECT_EQ(colorRef(chromeBrown), 0x004083u);
  EXPECT_EQ(colorRef(chromeBrownHover), 0x0058B0u);
  EXPECT_EQ(colorRef(chromeBrownDeep), 0x16223Du);
  EXPECT_EQ(colorRef(chromeCream), 0xA2EDFEu);
  EXPECT_EQ(colorRef(chromeWhite), 0xFFFFFFu);
  EXPECT_EQ(colorRef({1, 2, 3, 0}), 0x030201u);
}

TEST(Skin, IconButtonFaces) {
  // A 24 x 24 icon: opaque red ink, one half-transparent white pixel, the rest transparent.
  kt::image icon = picture(24, 24);
  set(icon, 0, 0, {200, 10, 20, 255});
  set(icon, 23, 23, {255, 255, 255, 128});
  // The half-white pixel over the normal ground's red 81: 32896 from the icon plus 81 * 257 *
  // 32639 / 65535 = 10367 from the ground is 43263, and >> 8 gives 168.
  const chromeButton b = iconButton(icon);
  const struct {
    const char* name;
    const skinBitmap& face;
    // The normal and hover grounds are spelled out as numbers, so a change to the colour constants
    // shows up here.
    rgba ground;
    bgr halfWhite;
  } faces[] = {
      {"normal", b.normal, {81, 33, 1, 255}, {128, 144, 168}},
      {"hover", b.hover, {112, 58, 20, 255}, {138, 157, 184}},
      {"pressed", b.pressed, chromeBrownDeep, {139, 145, 158}},
  };
  for (const auto& f : faces) {
    SCOPED_TRACE(f.name);
    expectHeader(f.face, 28, 30);
    // The icon sits at (2, 3): (28 - 24) / 2 and (30 - 24) / 2.
    EXPECT_EQ(at(f.face, 2, 3), (bgr{20, 10, 200}));
    EXPECT_EQ(at(f.face, 25, 26), f.halfWhite);
    // This pixel and the next lie one step left of and one step above the icon, so together with
    // the ink at (2, 3) they fix its offset.
    EXPECT_EQ(at(f.face, 1, 3), col(f.ground));
    EXPECT_EQ(at(f.face, 2, 2), col(f.ground));
    EXPECT_EQ(at(f.face, 3, 4), col(f.ground));  // transparent icon pixel
    EXPECT_EQ(at(f.face, 27, 29), col(f.ground));
  }
  EXPECT_EQ(colorRef(iconGround), 0x012151u);
}

TEST(Skin, IconOffsetsTruncateTowardsZero) {
  // Each icon pixel carries its own column in red and row in green, so the canvas tells which
  // icon pixel it shows.
  const auto coded = [](std::uint32_t w, std::uint32_t h) {
    // Counting from 1 keeps column 0 and row 0 distinct from a black pixel. The largest code is 40
    // + 1 at most, well inside a byte.
    kt::image img = picture(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) set(img, x, y, {std::uint8_t(x + 1), std::uint8_t(y + 1), 0, 255});
    return img;
  };
  // A 31-wide icon gives (28 - 31) / 2 = -1, so canvas column 0 shows icon column 1. Rounding down
  // would give -2 and show column 2. The right edge then shows column 27 + 1 = 28.
  const struct {
    const char* name;
    std::uint32_t w, h;
    int canvasX, canvasY, iconX, iconY;
  } rows[] = {
      {"odd difference 25 x 27: offsets 1, 1", 25, 27, 1, 1, 0, 0},
      {"wider and taller 31 x 33: offsets -1, -1", 31, 33, 0, 0, 1, 1},
      {"wider 31: right edge", 31, 33, 27, 29, 28, 30},
      {"much wider 40 x 40: offsets -6, -5", 40, 40, 0, 0, 6, 5},
      {"narrow 1 x 1: offsets 13, 14", 1, 1, 13, 14, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const chromeButton b = iconButton(coded(row.w, row.h));
    expectHeader(b.normal, 28, 30);
    EXPECT_EQ(at(b.normal, row.canvasX, row.canvasY), (bgr{0, row.iconY + 1, row.iconX + 1}));
  }
}

TEST(Skin, GlyphButtonUsesAlphaAsMask) {
  // A 23 x 7 glyph: blue ink whose colour must not matter, one half-transparent pixel.
  kt::image glyph = picture(23, 7);
  set(glyph, 0, 0, {0, 0, 255, 255});
  set(glyph, 22, 6, {0, 0, 255, 128});
  // The mask mixes ground and foreground by alpha. For the normal face's red at alpha 128: (254 *
  // 128 + 131 * 127) / 255 = 192.7, cut to 192. The glyph's own blue plays no part.
  const chromeButton b = glyphButton(glyph, 34);
  const struct {
    const char* name;
    const skinBitmap& face;
    rgba ground, front;
    bgr half;
  } faces[] = {
      {"normal", b.normal, chromeBrown, chromeCream, {81, 150, 192}},
      {"hover", b.hover, chromeBrownHover, chromeWhite, {128, 171, 215}},
      {"pressed", b.pressed, chromeBrownDeep, chromeCream, {92, 135, 157}},
  };
  for (const auto& f : faces) {
    SCOPED_TRACE(f.name);
    expectHeader(f.face, 34, 30);
    // Centred at ((34 - 23) / 2, (30 - 7) / 2) = (5, 11).
    EXPECT_EQ(at(f.face, 5, 11), col(f.front));
    // The glyph's last pixel (22, 6) moved by the offset (5, 11).
    EXPECT_EQ(at(f.face, 27, 17), f.half);
    EXPECT_EQ(at(f.face, 4, 11), col(f.ground));
    EXPECT_EQ(at(f.face, 6, 11), col(f.ground));  // transparent glyph pixel
    EXPECT_EQ(at(f.face, 5, 10), col(f.ground));
  }
}

TEST(Skin, GlyphStartsAtEightUnlessWidthIs34) {
  kt::image glyph = picture(3, 4, {9, 9, 9, 255});
  // At width 34 the 3-wide glyph is centred at (34 - 3) / 2 = 15; the neighbours 33 and 35 show
  // that no other width is centred. At width 10 the glyph starts at 8 and its third column falls
  // off the face.
  const struct {
    std::int32_t width;
    int firstInk;
  } rows[] = {{34, 15}, {33, 8}, {35, 8}, {60, 8}, {10, 8}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.width);
    const chromeButton b = glyphButton(glyph, row.width);
    expectHeader(b.normal, row.width, 30);
    // Row 13 is the glyph's first row, (30 - 4) / 2; the pixel just before the ink must still be
    // ground.
    EXPECT_EQ(at(b.normal, row.firstInk - 1, 13), col(chromeBrown));
    EXPECT_EQ(at(b.normal, row.firstInk, 13), col(chromeCream));
  }
}

TEST(Skin, PlayButtonScalesEachSpriteHalfOntoTheBackground) {
  // The background carries its coordinates; the sprite its column in red and row in green, with
  // column 0 of each half transparent and column 1 of the left half at half alpha.
  kt::image base = picture(skinWidth, skinHeight);
  // The casts wrap at 256, so under the button's corner (601, 374) the background carries red 89
  // and green 118.
  for (std::uint32_t y = 0; y < base.height; ++y)
    for (std::uint32_t x = 0; x < base.width; ++x) set(base, x, y, {std::uint8_t(x), std::uint8_t(y), 30, 255});
  // The odd width leaves halves of 128 columns, 0 to 127 and 128 to 255; column 256 belongs to
  // neither. Rows are coded times 7, at most 34 * 7 = 238, which still fits a byte.
  kt::image sprite = picture(257, 35);
  for (std::uint32_t y = 0; y < 35; ++y)
    for (std::uint32_t x = 0; x < 257; ++x) set(sprite, x, y, {std::uint8_t(x), std::uint8_t(y * 7), 4, 255});
  for (std::uint32_t y = 0; y < 35; ++y) {
    set(sprite, 0, y, {200, 200, 200, 0});
    set(sprite, 128, y, {200, 200, 200, 0});
    set(sprite, 1, y, {250, 128, 4, 128});
  }

  const loadedSkin skin = composeSkin(base, sprite);
  expectHeader(skin.background, 900, 569);
  // The background keeps its own colour under the button: the faces are separate bitmaps and are
  // not drawn into it.
  EXPECT_EQ(at(skin.background, 601, 374), (bgr{30, 374 & 255, 601 & 255}));
  // Nearest neighbour cuts the scaled index: column 159 reads 159 * 128 / 160 = 127, and row 43
  // reads 43 * 35 / 44 = 34. The pressed face adds 128 to the column. At half alpha, red 250 over
  // the background's 91 gives (32250 + 11647) >> 8 = 171.
  const struct {
    const char* name;
    int state, x, y;
    bgr want;
  } rows[] = {
      {"normal: transparent column shows the crop's corner", 0, 0, 0, {30, 118, 89}},
      {"pressed: transparent column shows the crop's corner", 1, 0, 0, {30, 118, 89}},
      {"normal: column 159 reads sprite column 127, row 43 row 34", 0, 159, 43, {4, 238, 127}},
      {"pressed: column 159 reads sprite column 255", 1, 159, 43, {4, 238, 255}},
      {"normal: column 2 still reads sprite column 1 at half alpha", 0, 2, 0, {17, 123, 171}},
      {"pressed: column 2 reads sprite column 129, row 5 row 3", 1, 2, 5, {4, 21, 129}},
      {"normal: column 80 reads sprite column 64, row 22 row 17", 0, 80, 22, {4, 119, 64}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const skinBitmap& b = skin.buttons[std::size_t(row.state)];
    expectHeader(b, buttonWidth, buttonHeight);
    EXPECT_EQ(at(b, row.x, row.y), row.want);
  }
}

// The colour type and bit depth of a PNG file, from its IHDR chunk.
std::pair<int, int> pngKind(std::span<const unsigned char> d) {
  // The signature, the chunk's length and type, and the width and height take 24 bytes, so bit
  // depth is byte 24 and colour type byte 25. The pair is returned in that order; shorter data
  // gives a pair no PNG has.
  if (d.size() < 26) return {-1, -1};
  return {d[24], d[25]};
}

TEST(Skin, EmbeddedPictures) {
  const struct {
    const char* name;
    std::uint32_t w, h;
  } rows[] = {
      {"login-background.png", 900, 569}, {"login-button.png", 257, 35},    {"login-minimize.png", 23, 7},
      {"login-close.png", 19, 21},        {"play-icon-min.png", 24, 24},    {"play-icon-max.png", 24, 24},
      {"play-icon-restore.png", 24, 24},  {"play-icon-close.png", 24, 24},
  };
  // The count must match as well, so a picture added to the bundle needs a row here.
  EXPECT_EQ(skinArtwork().files.size(), std::size(rows));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto data = skinArtwork().find(row.name);
    // Stops the whole test when a picture is absent; the unchecked lookup of the background
    // further down depends on it.
    ASSERT_TRUE(data);
    EXPECT_EQ(pngKind(*data), (std::pair{8, 6}));  // 8-bit RGBA
    const auto img = kt::decodePNG(*data);
    ASSERT_TRUE(img) << img.error().text();
    EXPECT_EQ(img->width, row.w);
    EXPECT_EQ(img->height, row.h);
  }
  const auto max = skinArtwork().find("play-icon-max.png"), restore = skinArtwork().find("play-icon-restore.png");
  ASSERT_TRUE(max && restore);
  // The maximize and restore pictures are the same file, byte for byte.
  EXPECT_TRUE(std::ranges::equal(*max, *restore));

  const auto background = kt::decodePNG(*skinArtwork().find("login-background.png"));
  ASSERT_TRUE(background);
  // The background must be opaque throughout, since makeSkinBitmap would darken any translucent
  // pixel. Every fourth byte from index 3 is an alpha.
  for (std::size_t i = 3; i < background->rgba.size(); i += 4) ASSERT_EQ(background->rgba[i], 255) << "pixel " << i / 4;

  // The web page's picture: RGB, no alpha.
  const auto art = webArt().find("art.png");
  ASSERT_TRUE(art);
  EXPECT_EQ(pngKind(*art), (std::pair{8, 2}));
  const auto size = kt::pngSize(*art);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 450u);
  EXPECT_EQ(size->height, 490u);
}

TEST(Skin, Loaders) {
  const auto skin = loadSkin();
  ASSERT_TRUE(skin) << skin.error().text();
  expectHeader(skin->background, skinWidth, skinHeight);
  expectHeader(skin->buttons[0], buttonWidth, buttonHeight);
  expectHeader(skin->buttons[1], buttonWidth, buttonHeight);
  // The capsule's rounded corners are transparent: the background shows there.
  EXPECT_EQ(at(skin->buttons[0], 0, 0), at(skin->background, buttonX, buttonY));
  // The centre of the button differs between its two states, which shows that both halves of the
  // sprite were used.
  EXPECT_NE(at(skin->buttons[0], 80, 22), at(skin->buttons[1], 80, 22));
  const auto background = loadSkinBackground();
  ASSERT_TRUE(background) << background.error().text();
  EXPECT_EQ(background->pixels, skin->background.pixels);
  expectHeader(*background, skinWidth, skinHeight);

  for (const char* name : {"play-icon-min", "play-icon-max", "play-icon-restore", "play-icon-close"}) {
    SCOPED_TRACE(name);
    const auto b = loadIconButton(name);
    ASSERT_TRUE(b) << b.error().text();
    expectHeader(b->hover, 28, 30);
    // A 24 x 24 icon starts at (2, 3), so the corner is bare ground.
    EXPECT_EQ(at(b->normal, 0, 0), col(iconGround));
  }
  for (const char* name : {"login-minimize", "login-close"}) {
    SCOPED_TRACE(name);
    const auto b = loadChromeButton(name, 34);
    ASSERT_TRUE(b) << b.error().text();
    expectHeader(b->pressed, 34, 30);
    EXPECT_EQ(at(b->normal, 0, 0), col(chromeBrown));
    EXPECT_EQ(at(b->normal, 17, 15), col(chromeCream));  // the glyph's centre is solid
  }

  const auto missing = loadIconButton("play-icon-none");
  ASSERT_FALSE(missing);
  // The message is pinned word for word and names the full path of the picture looked for.
  EXPECT_EQ(missing.error().text(), "thiếu ảnh giao diện \"skin/play-icon-none.png\" trong chương trình");
  // A path that climbs out and back in to an existing picture is not resolved; the lookup fails.
  EXPECT_FALSE(loadChromeButton("../skin/login-close", 34));
}

TEST(OnWhite, TransparentPartsComeOutWhite) {
  struct row {
    const char* name;
    std::array<unsigned char, 4> in, want;
  };
  // Half alpha on a green of 100: 12900 plus the white share 32639 is 45539, and >> 8 gives 177.
  // Alpha 1 on black leaves 65278 >> 8 = 254, one step short of white.
  const row rows[] = {
      {"opaque", {10, 20, 30, 255}, {10, 20, 30, 255}},
      {"transparent", {10, 20, 30, 0}, {255, 255, 255, 255}},
      // c16 = c*257*a/255, white part 255*257*(65535-a*257)/65535, both >> 8
      {"half", {0, 100, 255, 128}, {127, 177, 255, 255}},
      {"faint black", {0, 0, 0, 1}, {254, 254, 254, 255}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    kt::image img{1, 1, {r.in.begin(), r.in.end()}};
    const kt::image out = onWhite(img);
    EXPECT_EQ(out.width, 1u);
    EXPECT_EQ(out.height, 1u);
    EXPECT_EQ(out.rgba, std::vector<unsigned char>(r.want.begin(), r.want.end()));
  }
}

}  // namespace
}  // namespace launcher
