/*
 * Hosts another process's window inside a parent window and follows each run to its end. Open
 * starts the process and hands it to a watcher thread, which looks for the window on each tick,
 * embeds it and then keeps its place and visibility as wanted; a second thread for each game
 * enforces the deadline. The other calls share their state with these threads under mu and copy
 * what they need before touching the window or process. The watcher alone clears process, which
 * lets the next Open through, and then reports the outcome through onExit. Where both mutexes are
 * held, mu is taken first.
 */
#include "cmd/launcher/game/embed_windows.hpp"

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
  // WS_CAPTION is WS_BORDER and WS_DLGFRAME together, so a test for non-zero would also accept a
  // window with only a thin border.
  if (!owner && (style & WS_CAPTION) == WS_CAPTION) {
    q->window = window;
    return FALSE;
  }
  return TRUE;
}

// The frame of a top-level window, which an embedded one loses.
constexpr DWORD frameStyles = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
constexpr DWORD frameExStyles = WS_EX_APPWINDOW | WS_EX_CLIENTEDGE | WS_EX_WINDOWEDGE | WS_EX_DLGMODALFRAME;
static_assert(frameStyles == 0x80CF0000 && frameExStyles == 0x40301);

// How long an embedding that failed waits to see whether the projector ended first.
constexpr DWORD exitLookMs = 500;

}  // namespace

const WNDENUMPROC enumProjector = projectorTest;

HWND findProjectorWindow(std::uint32_t pid) {
  projectorQuery q{pid, nullptr};
  // The return value is of no use: EnumWindows also returns zero when the callback stops it at a
  // match. q.window stays null when nothing matched.
  EnumWindows(enumProjector, reinterpret_cast<LPARAM>(&q));
  return q.window;
}

kt::result<> embedProjector(HWND parent, HWND child) {
  const DWORD style = static_cast<DWORD>(GetWindowLongW(child, GWL_STYLE));
  const DWORD exStyle = static_cast<DWORD>(GetWindowLongW(child, GWL_EXSTYLE));
  // Done while the window is still top-level, since a child window has no menu bar.
  SetMenu(child, nullptr);
  // SetParent does not change WS_POPUP or WS_CHILD itself, so the style is switched before it. A
  // visible overlapped window, 0x10CF0000, becomes 0x50000000: WS_VISIBLE is kept and WS_CHILD
  // added.
  SetWindowLongW(child, GWL_STYLE, static_cast<LONG>((style & ~frameStyles) | WS_CHILD));
  SetWindowLongW(child, GWL_EXSTYLE, static_cast<LONG>(exStyle & ~frameExStyles));
  SetParent(child, parent);
  // GetParent gives the parent only for a window with WS_CHILD, otherwise the owner or null, so
  // this one check covers the style change as well as SetParent.
  if (GetParent(child) != parent) return kt::fail(errEmbedFailed);
  // Windows keeps using the old frame after a style change until SWP_FRAMECHANGED makes it
  // recalculate; the other flags leave size, position, order and activation alone.
  SetWindowPos(child, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  return {};
}

bool projectorAnswers(HWND window, std::uint32_t ms) {
  if (!IsWindow(window) || IsHungAppWindow(window)) return false;
  DWORD_PTR answer = 0;
  // WM_NULL does nothing in the receiver, so only whether it was handled in time counts; zero
  // means that it was not.
  return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_NORMAL, ms, &answer) != 0;
}

bool focusProjector(HWND child) {
  if (!child || !projectorAnswers(child)) return false;
  if (GetFocus() == child) return true;
  SetFocus(child);
  if (GetFocus() == child) return true;
  // Where the system has not joined the two threads' input, they are joined for the call.
  const DWORD theirs = GetWindowThreadProcessId(child, nullptr), ours = GetCurrentThreadId();
  // Zero means that the window has gone, and a thread cannot be attached to itself.
  if (!theirs || theirs == ours || !AttachThreadInput(ours, theirs, TRUE)) return false;
  SetFocus(child);
  AttachThreadInput(ours, theirs, FALSE);
  return GetFocus() == child;
}

bool projectorProcess::endsWithin(std::uint32_t ms) const noexcept {
  // No process counts as ended; a wait that times out or fails counts as still running.
  return !handle_ || WaitForSingleObject(handle_.get(), ms) == WAIT_OBJECT_0;
}

void projectorProcess::kill() const noexcept {
  if (handle_) TerminateProcess(handle_.get(), 1);
}

kt::result<projectorProcess> startProjector(const std::string& exe, const std::string& url) {
  const std::wstring app = kt::wide(exe);
  // CreateProcessW may write into the command line, so it needs a mutable buffer. The quoted exe
  // comes first as the program's own argument zero, while app names the file to run.
  std::wstring cmd = kt::wide(kt::quoteWindowsArg(exe) + " " + kt::quoteWindowsArg(url));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return kt::fail(kt::win::failed("mở Flash Player"));
  // The caller owns both returned handles; only the process one is kept.
  const kt::win::handle thread(pi.hThread);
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
    // True when onExit destroys the object: a thread cannot join itself.
    if (w->thread.get_id() == std::this_thread::get_id())
      w->thread.detach();
    else
      w->thread.join();
  }
}

kt::result<> embeddedGame::Open(const std::string& exe, const std::string& url, kt::windowRect wanted, bool show) {
  const std::lock_guard lock(mu);
  // process stays set until the watcher has seen the end, so an Open right after Stop can still be
  // refused.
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
    // done is set as the watcher's last act, when it no longer needs mu, so joining it with mu
    // held cannot deadlock.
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
  {
    const std::lock_guard lock(mu);
    rect = wanted;
  }
  place();
}

void embeddedGame::SetVisible(bool show) {
  {
    const std::lock_guard lock(mu);
    visible = show;
  }
  place();
}

void embeddedGame::Stop() {
  std::shared_ptr<projectorProcess> running;
  {
    const std::lock_guard lock(mu);
    // The copy keeps the process handle open for the kill, even if the watcher resets process
    // meanwhile.
    running = process;
  }
  if (running) running->kill();
}

void embeddedGame::Focus() {
  HWND w = nullptr;
  {
    const std::lock_guard lock(mu);
    w = child;
  }
  focusProjector(w);
}

void embeddedGame::enforceDeadline(const projectorProcess& game) {
  // Returns early once the process ends, so the watcher's join never has to sit out the rest of
  // the deadline.
  if (WaitForSingleObject(game.handle(), static_cast<DWORD>(timings_.deadline.count())) != WAIT_TIMEOUT) return;
  {
    const std::lock_guard lock(mu);
    if (child || failure) return;
    // Set before the kill, so that the watcher finds the reason when its wait ends.
    failure = errProjectorNoWindow;
  }
  game.kill();
}

void embeddedGame::watch(std::shared_ptr<projectorProcess> game, std::shared_ptr<watcher> self) {
  std::thread deadline([this, game] { enforceDeadline(*game); });
  const auto tick = static_cast<DWORD>(timings_.tick.count());
  // The process handle is the completion signal; waiting on it for one tick is the ticker.
  while (WaitForSingleObject(game->handle(), tick) == WAIT_TIMEOUT) {
    bool embedding = false;
    {
      const std::lock_guard lock(mu);
      embedding = !child && !failure;
    }
    if (embedding) {
      std::optional<kt::error> failed;
      const HWND found = findProjectorWindow(game->pid());
      // A window that does not answer is tried again on the next tick, until the deadline.
      if (found && projectorAnswers(found, 200)) {
        if (auto embedded = embedProjector(parent, found); !embedded)
          failed = game->endsWithin(exitLookMs) ? errProjectorExited : embedded.error();
        // Unless the deadline ended the game while the projector held up the embedding.
        const std::lock_guard lock(mu);
        // A failure the deadline has already set wins, and child then stays null even if the
        // embedding worked.
        if (!failure && failed)
          failure = std::move(failed);
        else if (!failure)
          child = found;
      }
      // Still true after the move above: a moved-from optional keeps its engaged state.
      if (failed) game->kill();
    }
    // Repeated on every tick, so a window that the projector moves or shows by itself is put back.
    place();
  }
  game->kill();  // in case the wait itself failed; an ended process is left as it is
  deadline.join();  // at once: the process has ended

  std::optional<kt::error> result;
  {
    const std::lock_guard lock(mu);
    result = std::exchange(failure, std::nullopt);
    // A game that ends before its window was embedded is an error, also after Stop; one that ends
    // later gives an empty result.
    if (!result && !child) result = errProjectorExited;
    // Cleared before onExit, so that the callback may call Open again. done is still false then,
    // so that Open does not try to join this very thread.
    process.reset();
    child = nullptr;
  }
  onExit(std::move(result));
  self->done = true;
}

void embeddedGame::place() {
  HWND w = nullptr;
  bool show = false;
  kt::windowRect wanted;
  {
    const std::lock_guard lock(mu);
    w = child;
    show = visible;
    wanted = rect;
  }
  if (!w) return;
  // Both calls are posted to the projector's thread; the probe after them waits a moment for the
  // projector to have done them, and not at all for one that hangs.
  if (!show) {
    if (IsWindowVisible(w)) {
      ShowWindowAsync(w, SW_HIDE);
      (void)projectorAnswers(w);
    }
    return;
  }
  RECT now;
  if (GetWindowRect(w, &now)) {
    // Screen to client coordinates, both corners at once. With the parent's client origin at (100,
    // 50), a window from (100, 50) to (900, 650) becomes 0, 0, 800, 600, which can be compared
    // with wanted.
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&now), 2);
    if (IsWindowVisible(w) && kt::windowRect{now.left, now.top, now.right, now.bottom} == wanted) return;
  }
  // Takes a width and a height, not edges: left 10 and right 810 make 800. HWND_TOP puts the game
  // above its sibling windows.
  SetWindowPos(w, HWND_TOP, wanted.left, wanted.top, wanted.right - wanted.left, wanted.bottom - wanted.top,
               SWP_NOACTIVATE | SWP_SHOWWINDOW | SWP_ASYNCWINDOWPOS);
  (void)projectorAnswers(w);
}

}  // namespace launcher
