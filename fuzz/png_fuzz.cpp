// The PNG header check and the CAPTCHA's decoding, with the CAPTCHA's limits, and the picture's
// way on to the page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "cmd/launcher/web/backend.hpp"
#include "cmd/launcher/engine/register.hpp"
#include "lib/png.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> in(data, size);
  const auto header = kt::pngSize(in);
  auto img = kt::decodePNG(in, launcher::captchaMaxWidth, launcher::captchaMaxHeight);
  if (!img) return 0;
  if (!header || header->width != img->width || header->height != img->height) std::abort();
  if (img->rgba.size() != std::size_t{img->width} * img->height * 4) std::abort();
  if (!launcher::captchaDataURL(*img)) std::abort();
  return 0;
}
