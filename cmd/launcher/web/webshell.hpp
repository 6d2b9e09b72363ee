// The web launcher's window rules that need no window: its sizes, the game's area and the links it
// hands to the system browser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/launcher/game/skin.hpp"
#include "lib/error.hpp"
#include "lib/geometry.hpp"

namespace launcher {

// Sizes in units of 96 dots per inch.
inline constexpr std::int32_t webWidth = 780, webHeight = 329;    // login mode
inline constexpr std::int32_t mainWidth = 1200, mainHeight = 640;  // main mode, full menu
inline constexpr std::int32_t slimWidth = 1040;                   // main mode, collapsed menu

// units at dpi dots per inch, truncated, in signed 32-bit arithmetic.
[[nodiscard]] constexpr std::int32_t scaled(std::int32_t units, std::int32_t dpi) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(units) * static_cast<std::uint32_t>(dpi)) / 96;
}

// Where the game goes in the launcher window's client area: 1000 × 600 right of the menu and below
// the title bar.
[[nodiscard]] constexpr kt::windowRect gameArea(bool slim) noexcept {
  const std::int32_t left = slim ? 40 : 200;
  return kt::windowRect{left, 40, left + 1000, 640};
}

// The link as the system browser gets it: an http or https URL written out again; else
// "liên kết không hợp lệ".
[[nodiscard]] kt::result<std::string> externalURL(std::string_view raw);

}  // namespace launcher
