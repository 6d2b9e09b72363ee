/*
 * Builds the download body anew for each request from the "download" switch: unset gives the
 * default image, a number an image of that size, and other text is opened as a file path. Both
 * routes share the handler, so the switch affects them alike.
 */
#include "testpeers/devserver/download.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace devserver {
namespace {

reply download(const incoming&, serverState& st) {
  const std::string choice = st.switches.value("download");
  std::string body;
  if (choice.empty()) {
    body = playerImage(defaultPlayerImageSize);
  } else if (auto n = parseNumber(choice)) {
    body = playerImage(static_cast<std::size_t>(*n));
  } else {
    std::error_code ec;
    const auto size = std::filesystem::file_size(choice, ec);
    // A failed size lookup and a file over the limit get the same reply, before any memory is
    // reserved.
    if (ec || size > maxPlayerImageSize) return reply::error(500, "Không đọc được tệp Flash Player đã chọn.");
    std::ifstream in(choice, std::ios::binary);
    body.resize(size);
    if (!in.read(body.data(), static_cast<std::streamsize>(size)))
      return reply::error(500, "Không đọc được tệp Flash Player đã chọn.");
  }
  reply r;
  r.contentType = "application/octet-stream";
  r.body = std::move(body);
  return r;
}

}  // namespace

std::string playerImage(std::size_t n) {
  std::string out(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  // Eight bytes a round, the last cut to fit: n = 10 copies 8, then 2.
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, std::min<std::size_t>(8, n - i));
  }
  if (n >= 2) {
    out[0] = 'M';
    out[1] = 'Z';
  }
  return out;
}

void addDownloadRoutes(router& r) {
  r.add("/download/flashplayer.exe", {"GET", "HEAD"}, download);
  r.add("/download/mirror/flashplayer.exe", {"GET", "HEAD"}, download);
}

}  // namespace devserver
