// Driving a windowed launcher from another process, as a player would: find its windows by class,
// read and type into its controls by id, press Enter and click, wait for texts.
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace driver {

using namespace std::chrono_literals;

// A started program; killed when dropped while still running.
class process {
 public:
  process() = default;
  process(HANDLE h, DWORD pid) : handle_(h), pid_(pid) {}
  process(process&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)), pid_(o.pid_) {}
  process& operator=(process&& o) noexcept;
  ~process();

  [[nodiscard]] DWORD pid() const noexcept { return pid_; }
  // The exit status once it has ended within the time, else none.
  [[nodiscard]] std::optional<DWORD> wait(std::chrono::milliseconds limit) const;

 private:
  HANDLE handle_ = nullptr;
  DWORD pid_ = 0;
};

// Starts exe with args (each quoted for the system's parser); the environment is inherited.
[[nodiscard]] std::optional<process> start(const std::string& exe, const std::vector<std::string>& args);

// The first visible top-level window of class (and, when pid is not 0, of that process), waiting
// up to limit.
[[nodiscard]] HWND waitWindow(std::wstring_view className, DWORD pid, std::chrono::milliseconds limit = 20s);
// The first top-level window of that process whose class is "#32770" (a message box).
[[nodiscard]] HWND waitDialog(DWORD pid, std::chrono::milliseconds limit = 20s);

// The direct children of window in creation (tab) order.
[[nodiscard]] std::vector<HWND> children(HWND window);
[[nodiscard]] HWND control(HWND window, int id);

[[nodiscard]] std::string text(HWND h);
[[nodiscard]] std::string className(HWND h);
// The control's rectangle in its parent's client coordinates.
[[nodiscard]] RECT clientRect(HWND h);
// The window with the keyboard focus on h's thread.
[[nodiscard]] HWND focused(HWND h);

// Replaces the box's text as typing would leave it.
void type(HWND box, std::string_view text);
// Enter pressed in the control (a key-down and key-up posted to it).
void pressEnter(HWND h);
// A key pressed in the control: key-down and key-up posted to it, through its message loop.
void pressKey(HWND h, WPARAM key);
// Text typed into the control as the keyboard would: one WM_CHAR per UTF-16 unit, posted.
void typeKeys(HWND h, std::string_view text);
// A click of a button.
void click(HWND button);

// Polls until pred holds or limit passes; gives whether it held.
template <class P>
bool waitUntil(P pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(50);
  }
}

// Waits until h shows want (true) or limit passes; gives the text last seen.
std::string waitText(HWND h, std::string_view want, std::chrono::milliseconds limit = 20s);

// Asks whoever runs the driver for a screenshot named name: writes DIR\name.want and waits for
// DIR\name.png. Does nothing when dir is empty.
bool screenshot(const std::string& dir, const std::string& name, std::chrono::milliseconds limit = 20s);

}  // namespace driver
