/*
 * Runs a piece of work on a second thread while the calling thread shows a small window with its
 * progress. The callback given to the work stores the figures in shared and posts msgProgress, and
 * procedure then has update move the bar. When the work returns, msgDone ends the message loop,
 * the thread is joined and the work's result is handed back.
 */
#include "cmd/launcher/classic/progress_windows.hpp"

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

#include "cmd/launcher/game/skin_windows.hpp"
#include "lib/wide_windows.hpp"
#include "lib/windowobject_windows.hpp"

namespace launcher {
namespace {

constexpr UINT msgProgress = WM_APP + 1;  // the latest figures are in the shared state
constexpr UINT msgDone = WM_APP + 2;
constexpr int clientWidth = 380, clientHeight = 104;
constexpr wchar_t className[] = L"KorviTalDownloadWindow";

// What the download thread hands the window: the latest figures, and whether a message is
// already on its way (so a fast download posts a few messages, not one per block).
struct shared {
  // A total of 0 or less means the size is unknown.
  std::atomic<std::int64_t> received{0}, total{-1};
  std::atomic<bool> posted{false};
  std::atomic<bool> started{false};
};

struct windowState {
  shared* progress = nullptr;
  HWND bar = nullptr;
  bool marquee = false;
  // Starts below the range so that the first percentage, even 0, counts as a change.
  int percent = -1;
};

void update(HWND hwnd, windowState& st) {
  const std::int64_t received = st.progress->received.load(), total = st.progress->total.load();
  // The window is created hidden and appears with the first figures, so work that reports none
  // never flashes it up.
  if (!IsWindowVisible(hwnd)) ShowWindow(hwnd, SW_SHOW);
  if (total > 0) {
    if (st.marquee) {
      // The animation is stopped before its style is removed, after which the bar can show a
      // position again.
      SendMessageW(st.bar, PBM_SETMARQUEE, FALSE, 0);
      SetWindowLongPtrW(st.bar, GWL_STYLE, GetWindowLongPtrW(st.bar, GWL_STYLE) & ~PBS_MARQUEE);
      st.marquee = false;
    }
    // Multiplying first keeps the fraction: 50 of 200 gives 5000 / 200 = 25. The clamp holds the
    // bar in range if more arrives than the stated total.
    const int percent = static_cast<int>(std::clamp<std::int64_t>(received * 100 / total, 0, 100));
    if (percent != st.percent) SendMessageW(st.bar, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
    st.percent = percent;
  } else if (!st.marquee) {
    SetWindowLongPtrW(st.bar, GWL_STYLE, GetWindowLongPtrW(st.bar, GWL_STYLE) | PBS_MARQUEE);
    SendMessageW(st.bar, PBM_SETMARQUEE, TRUE, 30);
    st.marquee = true;
  }
}

LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* st = kt::windowObject<windowState>(hwnd, msg, lp);
  switch (msg) {
    case msgProgress:
      if (st) {
        // Cleared before update reads the figures: a report that comes in during the read posts
        // again, so the latest figures are not missed.
        st->progress->posted.store(false);
        update(hwnd, *st);
      }
      return 0;
    case WM_CLOSE:
      return 0;  // it closes when the download ends
    case WM_CTLCOLORSTATIC:
      SetBkMode(reinterpret_cast<HDC>(wp), TRANSPARENT);
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

kt::result<> withDownloadWindow(const std::function<kt::result<>(const downloadProgress&)>& work) {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&icc);
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = procedure;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
  wc.lpszClassName = className;
  RegisterClassW(&wc);  // a second call in the same process fails harmlessly

  // Both live on this stack frame and are used by the thread and the window, so the thread is
  // joined and the window destroyed before returning.
  shared progress;
  windowState st{&progress};
  const DWORD style = WS_POPUP | WS_CAPTION;
  RECT outer{0, 0, clientWidth, clientHeight};
  AdjustWindowRectEx(&outer, style, FALSE, 0);
  const kt::windowRect at = centeredWindow(outer.right - outer.left, outer.bottom - outer.top);
  HWND hwnd = CreateWindowExW(0, className, L"Korvina", style, at.left, at.top, at.right - at.left,
                              at.bottom - at.top, nullptr, nullptr, instance, &st);
  // Without a window the work still runs, on the calling thread and with an empty callback.
  if (!hwnd) return work({});

  const kt::win::gdi<HFONT> font(CreateFontW(19, 0, 0, 0, 500, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0, L"Segoe UI"));
  HWND text = CreateWindowExW(0, L"STATIC", kt::wide("Đang tải Flash Player…").c_str(), WS_CHILD | WS_VISIBLE | SS_NOPREFIX,
                              20, 18, clientWidth - 40, 24, hwnd, nullptr, instance, nullptr);
  st.bar = CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE, 20, 54, clientWidth - 40, 22, hwnd,
                           nullptr, instance, nullptr);
  if (text && font) SendMessageW(text, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), TRUE);
  if (st.bar) SendMessageW(st.bar, PBM_SETRANGE32, 0, 100);

  std::optional<kt::result<>> done;
  std::thread worker([&] {
    done = work([&progress, hwnd](std::int64_t received, std::int64_t total) {
      progress.received.store(received);
      progress.total.store(total);
      // exchange returns the old value, so a report posts a message if none is waiting and
      // otherwise just leaves its newer figures.
      if (!progress.posted.exchange(true)) PostMessageW(hwnd, msgProgress, 0, 0);
    });
    // Posted after done is filled, so the result exists once the loop sees this message.
    PostMessageW(hwnd, msgDone, 0, 0);
  });

  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    if (m.hwnd == hwnd && m.message == msgDone) break;
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  // The thread posts to hwnd, so it must end before the window is destroyed. Joining also makes
  // done ready to read.
  worker.join();
  DestroyWindow(hwnd);
  return std::move(*done);
}

}  // namespace launcher
