// The play window's geometry: the 30-pixel bar with its button strip, and the 5:3 game viewport
// centred below it.
#pragma once

#include <cstdint>

#include "cmd/launcher/game/skin.hpp"

namespace launcher {

inline constexpr std::int32_t playBarHeight = 30;
// The bar's last pixels that hold the buttons and do not drag the window.
inline constexpr std::int32_t playButtonStrip = 105;

struct viewport {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const viewport&, const viewport&) = default;
};

// The largest 5:3 area below the bar of a width x height client area, centred.
[[nodiscard]] viewport gameViewport(std::int32_t width, std::int32_t height) noexcept;

// Whether a client area of this size is laid out at all: narrower than 250 or not taller than
// the bar leaves everything where it was.
[[nodiscard]] constexpr bool playLayoutFits(std::int32_t right, std::int32_t bottom) noexcept {
  return right >= 250 && bottom >= playBarHeight + 1;
}

// The left edge of chrome button i (1 minimise, 2 maximise, 3 close) in a client area whose right
// edge is right.
[[nodiscard]] constexpr std::int32_t playButtonLeft(std::int32_t right, int i) noexcept {
  return right - 133 + 34 * i;
}

// Whether a client point drags the window: the bar left of the button strip.
[[nodiscard]] constexpr bool inPlayDragZone(std::int32_t x, std::int32_t y, std::int32_t right) noexcept {
  return y >= 0 && y < playBarHeight && x >= 0 && x < right - playButtonStrip;
}

// Which of the play window's four button pictures (minimise, maximise, restore, close) draws the
// button with command id: the restore picture while the window is maximised; -1 for no button.
[[nodiscard]] constexpr int playButtonArt(int id, bool zoomed) noexcept {
  switch (id) {
    case chromeMinimize:
      return 0;
    case chromeMaximize:
      return zoomed ? 2 : 1;
    case chromeClose:
      return 3;
    default:
      return -1;
  }
}

}  // namespace launcher
