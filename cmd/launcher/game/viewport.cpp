#include "cmd/launcher/game/viewport.hpp"

namespace launcher {

viewport gameViewport(std::int32_t width, std::int32_t height) noexcept {
  const std::int32_t below = height - playBarHeight;
  viewport v;
  if (5 * below < 3 * width) {
    v.height = below;
    v.width = 5 * below / 3;
  } else {
    v.width = width;
    v.height = 3 * width / 5;
  }
  v.x = (width - v.width) / 2;
  v.y = playBarHeight + (height - v.height - playBarHeight) / 2;
  return v;
}

}  // namespace launcher
