#include "cmd/launcher/game/play_windows.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/windowobject_windows.hpp"
#include "lib/wide.hpp"

namespace launcher {
namespace {

constexpr UINT_PTR playTimer = 1;
constexpr DWORD playWindowStyle =
    WS_POPUP | WS_CLIPCHILDREN | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
static_assert(playWindowStyle == 0x820F0000);
constexpr int playWidth = 1000, playHeight = 630;
constexpr const char* buttonLabels[] = {"Thu nhỏ", "Phóng to hoặc khôi phục", "Đóng cửa sổ chơi"};
// How long closing waits for the killed projector to be gone, and an embedding that failed for
// the projector to have ended first.
constexpr DWORD endWaitMs = 1000, exitLookMs = 500;
// How long the UI thread may miss its ticks while the projector does not answer.
constexpr auto holdUpLimit = std::chrono::milliseconds(2000);

}  // namespace

// Kills a projector that holds up the UI thread: the tick beats, and a thread of the guard's own
// looks every quarter second whether the beats have stopped for holdUpLimit while the window the
// UI thread may be waiting for (the one being embedded, then the embedded one) does not answer.
class playHost::hangGuard {
 public:
  explicit hangGuard(const projectorProcess& game) : process_(game.handle()), thread_([this] { run(); }) {}
  hangGuard(const hangGuard&) = delete;
  hangGuard& operator=(const hangGuard&) = delete;
  ~hangGuard() {
    {
      const std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // On the UI thread, each tick.
  void beat() { beat_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  // On the UI thread: the projector's window that calls of the UI thread may wait for, or 0.
  void watch(HWND w) {
    beat();
    watched_.store(w);
  }
  // Whether the guard ended the projector.
  [[nodiscard]] bool ended() const { return ended_.load(); }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; })) {
      const HWND w = watched_.load();
      if (!w) continue;
      const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(beat_.load()));
      if (std::chrono::steady_clock::now() - last >= holdUpLimit && !projectorAnswers(w, 200)) {
        ended_.store(true);
        TerminateProcess(process_, 1);
      }
    }
  }

  const HANDLE process_;  // the host's, which outlives the guard
  std::atomic<std::chrono::steady_clock::rep> beat_{std::chrono::steady_clock::now().time_since_epoch().count()};
  std::atomic<HWND> watched_{nullptr};
  std::atomic<bool> ended_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once everything it reads is made
};

void paintPlayBar(HDC dc, std::int32_t width) {
  const kt::win::gdi<HBRUSH> brush(CreateSolidBrush(colorRef(iconGround)));
  const RECT bar{0, 0, width, playBarHeight};
  FillRect(dc, &bar, brush.get());
}

playHost::playHost(closeCallback onClose, projectorTimings timings)
    : onClose(std::move(onClose)), timings_(timings) {}

kt::result<std::unique_ptr<playHost>> newPlayHost(playHost::closeCallback onClose, projectorTimings timings) {
  std::array<chromeButton, 4> art;
  const char* names[] = {"play-icon-min", "play-icon-max", "play-icon-restore", "play-icon-close"};
  for (std::size_t i = 0; i < art.size(); ++i) {
    auto b = loadIconButton(names[i]);
    if (!b) return kt::fail(b.error());
    art[i] = std::move(*b);
  }
  std::unique_ptr<playHost> host(new playHost(std::move(onClose), timings));
  host->art = std::move(art);
  host->titleFont.reset(CreateFontW(20, 0, 0, 0, 400, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0, L"Segoe UI"));
  WNDCLASSW wc{};
  wc.lpfnWndProc = &playHost::procedure;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  wc.lpszClassName = playWindowClass;
  // A second host of the same process finds the class registered, with this same procedure.
  if (!RegisterClassW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return kt::fail(kt::win::failed("đăng ký cửa sổ chơi"));
  return host;
}

playHost::~playHost() {
  // The launcher is going: the play ends with it, and no one is told.
  if (!window_) return;
  KillTimer(window_.get(), playTimer);
  endProjector();
}

kt::result<> playHost::open(const std::string& exe, const std::string& url) {
  if (window_) return kt::fail("game đang chạy");
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  const kt::windowRect at = centeredWindow(playWidth, playHeight);
  const HWND w = CreateWindowExW(0, playWindowClass, L"Korvi-Tal · Cửa sổ chơi", playWindowStyle, at.left, at.top,
                                 playWidth, playHeight, nullptr, nullptr, instance, this);
  if (!w) return kt::fail(kt::win::failed("tạo cửa sổ chơi"));
  window_.reset(w);
  const auto abandon = [this] {
    window_.reset();
    flash = nullptr;
    buttons = {};
  };

  for (int i = 1; i <= 3; ++i) {
    const char* label = buttonLabels[i - 1];
    // Not in the tab order: the keyboard belongs to the game.
    buttons[std::size_t(i)] =
        createChromeButton(w, instance, chromeMenu + i, label, 850 + 34 * i, 0, 28, chromeFocus::none);
    if (!buttons[std::size_t(i)]) {
      abandon();
      return kt::fail(kt::errorf("tạo nút %s", label));
    }
  }

  // At their places for the real client area, which the sizing border makes narrower than 1000.
  layout();

  auto started = startProjector(exe, url);
  if (!started) {
    abandon();
    return kt::fail(started.error());
  }
  process = std::move(*started);
  deadline = std::chrono::steady_clock::now() + timings_.deadline;
  guard_ = std::make_unique<hangGuard>(process);

  if (!SetTimer(w, playTimer, static_cast<UINT>(timings_.tick.count()), nullptr)) {
    const kt::error why = kt::win::failed("theo dõi cửa sổ game");
    guard_.reset();
    process.kill();
    process = {};
    abandon();
    return kt::fail(why);
  }
  ShowWindow(w, SW_SHOW);
  return {};
}

LRESULT CALLBACK playHost::procedure(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = kt::windowObject<playHost>(hwnd, msg, lParam);
  if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
  return self->handle(hwnd, msg, wParam, lParam);
}

LRESULT playHost::handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_SIZE:
      layout();
      return 0;
    case WM_PAINT:
      paintWindow(hwnd);
      return 0;
    case WM_CLOSE:
      closeGame(std::nullopt);
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wParam) == WA_INACTIVE) return DefWindowProcW(hwnd, msg, wParam, lParam);
      // Already with the game: the system's own handling would move the focus to this window,
      // which tells the game's window first and waits for it.
      if (flash && GetFocus() == flash) return 0;
      DefWindowProcW(hwnd, msg, wParam, lParam);
      focusGame();
      return 0;
    case WM_SETFOCUS:
    case WM_LBUTTONDOWN:
      focusGame();
      return 0;
    case WM_DRAWITEM:
      drawButton(*reinterpret_cast<const drawItem*>(lParam));
      return 1;
    case WM_NCHITTEST: {
      const LRESULT hit = DefWindowProcW(hwnd, msg, wParam, lParam);
      if (hit != HTCLIENT) return hit;
      const clientPoint p = chromePoint(hwnd, lParam);
      RECT client{};
      GetClientRect(hwnd, &client);
      return inPlayDragZone(p.x, p.y, client.right) ? HTCAPTION : hit;
    }
    case WM_COMMAND:
      // A click: the id, and BN_CLICKED (0) above it.
      switch (wParam) {
        case chromeMinimize:
          // Restoring the window later moves the focus to it, which tells the game's window; one
          // that hangs by then would hold that up, so the game gives up the focus now if it can.
          if (flash && GetFocus() == flash && projectorAnswers(flash)) SetFocus(nullptr);
          ShowWindow(hwnd, SW_MINIMIZE);
          break;
        case chromeMaximize:
          toggleSize();
          focusGame();  // back to the game, wherever the system moved the focus
          break;
        case chromeClose:
          closeGame(std::nullopt);
          break;
        default:
          break;
      }
      return 0;
    case WM_TIMER:
      if (wParam == playTimer) tick();
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

void playHost::paintWindow(HWND hwnd) {
  PAINTSTRUCT ps;
  const HDC dc = BeginPaint(hwnd, &ps);
  RECT client{};
  GetClientRect(hwnd, &client);
  paintPlayBar(dc, client.right);
  const HGDIOBJ old = SelectObject(dc, titleFont.get());
  SetTextColor(dc, RGB(255, 255, 255));
  SetBkMode(dc, TRANSPARENT);
  RECT title{8, 0, client.right, playBarHeight};
  DrawTextW(dc, L"Korvi-Tal", -1, &title, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
  SelectObject(dc, old);
  EndPaint(hwnd, &ps);
}

void playHost::drawButton(const drawItem& item) {
  const int which = playButtonArt(static_cast<int>(item.CtlID), IsZoomed(window_.get()) != FALSE);
  if (which < 0) return;
  drawChromeButton(item, &art[std::size_t(which)], "", 0, hover.over(item.hwndItem));
}

void playHost::tick() {
  if (guard_) guard_->beat();
  hover.poll(std::span<const HWND>(buttons).subspan(1));
  if (process.ended()) {
    // Ended by the guard before its window was embedded: it never showed a window that answered.
    closeGame(guard_ && guard_->ended() && !flash ? errProjectorNoWindow : errProjectorExited);
  } else if (flash) {
    RECT client{};
    GetClientRect(window_.get(), &client);
    placeGame(client);
  } else if (std::chrono::steady_clock::now() > deadline) {
    closeGame(errProjectorNoWindow);
  } else if (const HWND found = findProjectorWindow(process.pid()); found && projectorAnswers(found)) {
    // A window that does not answer is tried again on the next tick, until the deadline.
    guard_->watch(found);
    if (auto embedded = embedProjector(window_.get(), found); !embedded) {
      closeGame(guard_ && guard_->ended()        ? errProjectorNoWindow
                : process.endsWithin(exitLookMs) ? errProjectorExited
                                                 : embedded.error());
      return;
    }
    flash = found;
    guard_->watch(flash);
    layout();
    ShowWindowAsync(flash, SW_SHOW);
    focusGame();
  }
}

void playHost::layout() {
  if (!window_) return;
  RECT client{};
  GetClientRect(window_.get(), &client);
  if (!playLayoutFits(client.right, client.bottom)) return;
  for (int i = 1; i <= 3; ++i) {
    const HWND b = buttons[std::size_t(i)];
    if (!b) continue;
    SetWindowPos(b, nullptr, playButtonLeft(client.right, i), 0, 28, playBarHeight, SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(b, nullptr, FALSE);
  }
  InvalidateRect(window_.get(), nullptr, TRUE);
  placeGame(client);
}

void playHost::placeGame(const RECT& client) {
  if (!flash || client.right <= 0 || client.bottom <= playBarHeight) return;
  const viewport v = gameViewport(client.right, client.bottom);
  RECT now{};
  if (GetWindowRect(flash, &now)) {
    MapWindowPoints(HWND_DESKTOP, window_.get(), reinterpret_cast<POINT*>(&now), 2);
    if (now.left == v.x && now.top == v.y && now.right == v.x + v.width && now.bottom == v.y + v.height) return;
  }
  // Posted to the projector's thread: a projector that hangs holds up nothing here.
  SetWindowPos(flash, nullptr, v.x, v.y, v.width, v.height, SWP_NOZORDER | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
}

void playHost::toggleSize() { ShowWindow(window_.get(), IsZoomed(window_.get()) ? SW_RESTORE : SW_MAXIMIZE); }

void playHost::focusGame() {
  if (flash && !IsIconic(window_.get())) focusProjector(flash);
}

void playHost::endProjector() {
  guard_.reset();
  process.kill();
  // Destroying the window destroys the projector's embedded one too, which waits for the
  // projector's thread unless that thread is gone.
  (void)process.endsWithin(endWaitMs);
  flash = nullptr;
  buttons = {};
  process = {};
  // Messages of the window's destruction go past this host.
  window_.reset();
}

void playHost::closeGame(std::optional<kt::error> why) {
  if (!window_) return;
  KillTimer(window_.get(), playTimer);
  endProjector();
  onClose(std::move(why));
}

}  // namespace launcher
