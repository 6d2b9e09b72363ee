// Helpers of the Windows window tests: a message pump that waits for a condition, a plain
// top-level window to host things in, a recorder of the callbacks a window or game reports its
// end through, and screenshots saved as PNG artefacts.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "lib/png.hpp"

namespace kt::testing {

// Handles this thread's messages for ms.
inline void pumpFor(DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  for (;;) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(end - now, 20)), QS_ALLINPUT);
  }
}

// Handles messages until done() holds or limit passes; done()'s last answer.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return done();
    pumpFor(20);
  }
}

// A plain visible top-level window of the given client size, destroyed when it goes.
class hostWindow {
 public:
  hostWindow(int x, int y, int clientWidth, int clientHeight) {
    static const ATOM cls = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = DefWindowProcW;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
      wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH));
      wc.lpszClassName = L"KorviTalTestHost";
      return RegisterClassW(&wc);
    }();
    (void)cls;
    RECT r{0, 0, clientWidth, clientHeight};
    AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, FALSE, 0);
    hwnd_ = CreateWindowExW(0, L"KorviTalTestHost", L"Cửa sổ thử", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, x, y,
                            r.right - r.left, r.bottom - r.top, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
    pumpFor(50);
  }
  ~hostWindow() {
    if (hwnd_) DestroyWindow(hwnd_);
  }
  hostWindow(const hostWindow&) = delete;
  hostWindow& operator=(const hostWindow&) = delete;
  [[nodiscard]] HWND get() const { return hwnd_; }

 private:
  HWND hwnd_ = nullptr;
};

// The outcomes handed to an end-of-game callback, from any thread.
class endRecorder {
 public:
  void clear() {
    const std::lock_guard lock(mu_);
    ends_.clear();
  }
  void operator()(std::optional<kt::error> e) {
    const std::lock_guard lock(mu_);
    ends_.push_back(e ? e->text() : std::string());
  }
  [[nodiscard]] std::vector<std::string> ends() const {
    const std::lock_guard lock(mu_);
    return ends_;
  }
  [[nodiscard]] std::size_t count() const { return ends().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ends_;  // "" for none
};

// The window's rectangle in the client coordinates of another window.
inline RECT rectIn(HWND w, HWND parent) {
  RECT r{};
  GetWindowRect(w, &r);
  MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

inline bool sameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Blue, green, red of 32-bit top-down pixels as an RGB(A) picture.
inline kt::image imageFromBGRX(const std::vector<std::uint32_t>& px, int w, int h) {
  kt::image img;
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  img.rgba.resize(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < px.size() && i * 4 < img.rgba.size(); ++i) {
    img.rgba[i * 4] = static_cast<unsigned char>(px[i] >> 16);
    img.rgba[i * 4 + 1] = static_cast<unsigned char>(px[i] >> 8);
    img.rgba[i * 4 + 2] = static_cast<unsigned char>(px[i]);
    img.rgba[i * 4 + 3] = 255;
  }
  return img;
}

// The pixels of a rectangle of the screen, 0x00RRGGBB, rows top-down.
inline std::vector<std::uint32_t> screenPixels(const RECT& r) {
  const int w = r.right - r.left, h = r.bottom - r.top;
  std::vector<std::uint32_t> px(std::size_t(w) * h);
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  GdiFlush();
  std::memcpy(px.data(), bits, px.size() * 4);
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return px;
}

// Saves pixels as a PNG file; true when written.
inline bool savePNG(const std::string& path, const kt::image& img) {
  const auto png = kt::encodePNG(img);
  if (!png) return false;
  std::ofstream out(path, std::ios::binary);
  out.write(png->data(), static_cast<std::streamsize>(png->size()));
  return static_cast<bool>(out);
}

}  // namespace kt::testing
