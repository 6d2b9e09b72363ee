/*
 * Draws captcha digits as a grey PNG, serves the picture and can spoil it on request to test how a
 * client copes. validateCode finds or opens a session, stores the code in it, has captchaPNG draw
 * that code, then applies what the "captcha" switch asks for. The stored code is what registration
 * and password recovery later check, so it belongs to the session and not to the picture. padPNG
 * and breakChunkCRC work on the finished bytes, relying on PNG's chunk layout of length, type,
 * data and CRC.
 */
#include "testpeers/devserver/captcha.hpp"

#include <spng.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "testpeers/devserver/router.hpp"

namespace devserver {
namespace {

// 5 x 7 digits, one row per byte, the leftmost pixel in bit 4.
constexpr std::array<std::array<std::uint8_t, 7>, 10> font = {{
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
}};
constexpr int scale = 3;
// A digit is 15 pixels wide and the step is 18. With the random shift of 0 to 2 in captchaPNG, at
// least one column stays free between neighbours.
constexpr int glyphStep = 6 * scale;

struct grey {
  int width, height;
  std::vector<std::uint8_t> px;

  // Points outside the picture are dropped, so the drawing code need not clip.
  void set(int x, int y, std::uint8_t v) {
    if (x >= 0 && y >= 0 && x < width && y < height) px[static_cast<std::size_t>(y) * width + x] = v;
  }
};

// Bresenham's line with whole numbers: err tells which axis is due, and both may step in one round
// for a diagonal move. Both end points are drawn.
void drawLine(grey& g, int x0, int y0, int x1, int y1, std::uint8_t v) {
  int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1, err = dx + dy;
  for (;;) {
    g.set(x0, y0, v);
    if (x0 == x1 && y0 == y1) return;
    int e2 = 2 * err;
    if (e2 >= dy) err += dy, x0 += sx;
    if (e2 <= dx) err += dx, y0 += sy;
  }
}

// PNG numbers are big-endian. The cast stops bytes from 0x80 up being sign-extended over the
// higher ones. The caller ensures that four bytes exist at this place.
std::uint32_t readBE(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

void writeBE(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

struct freeCtx {
  void operator()(spng_ctx* c) const noexcept { spng_ctx_free(c); }
};

}  // namespace

kt::result<std::string> captchaPNG(std::string_view digits, int width, int height) {
  grey g{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height)};
  for (auto& p : g.px) p = static_cast<std::uint8_t>(200 + randomBelow(56));
  // Lines and specks keep to the normal captcha area, so a larger test picture only gains plain
  // background.
  const int areaW = std::min(width, captchaWidth), areaH = std::min(height, captchaHeight);
  for (int i = 0; i < 2; ++i)
    drawLine(g, 0, static_cast<int>(randomBelow(areaH)), areaW - 1, static_cast<int>(randomBelow(areaH)), 120);

  for (std::size_t i = 0; i < digits.size(); ++i) {
    // The remainder keeps the index inside the font even when a switch supplies other characters:
    // 'a' gives 97 - 48 = 49, drawn as 9.
    const auto& glyph = font[static_cast<std::size_t>(digits[i] - '0') % 10];
    int x0 = 5 + static_cast<int>(i) * glyphStep + static_cast<int>(randomBelow(3));
    int y0 = 4 + static_cast<int>(randomBelow(7));
    auto ink = static_cast<std::uint8_t>(randomBelow(80));
    for (int row = 0; row < 7; ++row)
      for (int col = 0; col < 5; ++col)
        if (glyph[row] & (0x10 >> col))
          for (int dy = 0; dy < scale; ++dy)
            for (int dx = 0; dx < scale; ++dx) g.set(x0 + col * scale + dx, y0 + row * scale + dy, ink);
  }
  // One speck for every 25 pixels of the area, put on after the digits so that some fall on the
  // ink.
  for (int i = 0; i < areaW * areaH / 25; ++i)
    g.set(static_cast<int>(randomBelow(areaW)), static_cast<int>(randomBelow(areaH)),
          static_cast<std::uint8_t>(randomBelow(160)));

  std::unique_ptr<spng_ctx, freeCtx> enc(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!enc) return kt::fail("không tạo được bộ mã hoá PNG");
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(width);
  ihdr.height = static_cast<std::uint32_t>(height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  int rc = spng_set_option(enc.get(), SPNG_ENCODE_TO_BUFFER, 1);
  // Each step runs only if those before it succeeded, so rc keeps the first error for the message.
  if (rc == 0) rc = spng_set_ihdr(enc.get(), &ihdr);
  if (rc == 0) rc = spng_encode_image(enc.get(), g.px.data(), g.px.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  if (rc != 0) return kt::fail(kt::format("mã hoá PNG: %s", spng_strerror(rc)));
  std::size_t n = 0;
  void* buf = spng_get_png_buffer(enc.get(), &n, &rc);
  if (!buf) return kt::fail(kt::format("mã hoá PNG: %s", spng_strerror(rc)));
  std::string png(static_cast<const char*>(buf), n);
  // libspng hands the buffer over to the caller, who must free it; the string already has its own
  // copy.
  std::free(buf);
  return png;
}

// Adds one text chunk so that the file is exactly size bytes. A chunk costs 12 bytes besides its
// data: for 1000 bytes padded to 262,144, the data is 261,132, and 1000 + 12 + 261,132 is the
// target. A picture too short, or too big for the chunk to fit, comes back unchanged.
std::string padPNG(std::string png, std::size_t size) {
  constexpr std::size_t iendSize = 12;
  // The length is given because the zero byte that ends the keyword is part of the data; without
  // it the view would stop at 7.
  constexpr std::string_view keyword("Comment\0", 8);
  if (png.size() < 8 + iendSize || png.size() + 12 + keyword.size() > size) return png;
  std::string data(keyword);
  data.append(size - png.size() - 12 - keyword.size(), 'x');
  std::string chunk;
  writeBE(chunk, static_cast<std::uint32_t>(data.size()));
  std::string typed = "tEXt" + data;
  chunk += typed;
  // The CRC covers the type and the data but not the length.
  writeBE(chunk, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
  // IEND must remain the last chunk, so the new one goes in just before its 12 bytes.
  png.insert(png.size() - iendSize, chunk);
  return png;
}

std::string breakChunkCRC(std::string png, std::string_view type) {
  // Starts after the 8-byte signature and steps from chunk to chunk; a length running past the end
  // stops the walk with the picture unchanged.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::size_t len = readBE(png, at);
    if (at + 12 + len > png.size()) break;
    if (std::string_view(png).substr(at + 4, 4) == type) {
      // Flips bits in the last CRC byte. XOR with a value other than zero always changes it, so
      // the CRC never stays the same by chance.
      png[at + 8 + len + 3] ^= 0x5A;
      break;
    }
    at += 12 + len;
  }
  return png;
}

namespace {

std::string randomDigits(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + randomBelow(10));
  return s;
}

reply validateCode(const incoming& in, serverState& st) {
  std::string id = in.cookie(sessionCookie);
  // A cookie naming a session the store does not know counts as none, and the client gets a new
  // one below.
  bool fresh = id.empty() || !st.data.findSession(id);
  if (fresh) id = st.data.newSession();
  std::string code = st.switches.get("captcha.code").value_or(randomDigits(captchaDigits));
  st.data.setCaptcha(id, code);

  const std::string mode = st.switches.value("captcha");
  int w = captchaWidth, h = captchaHeight;
  // These go one pixel past the 512 by 128 of "max", each in one direction only.
  if (mode == "wide") w = 513, h = 100;
  if (mode == "tall") w = 100, h = 129;
  if (mode == "max") w = 512, h = 128;
  auto png = captchaPNG(code, w, h);
  if (!png) return reply::error(500, png.error().text());

  reply r;
  r.contentType = "image/png";
  r.body = std::move(*png);
  if (mode == "at-limit") r.body = padPNG(std::move(r.body), 262'144);
  if (mode == "over-limit") r.body = padPNG(std::move(r.body), 262'145);
  // libspng reads the header without checking this CRC, then refuses to decode the picture. A
  // broken CRC of the last image-data chunk would go unnoticed: decoding ends with the data.
  if (mode == "bad-crc") r.body = breakChunkCRC(std::move(r.body), "IHDR");
  if (mode == "not-png") r.body = "Đây không phải ảnh PNG.";
  // Each request replaces the session's code, so a cached picture would show digits that no longer
  // match.
  r.headers.emplace_back("Cache-Control", "no-store");
  if (fresh) r.headers.emplace_back("Set-Cookie", sessionCookieHeader(id, st.origin.starts_with("https:")));
  return r;
}

}  // namespace

void addCaptchaRoutes(router& r) { r.add("/auth/validatecode.ashx", {"GET"}, validateCode); }

}  // namespace devserver
