/*
 * Reads, decodes and encodes PNG pictures in memory with libspng. Both reading functions start
 * from openDecoder, which sets the checks and limits before any data is parsed. The decoder reads
 * from the caller's bytes without copying them, so they must stay valid until the function
 * returns. Pixels are 8-bit RGBA in both directions.
 */
#include "lib/png.hpp"

#include <spng.h>

#include <memory>

namespace kt {
namespace {

struct ctxDeleter {
  void operator()(spng_ctx* c) const noexcept { spng_ctx_free(c); }
};
using ctxPtr = std::unique_ptr<spng_ctx, ctxDeleter>;

const error errBadPNG{"ảnh PNG hỏng hoặc không đọc được"};

result<ctxPtr> openDecoder(std::span<const unsigned char> data) {
  ctxPtr ctx(spng_ctx_new(0));
  if (!ctx) return fail("không đủ bộ nhớ để đọc ảnh PNG");
  // Corrupted pictures fail instead of decoding to garbage.
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  // Caps a chunk's size and the memory for stored chunks at 16 MiB each.
  spng_set_chunk_limits(ctx.get(), 1 << 24, 1 << 24);
  if (spng_set_png_buffer(ctx.get(), data.data(), data.size()) != 0) return fail(errBadPNG);
  return ctx;
}

}  // namespace

// Parses no further than the header, so a size returned here does not prove that the pixels
// decode.
result<imageSize> pngSize(std::span<const unsigned char> data) {
  auto ctx = openDecoder(data);
  if (!ctx) return fail(ctx.error());
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx->get(), &ihdr) != 0) return fail(errBadPNG);
  return imageSize{ihdr.width, ihdr.height};
}

result<image> decodePNG(std::span<const unsigned char> data, std::uint32_t maxWidth, std::uint32_t maxHeight) {
  auto ctx = openDecoder(data);
  if (!ctx) return fail(ctx.error());
  spng_set_image_limits(ctx->get(), maxWidth, maxHeight);
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx->get(), &ihdr) != 0) return fail(errBadPNG);
  if (ihdr.width > maxWidth || ihdr.height > maxHeight) return fail("ảnh PNG quá lớn");
  std::size_t len = 0;
  if (spng_decoded_image_size(ctx->get(), SPNG_FMT_RGBA8, &len) != 0) return fail(errBadPNG);
  image img;
  img.width = ihdr.width;
  img.height = ihdr.height;
  // Allocated only after the dimension check, so the caller's limits bound it: 100 x 50 pixels
  // take 20000 bytes.
  img.rgba.resize(len);
  // SPNG_DECODE_TRNS carries transparency stored in a tRNS chunk into the alpha bytes.
  if (spng_decode_image(ctx->get(), img.rgba.data(), len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0)
    return fail(errBadPNG);
  // The chunks after the image data have CRCs too.
  if (spng_decode_chunks(ctx->get()) != 0) return fail(errBadPNG);
  return img;
}

result<std::string> encodePNG(const image& img) {
  // The product is taken in size_t, since in 32 bits 32768 x 32768 x 4 would wrap to 0.
  if (img.rgba.size() != std::size_t{img.width} * img.height * 4 || img.width == 0 || img.height == 0)
    return fail("kích thước ảnh không hợp lệ");
  ctxPtr ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return fail("không đủ bộ nhớ để ghi ảnh PNG");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = img.width;
  ihdr.height = img.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (spng_set_ihdr(ctx.get(), &ihdr) != 0) return fail("không ghi được ảnh PNG");
  // SPNG_FMT_PNG takes the pixels in the header's own format, hence the RGBA setting above;
  // finalizing writes the end of the file.
  if (spng_encode_image(ctx.get(), img.rgba.data(), img.rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0)
    return fail("không ghi được ảnh PNG");
  std::size_t n = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &n, &err);
  if (!buf || err != 0) return fail("không ghi được ảnh PNG");
  std::string out(static_cast<const char*>(buf), n);
  // The library hands over ownership of the buffer, which is freed once its bytes are copied.
  std::free(buf);
  return out;
}

}  // namespace kt
