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

// A new window the page's frames ask for goes to the system browser only when it is an http or
// https link and a click of the player's asked for it; the view itself opens none.
[[nodiscard]] bool opensInBrowser(std::string_view uri, bool userInitiated);

// The browser's own keys that the launcher turns off: zoom (Ctrl with plus, minus or 0), reload
// (F5, Ctrl+R), print (Ctrl+P) and find (Ctrl+F, Ctrl+G, F3). The game area is laid out in fixed
// pixels, and a reload would lose the page's state while the backend stays signed in.
struct keyPress {
  unsigned key = 0;  // the virtual-key code
  bool ctrl = false, shift = false, alt = false;
};
[[nodiscard]] bool isBrowserShortcut(keyPress k) noexcept;

// What the player is told when the view's page or browser stopped.
inline constexpr std::string_view rendererReloadedText = "Trang launcher bị lỗi và đã được tải lại.";
inline const kt::error errBrowserStopped{"Trình duyệt nhúng đã dừng. Hãy mở lại launcher."};

}  // namespace launcher
