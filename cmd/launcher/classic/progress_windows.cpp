#include "cmd/launcher/classic/progress_windows.hpp"

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "cmd/launcher/classic/download_figures.hpp"
#include "cmd/launcher/game/skin_windows.hpp"
#include "lib/context.hpp"
#include "lib/wide_windows.hpp"
#include "lib/win32_windows.hpp"

namespace launcher {
namespace {

constexpr UINT msgWork = WM_APP + 1;  // the download thread's queue
constexpr int clientWidth = 400, clientHeight = 140, cancelId = IDCANCEL;
constexpr wchar_t className[] = L"KorviTalDownloadWindow";

// The window's state, on its thread only.
struct windowState {
  kt::cancelFunc cancel;
  kt::win::uiQueue* queue = nullptr;
  HWND text = nullptr, bar = nullptr, button = nullptr;
  bool marquee = false, cancelled = false, finished = false;
  int percent = -1;
  downloadRate rate;
};

void setMarquee(windowState& st, bool on) {
  if (st.marquee == on) return;
  const LONG_PTR style = GetWindowLongPtrW(st.bar, GWL_STYLE);
  if (on) {
    SetWindowLongPtrW(st.bar, GWL_STYLE, style | PBS_MARQUEE);
    SendMessageW(st.bar, PBM_SETMARQUEE, TRUE, 30);
  } else {
    SendMessageW(st.bar, PBM_SETMARQUEE, FALSE, 0);
    SetWindowLongPtrW(st.bar, GWL_STYLE, style & ~PBS_MARQUEE);
  }
  st.marquee = on;
}

void update(windowState& st, std::int64_t received, std::int64_t total) {
  if (st.cancelled) return;
  st.rate.add(received, downloadRate::clock::now());
  SetWindowTextW(st.text, kt::wide(downloadText(received, total, st.rate.perSecond())).c_str());
  if (total <= 0) {
    setMarquee(st, true);
    return;
  }
  setMarquee(st, false);
  const int percent = static_cast<int>(std::clamp<std::int64_t>(received * 100 / total, 0, 100));
  if (percent != st.percent) SendMessageW(st.bar, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
  st.percent = percent;
}

// Hủy, the close box, Alt+F4 and WM_CLOSE: the download ends at once; the window stays until it has.
void cancel(windowState& st) {
  if (st.cancelled) return;
  st.cancelled = true;
  st.cancel();
  EnableWindow(st.button, FALSE);
}

LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* st = kt::windowObject<windowState>(hwnd, msg, lp);
  if (st) {
    switch (msg) {
      case msgWork:
        st->queue->drain();
        return 0;
      case WM_CLOSE:
        cancel(*st);
        return 0;
      case WM_COMMAND:
        if (wp == cancelId && reinterpret_cast<HWND>(lp) == st->button) cancel(*st);
        return 0;
      case WM_CTLCOLORSTATIC:
        SetBkMode(reinterpret_cast<HDC>(wp), TRANSPARENT);
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
      default:
        break;
    }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

kt::result<> withDownloadWindow(const std::function<kt::result<>(const downloadHooks&)>& work) {
  auto scope = kt::withCancel(kt::background());
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = procedure;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));  // shared: never destroyed
  wc.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
  wc.lpszClassName = className;
  RegisterClassW(&wc);  // a second call in the same process fails harmlessly

  windowState st{.cancel = scope.cancel};
  constexpr DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
  RECT outer{0, 0, clientWidth, clientHeight};
  AdjustWindowRectEx(&outer, style, FALSE, 0);
  const kt::windowRect at = centeredWindow(outer.right - outer.left, outer.bottom - outer.top);
  kt::win::window window(CreateWindowExW(0, className, L"Korvina", style, at.left, at.top, at.right - at.left,
                                         at.bottom - at.top, nullptr, nullptr, instance, &st));
  if (!window) return work(downloadHooks{.ctx = scope.ctx});
  const HWND hwnd = window.get();

  // The launcher's icon, in the sizes the caption and the task switcher use.
  const auto loadIcon = [&](int cx, int cy) {
    return kt::win::icon(static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                       GetSystemMetrics(cx), GetSystemMetrics(cy), 0)));
  };
  const kt::win::icon big = loadIcon(SM_CXICON, SM_CYICON), small = loadIcon(SM_CXSMICON, SM_CYSMICON);
  if (big) SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big.get()));
  if (small) SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small.get()));

  const kt::win::gdi<HFONT> font(
      CreateFontW(19, 0, 0, 0, 500, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0, L"Segoe UI"));
  st.text = CreateWindowExW(0, L"STATIC", kt::wide(downloadConnecting).c_str(), WS_CHILD | WS_VISIBLE | SS_NOPREFIX,
                            20, 18, clientWidth - 40, 24, hwnd, nullptr, instance, nullptr);
  st.bar = CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE, 20, 52, clientWidth - 40, 22, hwnd,
                           nullptr, instance, nullptr);
  st.button = CreateWindowExW(0, L"BUTTON", kt::wide("Hủy").c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON,
                              clientWidth - 20 - 96, 92, 96, 30, hwnd,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(cancelId)), instance, nullptr);
  for (HWND h : {st.text, st.button})
    if (h && font) SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), TRUE);
  if (st.bar) SendMessageW(st.bar, PBM_SETRANGE32, 0, 100);
  setMarquee(st, true);  // nothing known yet: moving

  const auto queue = kt::win::uiQueue::forWindow(hwnd, msgWork);
  st.queue = queue.get();
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);

  std::optional<kt::result<>> done;
  const kt::win::uiQueue::sender post = queue->poster();
  std::thread worker([&] {
    done = work(downloadHooks{.ctx = scope.ctx, .progress = [&st, post](std::int64_t received, std::int64_t total) {
                                post.post([&st, received, total] { update(st, received, total); });
                              }});
    post.post([&st] { st.finished = true; });
  });

  MSG m;
  while (!st.finished && GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  worker.join();
  queue->close();
  window.reset();
  scope.cancel();
  if (st.cancelled && !*done) return kt::fail(kt::error(downloadCancelled));
  return std::move(*done);
}

}  // namespace launcher
