// The launcher's start-up: configuration, command line, the projector, and the console front end
// that signs in and starts the game. The platform's part (standard streams, processes, the
// executable's path) comes in through startupHost, so the whole sequence runs in tests too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/launcher/console.hpp"
#include "cmd/launcher/engine/config.hpp"
#include "lib/context.hpp"
#include "lib/error.hpp"

namespace launcher {

// A started process: its id and the platform's handle, which release() or the destructor closes
// (without waiting for the process). Move-only.
class processHandle {
 public:
  using closeFunc = std::function<kt::result<>(std::uintptr_t native)>;

  processHandle() = default;
  processHandle(std::uint32_t pid, std::uintptr_t native, closeFunc close)
      : pid_(pid), native_(native), close_(std::move(close)) {}
  processHandle(processHandle&& o) noexcept
      : pid_(o.pid_), native_(std::exchange(o.native_, 0)), close_(std::move(o.close_)) {}
  processHandle& operator=(processHandle&& o) noexcept {
    if (this != &o) {
      (void)release();
      pid_ = o.pid_;
      native_ = std::exchange(o.native_, 0);
      close_ = std::move(o.close_);
    }
    return *this;
  }
  processHandle(const processHandle&) = delete;
  processHandle& operator=(const processHandle&) = delete;
  ~processHandle() { (void)release(); }

  [[nodiscard]] std::uint32_t pid() const noexcept { return pid_; }
  [[nodiscard]] std::uintptr_t native() const noexcept { return native_; }
  // Closes the handle; a second call does nothing.
  kt::result<> release() {
    if (native_ == 0 || !close_) return {};
    return close_(std::exchange(native_, 0));
  }

 private:
  std::uint32_t pid_ = 0;
  std::uintptr_t native_ = 0;
  closeFunc close_;
};

// Starting and waiting for the projector.
struct processFacility {
  // Starts exe with arg as its one and only argument; working folder and environment inherited,
  // standard streams on the null device.
  std::function<kt::result<processHandle>(const std::string& exe, const std::string& arg)> start;
  // Waits on the handle until the process ends.
  std::function<void(const processHandle&)> wait;
};

// The sign-in and movie URL (loadingURL).
using signInFunc =
    std::function<kt::result<std::string>(const kt::context& ctx, std::string_view server,
                                          std::string_view user, std::string_view password, bool allowHTTP)>;
// Projector provisioning (ensurePlayer).
using provisionFunc = std::function<kt::result<>(const std::string& dest, const std::string& server,
                                                 bool allowHTTP, const std::string& wantSHA)>;
// A windowed front end: configuration, absolute projector path, the -user value.
using frontEndFunc =
    std::function<kt::result<>(const launcherConfig& cfg, const std::string& exe, const std::string& user)>;

// The windowed build's front end: first, and fallback only when first fails with an error that is
// (or wraps) unavailable; any other outcome of first is the result.
[[nodiscard]] frontEndFunc preferFrontEnd(frontEndFunc first, frontEndFunc fallback, kt::error unavailable);

// What start-up takes from the platform.
struct startupHost {
  std::function<kt::result<std::string>()> executablePath;
  std::vector<std::string> args;  // after the program's name
  std::string launcherMode;       // "gui": the windowed build; anything else: the console
  std::string version;            // the build's version, x.y.z, that -version prints
  consoleInput* in = nullptr;
  textOutput* out = nullptr;
  textOutput* err = nullptr;
  processFacility process;
  signInFunc signIn;
  provisionFunc provision;
  frontEndFunc windowed;  // the windowed build's front end
  // Shows an error of start-up; by default "Launcher: " and the text on standard error.
  std::function<void(const kt::error&)> reportError;
};

// Signs in and starts the projector exe on the movie URL; gives its process id. With a bridge in
// use, a background task holds the process's handle until the process ends (waitForGame).
[[nodiscard]] kt::result<std::uint32_t> launchGame(const startupHost& host, const kt::context& ctx,
                                                   const launcherConfig& cfg, const std::string& exe,
                                                   const std::string& user, const std::string& password);

// Waits until the projector that launchGame started as pid has ended, on the handle its background
// task holds; returns at once when no such task holds one.
void waitForGame(std::uint32_t pid);

// The whole start-up and the chosen front end. Gives the exit status: 0, 1 after an error (shown
// once), 2 for a bad command line (0 when the usage listing was asked for).
[[nodiscard]] int run(startupHost& host);

}  // namespace launcher
