// The console build's standard streams: UTF-16 with the console when there is one, UTF-8 bytes
// when a stream is a file or a pipe, and the console mode that readPassword turns echo off with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cmd/launcher/startup.hpp"

namespace launcher {

class windowsInput : public consoleInput {
 public:
  windowsInput();
  [[nodiscard]] kt::result<std::size_t> read(std::span<char> buf) override;
  [[nodiscard]] std::optional<std::uint32_t> consoleMode() override;
  [[nodiscard]] kt::result<> setConsoleMode(std::uint32_t mode) override;
  // Through a console control handler that puts the mode back and lets the next handler (in the
  // end the system's, which ends the process) have the event.
  void restoreOnInterrupt(std::optional<std::uint32_t> mode) override;

 private:
  // Reads more typed text into pending_; false at the end of input.
  [[nodiscard]] kt::result<bool> fillFromConsole();

  void* handle_;
  bool console_;
  std::string pending_;         // typed text already converted to UTF-8, not yet handed out
  char16_t highSurrogate_ = 0;  // the first half of a pair whose second half is still to come
};

class windowsOutput : public textOutput {
 public:
  // which: STD_OUTPUT_HANDLE or STD_ERROR_HANDLE
  explicit windowsOutput(std::uint32_t which);
  void write(std::string_view text) override;
  [[nodiscard]] bool isConsole() const noexcept { return console_; }

 private:
  void* handle_;
  bool console_;
};

}  // namespace launcher
