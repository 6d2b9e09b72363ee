/*
 * Exercises the painting and the button windows against real GDI and window calls, mostly by
 * drawing into a memory canvas and reading its pixels back. Expected face pixels come from the
 * skin bitmaps themselves, so these tests cover the choice of face and the copying, not the colour
 * arithmetic. The hover test creates a real window and moves the system's cursor, so it needs a
 * desktop session of its own. The last test draws every face into one picture and saves it for
 * viewing.
 */
#include "cmd/launcher/game/skin_windows.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "testsupport/wintest.hpp"

namespace launcher {
namespace {

using kt::testing::hostWindow;
using kt::testing::memoryCanvas;
using kt::testing::pumpFor;

// Canvas pixels read as 0xRRGGBB, the reverse of colorRef's order: chromeBrown is 0x834000 here
// and 0x004083 there.
std::uint32_t rgbOf(rgba c) { return std::uint32_t{c.r} << 16 | std::uint32_t{c.g} << 8 | c.b; }

// The colour of a face pixel as the canvas stores it.
std::uint32_t faceAt(const skinBitmap& b, int x, int y) {
  // The bitmap stores blue first, so byte 2 is red and goes to the top.
  const unsigned char* p = &b.pixels[(std::size_t(y) * b.width() + x) * 4];
  return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

// Fills what drawChromeButton reads, plus the control type; the remaining fields stay zero. The
// rectangle starts at the canvas's origin.
drawItem itemFor(HDC dc, int w, int h, UINT state) {
  drawItem item{};
  item.CtlType = ODT_BUTTON;
  item.itemState = state;
  item.hDC = dc;
  item.rcItem = {0, 0, w, h};
  return item;
}

TEST(SkinWindows, PaintCopiesTheWholeBitmapWithOneCall) {
  skinBitmap b;
  b.header.width = 2;
  // Negative for top-down rows, as in each skinBitmap; a positive height would put blue and white
  // on top.
  b.header.height = -2;
  b.pixels = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};  // red green / blue white

  // Static, so that the recorder below needs no capture: only a lambda without captures converts
  // to the plain function pointer paint takes.
  static struct {
    int calls = 0;
    int args[10]{};
    const void* bits = nullptr;
    const BITMAPINFO* info = nullptr;
  } seen;
  // Clears what an earlier run of this test in the same process may have left.
  seen = {};
  const auto record = [](HDC, int x, int y, int w, int h, int sx, int sy, int sw, int sh, const void* bits,
                         const BITMAPINFO* info, UINT usage, DWORD rop) -> int {
    ++seen.calls;
    const int a[10] = {x, y, w, h, sx, sy, sw, sh, static_cast<int>(usage), static_cast<int>(rop)};
    std::copy(a, a + 10, seen.args);
    seen.bits = bits;
    seen.info = info;
    return h;
  };
  // The device context may be null because the recorder ignores it. The rectangle's edges 3, 4,
  // 13, 10 must arrive as position (3, 4) and size 10 x 6.
  paint(b, record, nullptr, {3, 4, 13, 10});
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(std::vector<int>(seen.args, seen.args + 10),
            (std::vector<int>{3, 4, 10, 6, 0, 0, 2, 2, DIB_RGB_COLORS, static_cast<int>(SRCCOPY)}));
  // The bits and the header are handed over in place, so the same addresses must arrive.
  EXPECT_EQ(seen.bits, b.pixels.data());
  EXPECT_EQ(static_cast<const void*>(seen.info), static_cast<const void*>(&b.header));

  // Through the system: each pixel stretched to 2 x 2, top row first.
  memoryCanvas canvas(6, 6);
  // The target covers columns and rows 1 to 4 of the 6 x 6 canvas; the corners (0, 0) and (5, 5)
  // lie outside it and must keep the canvas's starting colour.
  paint(b, ::StretchDIBits, canvas.dc(), {1, 1, 5, 5});
  EXPECT_EQ(canvas.at(0, 0), 0x010203u);
  EXPECT_EQ(canvas.at(1, 1), 0xFF0000u);
  EXPECT_EQ(canvas.at(2, 2), 0xFF0000u);
  EXPECT_EQ(canvas.at(3, 1), 0x00FF00u);
  EXPECT_EQ(canvas.at(1, 3), 0x0000FFu);
  EXPECT_EQ(canvas.at(4, 4), 0xFFFFFFu);
  EXPECT_EQ(canvas.at(5, 5), 0x010203u);
}

TEST(SkinWindows, ChromeButtonFaces) {
  const auto art = loadChromeButton("login-close", 34);
  ASSERT_TRUE(art) << art.error().text();
  const struct {
    const char* name;
    UINT state;
    bool hover;
    const skinBitmap& face;
  } rows[] = {
      {"normal", 0, false, art->normal},
      {"hover", 0, true, art->hover},
      {"pressed", ODS_SELECTED, false, art->pressed},
      {"pressed beats hover", ODS_SELECTED, true, art->pressed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    memoryCanvas canvas(34, 30);
    drawChromeButton(itemFor(canvas.dc(), 34, 30, row.state), &*art, "", 0, row.hover);
    // Two opposite corners show the ground, (17, 15) the middle of the glyph, and (10, 8) a point
    // nearer the glyph's upper left.
    for (const auto& [x, y] : {std::pair{0, 0}, {17, 15}, {33, 29}, {10, 8}})
      EXPECT_EQ(canvas.at(x, y), faceAt(row.face, x, y)) << x << "," << y;
  }
}

TEST(SkinWindows, FocusRectangleTwoPixelsInside) {
  const auto art = loadIconButton("play-icon-min");
  ASSERT_TRUE(art);
  memoryCanvas plain(28, 30), focused(28, 30);
  drawChromeButton(itemFor(plain.dc(), 28, 30, 0), &*art, "", 0, false);
  drawChromeButton(itemFor(focused.dc(), 28, 30, ODS_FOCUS), &*art, "", 0, false);
  int changedOnRing = 0, changedElsewhere = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 28; ++x) {
      // The 28 x 30 rectangle shrunk by 2 on each side is {2, 2, 26, 28}. Right and bottom are
      // exclusive, so the line runs on columns 2 and 25 and rows 2 and 27.
      const bool ring = (x >= 2 && x <= 25 && y >= 2 && y <= 27) && (x == 2 || x == 25 || y == 2 || y == 27);
      if (plain.at(x, y) != focused.at(x, y)) ++(ring ? changedOnRing : changedElsewhere);
    }
  // That ring has 2 * 24 + 2 * 26 - 4 = 96 pixels, of which a dotted line changes about half.
  EXPECT_GT(changedOnRing, 40);  // a dotted line around 26 x 28 pixels
  EXPECT_EQ(changedElsewhere, 0);
}

TEST(SkinWindows, TextInTheForegroundColour) {
  // The pressed row has hover set too: pressing must win for the fill and also keep the text
  // cream.
  const struct {
    const char* name;
    UINT state;
    bool hover;
    rgba fill, text;
  } rows[] = {
      {"normal", 0, false, chromeBrown, chromeCream},
      {"hover", 0, true, chromeBrownHover, chromeWhite},
      {"pressed", ODS_SELECTED, true, chromeBrownDeep, chromeCream},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    memoryCanvas canvas(120, 30);
    // Null art selects the plain brown fill instead of a picture.
    drawChromeButton(itemFor(canvas.dc(), 120, 30, row.state), nullptr, "ĐĂNG", 0, row.hover);
    EXPECT_EQ(canvas.at(0, 0), rgbOf(row.fill));
    EXPECT_EQ(canvas.at(119, 29), rgbOf(row.fill));
    int ink = 0;
    // Counts exact matches only, so the blended pixels at the letters' smoothed edges do not add
    // to the ink.
    for (std::uint32_t p : canvas.pixels()) ink += p == rgbOf(row.text);
    EXPECT_GT(ink, 20) << "no pixel in the text colour";
  }

  // The inset moves the text's box: centred text moves by half of it.
  const auto firstInk = [](std::int32_t inset) {
    memoryCanvas canvas(160, 30);
    drawChromeButton(itemFor(canvas.dc(), 160, 30, 0), nullptr, "Vào", inset, false);
    // Columns are the outer loop, so the first pixel that differs from the fill gives the text's
    // leftmost column; -1 means that nothing was drawn.
    for (int x = 0; x < 160; ++x)
      for (int y = 0; y < 30; ++y)
        if (canvas.at(x, y) != rgbOf(chromeBrown)) return x;
    return -1;
  };
  const int plain = firstInk(0), moved = firstInk(40);
  ASSERT_GT(plain, 0);
  // An inset of 40 narrows the box from the left and moves its centre by 20; one pixel is allowed
  // for rounding.
  EXPECT_NEAR(moved - plain, 20, 1);
}

TEST(SkinWindows, ChromeButtonWindowAndHoverTracking) {
  hostWindow host(100, 100, 400, 200);
  // The tracker asks which window is visible under the cursor, so the host must lie above any
  // other window. It is raised without being activated.
  SetWindowPos(host.get(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  const HWND a = createChromeButton(host.get(), GetModuleHandleW(nullptr), chromeMinimize, "Thu nhỏ", 10, 20, 34);
  const HWND b = createChromeButton(host.get(), GetModuleHandleW(nullptr), chromeClose, "Đóng", 60, 20, 28);
  ASSERT_TRUE(a && b);
  // Child, tab stop and owner-draw, as the default focus gives. The visible bit is masked out on
  // both sides and checked by the next line instead.
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(a, GWL_STYLE)) & ~WS_VISIBLE, 0x5001000Bu & ~WS_VISIBLE);
  EXPECT_TRUE(IsWindowVisible(a));
  EXPECT_EQ(GetDlgCtrlID(a), chromeMinimize);
  wchar_t text[32];
  GetWindowTextW(a, text, 32);
  EXPECT_EQ(std::wstring(text), L"Thu nhỏ");
  RECT r;
  GetWindowRect(b, &r);
  EXPECT_EQ(r.right - r.left, 28);
  EXPECT_EQ(r.bottom - r.top, 30);

  hoverTracker tracker;
  // The null entry stands for a button that was not created; poll has to skip it.
  const HWND controls[] = {nullptr, a, b};
  // SetCursorPos takes screen coordinates, hence the conversion. Pumping messages afterwards gives
  // the move time to take effect.
  const auto moveTo = [&](HWND w, int x, int y) {
    POINT p{x, y};
    ClientToScreen(w, &p);
    SetCursorPos(p.x, p.y);
    pumpFor(50);
  };
  moveTo(a, 5, 5);
  tracker.poll(controls);
  EXPECT_EQ(tracker.current, a);
  EXPECT_TRUE(tracker.over(a));
  EXPECT_FALSE(tracker.over(b));
  EXPECT_FALSE(tracker.over(nullptr));
  moveTo(b, 3, 3);
  tracker.poll(controls);
  EXPECT_EQ(tracker.current, b);
  // The buttons end at column 88 and row 50, so this point is bare host window.
  moveTo(host.get(), 300, 150);  // over the window, no button
  tracker.poll(controls);
  EXPECT_EQ(tracker.current, nullptr);
  // With nothing hovered, current is null as well; a null control must still not count as hovered.
  EXPECT_FALSE(tracker.over(nullptr));
}

TEST(SkinWindows, ChromePointReadsSignedHalves) {
  hostWindow host(100, 120, 300, 200);
  // The screen position of the client area's corner, which chromePoint has to subtract from each
  // point.
  POINT origin{0, 0};
  ClientToScreen(host.get(), &origin);
  const struct {
    // The low half is x and the high half y: 0x00C80064 is (100, 200). In 0x8000FFFF the halves
    // are -1 and the smallest 16-bit number, -32768.
    LPARAM lParam;
    int screenX, screenY;
  } rows[] = {
      {static_cast<LPARAM>(0xFFF6FFF6), -10, -10},
      {static_cast<LPARAM>(0x00C80064), 100, 200},
      {static_cast<LPARAM>(0x8000FFFF), -1, -32768},
      {static_cast<LPARAM>(0xFFFFFFFF00C80064ull), 100, 200},  // the upper half of a 64-bit lParam is not read
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lParam);
    const clientPoint p = chromePoint(host.get(), row.lParam);
    EXPECT_EQ(p.x, row.screenX - origin.x);
    EXPECT_EQ(p.y, row.screenY - origin.y);
  }
}

TEST(SkinWindows, CenteredInTheWorkArea) {
  RECT work{};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  // The tests' Xvfb screen is 1280 x 1024 and Wine keeps no room for a task bar.
  ASSERT_EQ(work.right - work.left, 1280);
  ASSERT_EQ(work.bottom - work.top, 1024);
  // The wanted rectangles are relative to the work area's corner. A 1277 x 1 window has margins 3
  // / 2 = 1 and 1023 / 2 = 511.
  const struct {
    std::int32_t w, h;
    kt::windowRect want;
  } rows[] = {
      {900, 569, {190, 227, 1090, 796}},
      {1000, 630, {140, 197, 1140, 827}},
      {1279, 1023, {0, 0, 1279, 1023}},  // odd differences truncate to 0
      {1277, 1, {1, 511, 1278, 512}},
      {2000, 2000, {0, 0, 2000, 2000}},  // larger: the top-left corner
      {1280, 3000, {0, 0, 1280, 3000}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.w << " x " << row.h);
    const kt::windowRect got = centeredWindow(row.w, row.h);
    EXPECT_EQ(got, (kt::windowRect{work.left + row.want.left, work.top + row.want.top, work.left + row.want.right,
                               work.top + row.want.bottom}));
  }
}

TEST(SkinWindows, ChromeTextFontIsMadeOnce) {
  const HFONT f = chromeTextFont();
  ASSERT_TRUE(f);
  // The same handle again, not an equal font: a new one on each call would use up GDI objects.
  EXPECT_EQ(chromeTextFont(), f);
  LOGFONTW lf{};
  // Returns the font as it was asked for, so the face name matches even where the system draws
  // with a substitute.
  ASSERT_TRUE(GetObjectW(f, sizeof lf, &lf));
  EXPECT_EQ(lf.lfHeight, 18);
  EXPECT_EQ(lf.lfWeight, 700);
  EXPECT_EQ(lf.lfCharSet, DEFAULT_CHARSET);
  EXPECT_EQ(std::wstring(lf.lfFaceName), L"Segoe UI");
}

// Every chrome button face as the windows draw it, side by side, saved for a look.
TEST(SkinWindows, FacesScreenshot) {
  struct face {
    chromeButton art;
    int width;
  };
  std::vector<face> faces;
  for (const char* name : {"login-minimize", "login-close"}) {
    auto b = loadChromeButton(name, 34);
    ASSERT_TRUE(b);
    faces.push_back({std::move(*b), 34});
  }
  for (const char* name : {"play-icon-min", "play-icon-max", "play-icon-restore", "play-icon-close"}) {
    auto b = loadIconButton(name);
    ASSERT_TRUE(b);
    faces.push_back({std::move(*b), 28});
  }
  // One column per face and one row per state: six faces make a picture of 240 x 120.
  const int cell = 40, w = cell * int(faces.size()), h = 3 * cell;
  memoryCanvas canvas(w, h, RGB(255, 255, 255));
  for (std::size_t i = 0; i < faces.size(); ++i)
    for (int state = 0; state < 3; ++state) {
      drawItem item = itemFor(canvas.dc(), 0, 0, state == 2 ? ODS_SELECTED : 0);
      // Replaces the empty rectangle from itemFor. A face 34 wide placed at 3 ends at 37 and its
      // 30 rows run from 5 to 35, so neighbours in the 40-pixel cells never touch.
      item.rcItem = {int(i) * cell + 3, state * cell + 5, int(i) * cell + 3 + faces[i].width, state * cell + 35};
      drawChromeButton(item, &faces[i].art, "", 0, state == 1);
    }
  const std::string path = "chrome-button-faces.png";
  ASSERT_TRUE(kt::testing::savePNG(path, kt::testing::imageFromBGRX(canvas.pixels(), w, h)));
  wchar_t full[MAX_PATH];
  // The picture goes to the current directory, so the full path is printed to make it easy to
  // find.
  GetFullPathNameW(L"chrome-button-faces.png", MAX_PATH, full, nullptr);
  std::printf("chrome button faces (rows: normal, hover, pressed): %ls\n", full);
}

}  // namespace
}  // namespace launcher
