#include "cmd/launcher/console_windows.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "lib/win32_windows.hpp"
#include "lib/wide_windows.hpp"
#include "lib/scope.hpp"
#include "lib/wipe.hpp"

namespace launcher {
namespace {

static_assert(consoleEchoInput == ENABLE_ECHO_INPUT);

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

bool consoleHandle(HANDLE h) {
  DWORD mode = 0;
  return usable(h) && GetConsoleMode(h, &mode) != 0;
}

// The console mode that a console control event must put back; the handler runs on a thread of
// its own.
struct interruptRestore {
  std::atomic<HANDLE> handle{nullptr};
  std::atomic<DWORD> mode{0};
  std::atomic<bool> armed{false};
};

interruptRestore& pendingRestore() {
  static interruptRestore r;
  return r;
}

BOOL WINAPI restoreOnSignal(DWORD) {
  interruptRestore& r = pendingRestore();
  if (r.armed.exchange(false)) {
    SetConsoleMode(r.handle.load(), r.mode.load());
    // The line being typed was not echoed: the next output starts on a line of its own.
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD done = 0;
    if (usable(err)) WriteFile(err, "\r\n", 2, &done, nullptr);
  }
  return FALSE;
}

}  // namespace

windowsInput::windowsInput() : handle_(GetStdHandle(STD_INPUT_HANDLE)), console_(consoleHandle(handle_)) {}

kt::result<bool> windowsInput::fillFromConsole() {
  // Whole lines arrive as UTF-16; Ctrl+Z at the start of a read is the end of input.
  // What is typed may be a password: every copy on the way is wiped.
  wchar_t wbuf[1024];
  DWORD got = 0;
  const auto wipeRead = kt::onScopeExit([&wbuf] { SecureZeroMemory(wbuf, sizeof wbuf); });
  if (!ReadConsoleW(handle_, wbuf, static_cast<DWORD>(std::size(wbuf)), &got, nullptr))
    return kt::fail(kt::win::failed("đọc từ bảng điều khiển"));
  if (got == 0 || wbuf[0] == 0x1A) return false;
  std::u16string units;
  units.reserve(got + 1);
  if (highSurrogate_) units += std::exchange(highSurrogate_, 0);
  units.append(reinterpret_cast<const char16_t*>(wbuf), got);
  if (const char16_t last = units.back(); last >= 0xD800 && last <= 0xDBFF) {
    highSurrogate_ = last;
    units.pop_back();
  }
  std::string text = kt::utf8(units);
  kt::wipe(units);
  if (pending_.empty()) pending_.swap(text);
  else pending_ += text;
  kt::wipe(text);
  return true;
}

kt::result<std::size_t> windowsInput::read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (!usable(handle_)) return 0;
  if (console_) {
    // A read that brought only the first half of a surrogate pair reads on.
    while (pending_.empty()) {
      auto more = fillFromConsole();
      if (!more) return kt::fail(more.error());
      if (!*more) return 0;
    }
    const std::size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.data(), n, buf.data());
    const std::size_t left = pending_.size() - n;
    pending_.erase(0, n);
    kt::wipe(pending_.data() + left, n);  // the bytes the move left behind
    return n;
  }
  DWORD got = 0;
  if (!ReadFile(handle_, buf.data(), static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1 << 20)), &got,
                nullptr)) {
    const DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;  // the writing end was closed
    return kt::fail(kt::errorf("đọc đầu vào chuẩn: %w", kt::win::systemError(e)));
  }
  return static_cast<std::size_t>(got);
}

std::optional<std::uint32_t> windowsInput::consoleMode() {
  DWORD mode = 0;
  if (!usable(handle_) || !GetConsoleMode(handle_, &mode)) return std::nullopt;
  return static_cast<std::uint32_t>(mode);
}

kt::result<> windowsInput::setConsoleMode(std::uint32_t mode) {
  if (!SetConsoleMode(handle_, mode))
    return kt::fail(kt::win::failed("đặt chế độ bảng điều khiển"));
  return {};
}

void windowsInput::restoreOnInterrupt(std::optional<std::uint32_t> mode) {
  static std::once_flag installed;
  std::call_once(installed, [] { SetConsoleCtrlHandler(restoreOnSignal, TRUE); });
  interruptRestore& r = pendingRestore();
  if (!mode) {
    r.armed = false;
    return;
  }
  r.handle = handle_;
  r.mode = static_cast<DWORD>(*mode);
  r.armed = true;
}

windowsOutput::windowsOutput(std::uint32_t which)
    : handle_(GetStdHandle(static_cast<DWORD>(which))), console_(consoleHandle(handle_)) {}

void windowsOutput::write(std::string_view text) {
  if (!usable(handle_) || text.empty()) return;
  if (console_) {
    const std::wstring w = kt::wide(text);
    const wchar_t* p = w.data();
    std::size_t left = w.size();
    while (left > 0) {
      DWORD done = 0;
      const DWORD n = static_cast<DWORD>(std::min<std::size_t>(left, 8192));
      if (!WriteConsoleW(handle_, p, n, &done, nullptr) || done == 0) return;
      p += done;
      left -= done;
    }
    return;
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD done = 0;
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(left, 1 << 20));
    if (!WriteFile(handle_, p, n, &done, nullptr) || done == 0) return;
    p += done;
    left -= done;
  }
}

}  // namespace launcher
