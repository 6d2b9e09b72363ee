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
// showing it.
[[nodiscard]] kt::result<> embedProjector(HWND parent, HWND child);

// A started projector process; killed by no one but its owner. Move-only.
class projectorProcess {
 public:
  projectorProcess() = default;
  projectorProcess(HANDLE process, std::uint32_t pid) noexcept : handle_(process), pid_(pid) {}
  projectorProcess(projectorProcess&& o) noexcept
      : handle_(std::exchange(o.handle_, nullptr)), pid_(std::exchange(o.pid_, 0)) {}
  projectorProcess& operator=(projectorProcess&& o) noexcept;
  ~projectorProcess();

  [[nodiscard]] HANDLE handle() const noexcept { return handle_; }
  [[nodiscard]] std::uint32_t pid() const noexcept { return pid_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  [[nodiscard]] bool ended() const noexcept;  // without waiting
  void kill() const noexcept;

 private:
  HANDLE handle_ = nullptr;
  std::uint32_t pid_ = 0;
};

// Starts exe with url as its only argument and its first window hidden; "mở Flash Player: %w".
[[nodiscard]] kt::result<projectorProcess> startProjector(const std::string& exe, const std::string& url);

// How long the projector may take to show its window, and how often the window is looked after.
struct projectorTimings {
  std::chrono::milliseconds tick{80};
  std::chrono::milliseconds deadline{12'000};
};

// One projector game hosted in a launcher window.
class embeddedGame {
 public:
  using exitCallback = std::function<void(std::optional<kt::error>)>;

  embeddedGame(HWND parent, exitCallback onExit, projectorTimings timings);
  embeddedGame(const embeddedGame&) = delete;
  embeddedGame& operator=(const embeddedGame&) = delete;
  // Kills a running projector and waits for its watcher (after onExit has run).
  ~embeddedGame();

  // Starts the projector on url; returns without waiting for its window. "game đang chạy" while a
  // game runs.
  [[nodiscard]] kt::result<> Open(const std::string& exe, const std::string& url, kt::windowRect rect, bool visible);
  // Where the game goes in the parent's client coordinates, now or once the window exists.
  void SetRect(kt::windowRect rect);
  // Shows or hides the game, now or once the window exists.
  void SetVisible(bool visible);
  // Kills the running projector; its end is reported through onExit as usual.
  void Stop();

 private:
  struct watcher;
  void watch(std::shared_ptr<projectorProcess> game, std::shared_ptr<watcher> self);
  void place();  // with mu held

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
