// The projector download, GET /download/flashplayer.exe (the same file also answers at
// /download/mirror/flashplayer.exe, the target of a same-host redirect). The body is the file
// named by the "download" switch, or a generated image of the size it gives, by default
// defaultPlayerImageSize bytes.
#pragma once

#include <cstddef>
#include <string>

#include "testpeers/devserver/router.hpp"

namespace devserver {

inline constexpr std::size_t defaultPlayerImageSize = 1'572'864;
inline constexpr std::size_t maxPlayerImageSize = 80 * 1024 * 1024;

// n bytes that start like an executable ("MZ") followed by a fixed pseudo-random pattern; the
// same n always gives the same bytes.
[[nodiscard]] std::string playerImage(std::size_t n);

void addDownloadRoutes(router& r);

}  // namespace devserver
