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

#include "cmd/launcher/config.hpp"
#include "lib/context.hpp"
#include "lib/error.hpp"

namespace launcher {

// Standard input ended before a line was read.
inline const kt::error errEndOfInput{"hết dữ liệu vào"};

// The console's echo-input bit (ENABLE_ECHO_INPUT).
inline constexpr std::uint32_t consoleEchoInput = 4;
// A typed line longer than this is refused rather than kept growing.
inline constexpr std::size_t maxLineBytes = 64 * 1024;

// Standard input.
class consoleInput {
 public:
  virtual ~consoleInput() = default;
  // Reads what is there into buf (at least one byte, waiting if need be); 0 at the end of input.
  [[nodiscard]] virtual kt::result<std::size_t> read(std::span<char> buf) = 0;
  // The console mode, or nothing when standard input is not a console (a file or a pipe).
  [[nodiscard]] virtual std::optional<std::uint32_t> consoleMode() = 0;
  [[nodiscard]] virtual kt::result<> setConsoleMode(std::uint32_t mode) = 0;
  // While a mode is set here, the process ended from the console (Ctrl+C, Ctrl+Break, its window
  // closed) first puts that console mode back; nothing withdraws it.
  virtual void restoreOnInterrupt(std::optional<std::uint32_t> mode) = 0;
};

// Standard output or standard error. Text is UTF-8.
class textOutput {
 public:
  virtual ~textOutput() = default;
  virtual void write(std::string_view text) = 0;
};

// The one buffered reader over standard input that every prompt reads from.
class bufferedReader {
 public:
  static constexpr std::size_t bufferSize = 4096;

  explicit bufferedReader(consoleInput& in) : in_(in) {}
  bufferedReader(const bufferedReader&) = delete;
  bufferedReader& operator=(const bufferedReader&) = delete;

  [[nodiscard]] consoleInput& input() noexcept { return in_; }

  struct piece {
    std::string text;
    std::optional<kt::error> err;  // errEndOfInput at the end of input
  };
  // Everything up to and including the next delim, or what was read before the input ended or
  // failed (then err is set).
  [[nodiscard]] piece readThrough(char delim);

 private:
  consoleInput& in_;
  std::array<char, bufferSize> buf_{};
  std::size_t begin_ = 0, end_ = 0;
};

// One line without its line feed and, before that, one carriage return. The last line of the
// input may lack its line feed; at the end of input with nothing read, errEndOfInput.
[[nodiscard]] kt::result<std::string> readLine(bufferedReader& in);

// One line with the console's echo off, after the prompt "Mật khẩu: " on err. From a file or a
// pipe: a plain line with no prompt.
[[nodiscard]] kt::result<std::string> readPassword(bufferedReader& in, textOutput& err);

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

// arg as one argument of a Windows command line: always in double quotes, with a backslash before
// each quote and the backslashes that precede a quote (or the closing quote) doubled, so that the
// system's parser gives back exactly arg whatever it holds.
[[nodiscard]] std::string quoteWindowsArg(std::string_view arg);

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
