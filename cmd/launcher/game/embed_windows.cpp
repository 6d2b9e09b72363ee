#include "cmd/launcher/game/embed_windows.hpp"

#include "lib/system_windows.hpp"
#include "lib/wide_windows.hpp"
#include "lib/winargs.hpp"

namespace launcher {

const kt::error errProjectorExited{"Flash Player đã thoát"};
const kt::error errProjectorNoWindow{"Flash Player không mở được cửa sổ game"};
const kt::error errEmbedFailed{"không nhúng được cửa sổ Flash vào launcher"};

namespace {

BOOL CALLBACK projectorTest(HWND window, LPARAM lp) {
  auto* q = reinterpret_cast<projectorQuery*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid != q->pid) return TRUE;
  const HWND owner = GetWindow(window, GW_OWNER);
  const DWORD style = static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE));
  if (!owner && (style & WS_CAPTION) == WS_CAPTION) {
    q->window = window;
    return FALSE;
  }
  return TRUE;
}

// WS_POPUP, WS_CAPTION, WS_SYSMENU, WS_THICKFRAME, WS_MINIMIZEBOX, WS_MAXIMIZEBOX.
constexpr DWORD frameStyles = 0x80CF0000;
// WS_EX_APPWINDOW, WS_EX_CLIENTEDGE, WS_EX_WINDOWEDGE, WS_EX_DLGMODALFRAME.
constexpr DWORD frameExStyles = 0x40301;

}  // namespace

const WNDENUMPROC enumProjector = projectorTest;

HWND findProjectorWindow(std::uint32_t pid) {
  projectorQuery q{pid, nullptr};
  EnumWindows(enumProjector, reinterpret_cast<LPARAM>(&q));
  return q.window;
}

kt::result<> embedProjector(HWND parent, HWND child) {
  const DWORD style = static_cast<DWORD>(GetWindowLongW(child, GWL_STYLE));
  const DWORD exStyle = static_cast<DWORD>(GetWindowLongW(child, GWL_EXSTYLE));
  SetMenu(child, nullptr);
  SetWindowLongW(child, GWL_STYLE, static_cast<LONG>((style & ~frameStyles) | WS_CHILD));
  SetWindowLongW(child, GWL_EXSTYLE, static_cast<LONG>(exStyle & ~frameExStyles));
  SetParent(child, parent);
  if (GetParent(child) != parent) return kt::fail(errEmbedFailed);
  SetWindowPos(child, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  return {};
}

projectorProcess& projectorProcess::operator=(projectorProcess&& o) noexcept {
  if (this != &o) {
    if (handle_) CloseHandle(handle_);
    handle_ = std::exchange(o.handle_, nullptr);
    pid_ = std::exchange(o.pid_, 0);
  }
  return *this;
}

projectorProcess::~projectorProcess() {
  if (handle_) CloseHandle(handle_);
}

bool projectorProcess::ended() const noexcept {
  return !handle_ || WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
}

void projectorProcess::kill() const noexcept {
  if (handle_) TerminateProcess(handle_, 1);
}

kt::result<projectorProcess> startProjector(const std::string& exe, const std::string& url) {
  const std::wstring app = kt::wide(exe);
  std::wstring cmd = kt::wide(kt::quoteWindowsArg(exe) + " " + kt::quoteWindowsArg(url));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return kt::fail(kt::errorf("mở Flash Player: %w", kt::error(kt::systemErrorText(GetLastError()))));
  CloseHandle(pi.hThread);
  return projectorProcess(pi.hProcess, static_cast<std::uint32_t>(pi.dwProcessId));
}

struct embeddedGame::watcher {
  std::thread thread;
  std::atomic<bool> done{false};
};

embeddedGame::embeddedGame(HWND parent, exitCallback onExit, projectorTimings timings)
    : parent(parent), onExit(std::move(onExit)), timings_(timings) {}

std::unique_ptr<embeddedGame> newEmbeddedGame(HWND parent, embeddedGame::exitCallback onExit,
                                              projectorTimings timings) {
  return std::make_unique<embeddedGame>(parent, std::move(onExit), timings);
}

embeddedGame::~embeddedGame() {
  Stop();
  std::vector<std::shared_ptr<watcher>> all;
  {
    const std::lock_guard lock(watchersMu);
    all.swap(watchers);
  }
  for (auto& w : all) {
    if (!w->thread.joinable()) continue;
    if (w->thread.get_id() == std::this_thread::get_id())
      w->thread.detach();
    else
      w->thread.join();
  }
}

kt::result<> embeddedGame::Open(const std::string& exe, const std::string& url, kt::windowRect wanted, bool show) {
  const std::lock_guard lock(mu);
  if (process) return kt::fail("game đang chạy");
  auto started = startProjector(exe, url);
  if (!started) return kt::fail(started.error());
  process = std::make_shared<projectorProcess>(std::move(*started));
  child = nullptr;
  rect = wanted;
  visible = show;
  failure.reset();

  const std::lock_guard watchLock(watchersMu);
  // Watchers of earlier games that have finished are joined here, so that they do not pile up.
  std::erase_if(watchers, [](const std::shared_ptr<watcher>& w) {
    if (!w->done) return false;
    if (w->thread.joinable()) w->thread.join();
    return true;
  });
  auto self = std::make_shared<watcher>();
  self->thread = std::thread(&embeddedGame::watch, this, process, self);
  watchers.push_back(std::move(self));
  return {};
}

void embeddedGame::SetRect(kt::windowRect wanted) {
  const std::lock_guard lock(mu);
  rect = wanted;
  place();
}

void embeddedGame::SetVisible(bool show) {
  const std::lock_guard lock(mu);
  visible = show;
  place();
}

void embeddedGame::Stop() {
  std::shared_ptr<projectorProcess> running;
  {
    const std::lock_guard lock(mu);
    running = process;
  }
  if (running) running->kill();
}

void embeddedGame::watch(std::shared_ptr<projectorProcess> game, std::shared_ptr<watcher> self) {
  const auto deadline = std::chrono::steady_clock::now() + timings_.deadline;
  const auto tick = static_cast<DWORD>(timings_.tick.count());
  // The process handle is the completion signal; waiting on it for one tick is the ticker.
  while (WaitForSingleObject(game->handle(), tick) == WAIT_TIMEOUT) {
    const std::lock_guard lock(mu);
    if (!child && !failure) {
      if (const HWND found = findProjectorWindow(game->pid())) {
        if (auto embedded = embedProjector(parent, found)) {
          child = found;
        } else {
          failure = embedded.error();
          game->kill();
        }
      } else if (std::chrono::steady_clock::now() > deadline) {
        failure = errProjectorNoWindow;
        game->kill();
      }
    }
    place();
  }
  game->kill();  // in case the wait itself failed; an ended process is left as it is

  std::optional<kt::error> result;
  {
    const std::lock_guard lock(mu);
    result = std::exchange(failure, std::nullopt);
    if (!result && !child) result = errProjectorExited;
    process.reset();
    child = nullptr;
  }
  onExit(std::move(result));
  self->done = true;
}

void embeddedGame::place() {
  if (!child) return;
  if (!visible) {
    if (IsWindowVisible(child)) ShowWindow(child, SW_HIDE);
    return;
  }
  RECT now;
  if (GetWindowRect(child, &now)) {
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&now), 2);
    if (IsWindowVisible(child) && kt::windowRect{now.left, now.top, now.right, now.bottom} == rect) return;
  }
  SetWindowPos(child, HWND_TOP, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
               SWP_NOACTIVATE | SWP_SHOWWINDOW);
}

}  // namespace launcher
