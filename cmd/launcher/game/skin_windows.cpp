/*
 * Puts the portable skin bitmaps on a Win32 device context and supplies the chrome buttons that
 * show them. A window creates its buttons here, polls the hover tracker from a timer, and on each
 * owner-draw request passes the item and the hover state to the drawing function, which picks a
 * face and copies it. Buttons that must not take the focus get a replacement window procedure that
 * turns mouse presses into clicks itself. The label font and the saved system button procedure are
 * shared by the whole process.
 */
#include "cmd/launcher/game/skin_windows.hpp"

#include <atomic>
#include <cstddef>

#include "lib/wide_windows.hpp"

namespace launcher {

// The portable records are handed to the system as they are.
static_assert(sizeof(kt::windowRect) == sizeof(RECT));
// Equal size alone would not notice two swapped fields, so each offset is compared too.
static_assert(offsetof(kt::windowRect, left) == offsetof(RECT, left) && offsetof(kt::windowRect, top) == offsetof(RECT, top) &&
              offsetof(kt::windowRect, right) == offsetof(RECT, right) &&
              offsetof(kt::windowRect, bottom) == offsetof(RECT, bottom));
static_assert(sizeof(bitmapHeader) == sizeof(BITMAPINFOHEADER));
// paint casts the header's address to BITMAPINFO, so a moved field would still compile and be
// misread by GDI.
static_assert(offsetof(bitmapHeader, size) == offsetof(BITMAPINFOHEADER, biSize) &&
              offsetof(bitmapHeader, width) == offsetof(BITMAPINFOHEADER, biWidth) &&
              offsetof(bitmapHeader, height) == offsetof(BITMAPINFOHEADER, biHeight) &&
              offsetof(bitmapHeader, planes) == offsetof(BITMAPINFOHEADER, biPlanes) &&
              offsetof(bitmapHeader, bitCount) == offsetof(BITMAPINFOHEADER, biBitCount) &&
              offsetof(bitmapHeader, compression) == offsetof(BITMAPINFOHEADER, biCompression) &&
              offsetof(bitmapHeader, sizeImage) == offsetof(BITMAPINFOHEADER, biSizeImage) &&
              offsetof(bitmapHeader, xPixelsPerMeter) == offsetof(BITMAPINFOHEADER, biXPelsPerMeter) &&
              offsetof(bitmapHeader, yPixelsPerMeter) == offsetof(BITMAPINFOHEADER, biYPelsPerMeter) &&
              offsetof(bitmapHeader, colorsUsed) == offsetof(BITMAPINFOHEADER, biClrUsed) &&
              offsetof(bitmapHeader, colorsImportant) == offsetof(BITMAPINFOHEADER, biClrImportant));

void paint(const skinBitmap& b, stretchDIBitsProc stretch, HDC dc, const kt::windowRect& rect) {
  // The header's height is negative to mark top-down rows, but the source height argument must be
  // the positive row count, hence the minus. A 32-bit uncompressed bitmap has no colour table, so
  // nothing is read past the header.
  stretch(dc, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, 0, 0, b.header.width,
          -b.header.height, b.pixels.data(), reinterpret_cast<const BITMAPINFO*>(&b.header), DIB_RGB_COLORS, SRCCOPY);
}

HFONT chromeTextFont() {
  // Never released: it serves every chrome button for the life of the process.
  static const HFONT font = CreateFontW(18, 0, 0, 0, 700, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0, L"Segoe UI");
  return font;
}

void drawChromeButton(const drawItem& item, const chromeButton* art, std::string_view text, std::int32_t inset,
                      bool hover) {
  const bool pressed = (item.itemState & ODS_SELECTED) != 0;
  // The label turns white on hover only over the plain brown fill; over artwork it stays cream.
  rgba front = chromeCream;
  if (art) {
    // Pressed is tested first and so wins over hover. A face without pixels is skipped, while the
    // text and focus rectangle are still drawn.
    const skinBitmap& face = pressed ? art->pressed : hover ? art->hover : art->normal;
    if (!face.empty())
      paint(face, ::StretchDIBits, item.hDC,
            {item.rcItem.left, item.rcItem.top, item.rcItem.right, item.rcItem.bottom});
  } else {
    rgba fill = chromeBrown;
    if (pressed) {
      fill = chromeBrownDeep;
    } else if (hover) {
      fill = chromeBrownHover;
      front = chromeWhite;
    }
    const kt::win::gdi<HBRUSH> brush(CreateSolidBrush(colorRef(fill)));
    FillRect(item.hDC, &item.rcItem, brush.get());
  }
  if (!text.empty()) {
    // The device context belongs to the caller, so its former font is put back after the text.
    const HGDIOBJ old = SelectObject(item.hDC, chromeTextFont());
    SetBkMode(item.hDC, TRANSPARENT);
    SetTextColor(item.hDC, colorRef(front));
    RECT box = item.rcItem;
    // Only the left edge moves, so the centred text shifts by half the inset: 40 moves it 20
    // pixels.
    box.left += inset;
    std::wstring label = kt::wide(text);
    DrawTextW(item.hDC, label.c_str(), -1, &box, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    SelectObject(item.hDC, old);
  }
  if (item.itemState & ODS_FOCUS) {
    // DrawFocusRect inverts pixels, and a second call would erase the first; it is therefore drawn
    // last, over the freshly painted face.
    RECT focus = item.rcItem;
    InflateRect(&focus, -2, -2);
    DrawFocusRect(item.hDC, &focus);
  }
}

void hoverTracker::poll(std::span<const HWND> controls) {
  POINT p;
  if (!GetCursorPos(&p)) return;
  // Gives the window actually visible at that point, so a button covered by another window does
  // not count as hovered.
  const HWND under = WindowFromPoint(p);
  HWND now = nullptr;
  for (HWND c : controls)
    if (c && c == under) now = c;
  // Without this, each timer tick would repaint the hovered button.
  if (now == current) return;
  if (current) InvalidateRect(current, nullptr, FALSE);
  if (now) InvalidateRect(now, nullptr, FALSE);
  current = now;
}

namespace {

// The system's button procedure, which a focusless button hands everything else to; the same
// for every button.
std::atomic<WNDPROC> buttonProcedure{nullptr};

// A button pressed and released with the mouse (and BM_CLICK, which sends the two) without
// taking the focus: the press is the button's pushed state, the release inside it the click.
LRESULT CALLBACK focuslessButton(HWND b, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      // The pushed state makes the system button ask for a redraw with ODS_SELECTED. The capture
      // then brings the release here even when the mouse has left the button.
      SendMessageW(b, BM_SETSTATE, TRUE, 0);
      SetCapture(b);
      return 0;
    case WM_LBUTTONUP: {
      // A release whose press did not begin on this button is no click.
      if (GetCapture() != b) return 0;
      // Sends WM_CAPTURECHANGED before it returns, so the button is already raised when the parent
      // gets the command.
      ReleaseCapture();
      // Signed, because a captured mouse can be left of or above the button.
      const POINT p{static_cast<std::int16_t>(lParam & 0xFFFF), static_cast<std::int16_t>((lParam >> 16) & 0xFFFF)};
      RECT r{};
      GetClientRect(b, &r);
      // The parent may destroy the button here; nothing of it is used afterwards.
      if (PtInRect(&r, p))
        SendMessageW(GetParent(b), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(b), BN_CLICKED), reinterpret_cast<LPARAM>(b));
      return 0;
    }
    // Also reached when another window takes the capture, which cancels the press without a click.
    case WM_CAPTURECHANGED:
      SendMessageW(b, BM_SETSTATE, FALSE, 0);
      return 0;
    default:
      return CallWindowProcW(buttonProcedure.load(), b, msg, wParam, lParam);
  }
}

}  // namespace

HWND createChromeButton(HWND window, HINSTANCE instance, int id, std::string_view label, int x, int y, int width,
                        chromeFocus focus) {
  const DWORD style = WS_CHILD | WS_VISIBLE | BS_OWNERDRAW | (focus == chromeFocus::tabStop ? WS_TABSTOP : 0);
  const HWND b = CreateWindowExW(0, L"BUTTON", kt::wide(label).c_str(), style, x, y, width, 30, window,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
  if (b && focus == chromeFocus::none) {
    const auto system = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(b, GWLP_WNDPROC));
    // Stored before the procedure is replaced, since focuslessButton forwards to it from its first
    // message on.
    buttonProcedure.store(system);
    SetWindowLongPtrW(b, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&focuslessButton));
  }
  return b;
}

clientPoint chromePoint(HWND hwnd, LPARAM lParam) {
  // The sign matters on a monitor left of or above the primary one: 0xFFF6 is -10, not 65526.
  POINT p{static_cast<std::int16_t>(lParam & 0xFFFF), static_cast<std::int16_t>((lParam >> 16) & 0xFFFF)};
  ScreenToClient(hwnd, &p);
  return {p.x, p.y};
}

kt::windowRect centeredWindow(std::int32_t width, std::int32_t height) {
  RECT work{};
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) return {0, 0, width, height};
  // For 900 x 569 in 1280 x 1024 the margins are 190 and 227, the odd half pixel cut. A larger
  // window gives a negative margin, which is set to 0 so that its top-left corner stays visible.
  std::int32_t dx = (work.right - work.left - width) / 2;
  std::int32_t dy = (work.bottom - work.top - height) / 2;
  if (dx <= 0) dx = 0;
  if (dy <= 0) dy = 0;
  const std::int32_t x = work.left + dx, y = work.top + dy;
  return {x, y, x + width, y + height};
}

}  // namespace launcher
