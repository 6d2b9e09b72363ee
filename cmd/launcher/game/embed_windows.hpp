// The projector's window: found among the desktop's top-level windows by process id, stripped of
// its frame and made a child of a launcher window. embeddedGame owns one projector process at a
// time for the web launcher: starts it hidden, keeps its window where and as visible as wanted,
// and reports the end of each game.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/launcher/game/skin.hpp"
#include "lib/error.hpp"
#include "lib/geometry.hpp"
#include "lib/win32_windows.hpp"

namespace launcher {

// The ends of a game that the launcher reports.
extern const kt::error errProjectorExited;    // "Flash Player đã thoát"
extern const kt::error errProjectorNoWindow;  // "Flash Player không mở được cửa sổ game"
extern const kt::error errEmbedFailed;        // "không nhúng được cửa sổ Flash vào launcher"

// What the window test gets for one search.
struct projectorQuery {
  std::uint32_t pid = 0;
  HWND window = nullptr;  // the window found
};

// The window test that EnumWindows calls with the address of a projectorQuery: the first window
// of the process that has no owner and both bits of WS_CAPTION stops the search.
extern const WNDENUMPROC enumProjector;

// The projector's main window, or 0.
[[nodiscard]] HWND findProjectorWindow(std::uint32_t pid);

// Removes child's menu and frame and makes it a child window of parent, without moving or
// showing it. Each step waits for the projector's window thread: ask projectorAnswers first.
[[nodiscard]] kt::result<> embedProjector(HWND parent, HWND child);

// Whether the thread of a window of another process handles a message now (within ms, and not
// known by the system to hang). Calls that wait for that thread are made only after a yes.
[[nodiscard]] bool projectorAnswers(HWND window, std::uint32_t ms = 50);

// Gives the keyboard to an embedded projector window, from the thread of its top-level parent,
// when it answers. False when the focus could not be set.
bool focusProjector(HWND child);

// A started projector process; killed by no one but its owner. Move-only.
class projectorProcess {
 public:
  projectorProcess() = default;
  projectorProcess(HANDLE process, std::uint32_t pid) noexcept : handle_(process), pid_(pid) {}

  [[nodiscard]] HANDLE handle() const noexcept { return handle_.get(); }
  [[nodiscard]] std::uint32_t pid() const noexcept { return pid_; }
  explicit operator bool() const noexcept { return static_cast<bool>(handle_); }
  [[nodiscard]] bool ended() const noexcept { return endsWithin(0); }
  // Whether it has ended or does so within ms.
  [[nodiscard]] bool endsWithin(std::uint32_t ms) const noexcept;
  void kill() const noexcept;

 private:
  kt::win::handle handle_;
  std::uint32_t pid_ = 0;
};

// Starts exe with url as its only argument and its first window hidden; "mở Flash Player: %w".
[[nodiscard]] kt::result<projectorProcess> startProjector(const std::string& exe, const std::string& url);

// How long the projector may take to show its window, and how often the window is looked after.
struct projectorTimings {
  std::chrono::milliseconds tick{80};
  std::chrono::milliseconds deadline{12'000};
};

// One projector game hosted in a launcher window. No call of it waits for the projector: the
// window calls that would (embedding) are made on the watcher only after the projector has
// answered, and the placing calls are posted to the projector's thread. mu is never held across
// a call into the projector, and the deadline and Stop kill the projector whatever the watcher is
// doing, which lets any call into it return.
class embeddedGame {
 public:
  using exitCallback = std::function<void(std::optional<kt::error>)>;

  embeddedGame(HWND parent, exitCallback onExit, projectorTimings timings);
  embeddedGame(const embeddedGame&) = delete;
  embeddedGame& operator=(const embeddedGame&) = delete;
  // Kills a running projector and waits for its watcher (after onExit has run), which the kill
  // lets go of any call into the projector.
  ~embeddedGame();

  // Starts the projector on url; returns without waiting for its window. "game đang chạy" while a
  // game runs.
  [[nodiscard]] kt::result<> Open(const std::string& exe, const std::string& url, kt::windowRect rect, bool visible);
  // Where the game goes in the parent's client coordinates, now or once the window exists.
  void SetRect(kt::windowRect rect);
  // Shows or hides the game, now or once the window exists.
  void SetVisible(bool visible);
  // Kills the running projector at once, whatever the watcher is doing; its end is reported
  // through onExit as usual.
  void Stop();
  // On the parent's thread: gives the keyboard to the embedded game, when there is one and it
  // answers.
  void Focus();

 private:
  struct watcher;
  void watch(std::shared_ptr<projectorProcess> game, std::shared_ptr<watcher> self);
  // Ends a game whose window is not embedded by the deadline, also while the watcher is held up
  // in a call into the projector.
  void enforceDeadline(const projectorProcess& game);
  // Applies rect and visible to the child, read under mu, with the calls made outside it.
  void place();

  const HWND parent;
  const exitCallback onExit;
  const projectorTimings timings_;

  std::mutex mu;
  std::shared_ptr<projectorProcess> process;  // shared with Stop, which kills it outside mu
  HWND child = nullptr;
  bool visible = false;
  kt::windowRect rect;
  std::optional<kt::error> failure;

  std::mutex watchersMu;
  std::vector<std::shared_ptr<watcher>> watchers;
};

[[nodiscard]] std::unique_ptr<embeddedGame> newEmbeddedGame(HWND parent, embeddedGame::exitCallback onExit,
                                                            projectorTimings timings = {});

}  // namespace launcher
