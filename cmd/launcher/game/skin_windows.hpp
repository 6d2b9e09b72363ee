// Painting skin bitmaps, owner-drawn window-chrome buttons with hover tracking, and the geometry
// every native window shares: the client point of a mouse message and a rectangle centred in the
// work area. Everything but centeredWindow runs on the thread that owns the windows concerned.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "cmd/launcher/game/skin.hpp"
#include "lib/geometry.hpp"
#include "lib/win32_windows.hpp"

namespace launcher {

using drawItem = DRAWITEMSTRUCT;

// The signature of gdi32's StretchDIBits.
using stretchDIBitsProc = int(WINAPI*)(HDC, int, int, int, int, int, int, int, int, const void*,
                                       const BITMAPINFO*, UINT, DWORD);

// The whole bitmap stretched into rect with one copy (SRCCOPY); the bitmap must have pixels.
void paint(const skinBitmap& b, stretchDIBitsProc stretch, HDC dc, const kt::windowRect& rect);

// The chrome buttons' label font (Segoe UI, 18, bold): made once, before any window, and kept for
// the life of the process. The first call makes it.
HFONT chromeTextFont();

// Draws an owner-drawn chrome button: with art, its pressed, hover or normal face; without, a
// brown fill of the same states. Then the text (when not empty) in the label font, its box's left
// edge moved right by inset, and the focus rectangle 2 pixels inside when the button has focus.
void drawChromeButton(const drawItem& item, const chromeButton* art, std::string_view text, std::int32_t inset,
                      bool hover);

// Which chrome button the mouse is over; polled from the owning window's timer.
class hoverTracker {
 public:
  // Finds the entry of controls under the cursor and redraws the old and the new one on a change.
  void poll(std::span<const HWND> controls);
  [[nodiscard]] bool over(HWND control) const noexcept { return control && control == current; }

  HWND current = nullptr;
};

// Whether a chrome button takes the keyboard focus: in its window's tab order and on a click, as
// a button does, or never (a click presses it without moving the focus, which may belong to a
// window of another program).
enum class chromeFocus { tabStop, none };

// An owner-drawn button of width x 30 whose window text is label; 0 on failure.
HWND createChromeButton(HWND window, HINSTANCE instance, int id, std::string_view label, int x, int y, int width,
                        chromeFocus focus = chromeFocus::tabStop);

struct clientPoint {
  std::int32_t x = 0, y = 0;
};

// The packed screen point of a mouse message (two signed 16-bit halves) in hwnd's client
// coordinates.
[[nodiscard]] clientPoint chromePoint(HWND hwnd, LPARAM lParam);

// A width x height window centred in the work area, at its top-left corner when larger; at the
// origin when the work area cannot be read.
[[nodiscard]] kt::windowRect centeredWindow(std::int32_t width, std::int32_t height);

}  // namespace launcher
