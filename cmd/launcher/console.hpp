// The console dialogue's input and output: standard input read through one buffered reader, lines
// and passwords (echo off at a console), and the text streams the prompts and reports go to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace launcher {

struct launcherConfig;
struct startupHost;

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
  // Overwrites what has been handed out and is still in the buffer (a password read through it).
  void wipeConsumed() noexcept;

 private:
  consoleInput& in_;
  std::array<char, bufferSize> buf_{};
  std::size_t begin_ = 0, end_ = 0;
};

// One line without its line feed and, before that, one carriage return. The last line of the
// input may lack its line feed; at the end of input with nothing read, errEndOfInput.
[[nodiscard]] kt::result<std::string> readLine(bufferedReader& in);

// One line with the console's echo off, after the prompt "Mật khẩu: " on err. From a file or a
// pipe: a plain line with no prompt. The reader's copy of it is wiped.
[[nodiscard]] kt::result<std::string> readPassword(bufferedReader& in, textOutput& err);

// The console front end: asks for the account (unless userFlag gives it) and the password, starts
// the game, and with a bridge in use waits for the game to end.
[[nodiscard]] kt::result<> consoleDialogue(const startupHost& host, const launcherConfig& cfg,
                                         const std::string& exe, const std::string& userFlag);

}  // namespace launcher
