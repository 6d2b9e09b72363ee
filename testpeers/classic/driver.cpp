#include "testpeers/classic/driver.hpp"

#include <filesystem>
#include <fstream>

#include "cmd/launcher/startup.hpp"
#include "lib/osenv.hpp"
#include "lib/wide_windows.hpp"
#include "lib/winargs.hpp"

namespace driver {

process& process::operator=(process&& o) noexcept {
  if (this != &o) {
    // Ends and closes the program held so far. The destructor leaves handle_ stale, so the next
    // line must overwrite it.
    this->~process();
    handle_ = std::exchange(o.handle_, nullptr);
    pid_ = o.pid_;
  }
  return *this;
}

process::~process() {
  if (!handle_) return;
  // A zero timeout only asks whether the program still runs; one that has ended keeps its own exit
  // code.
  if (WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT) {
    TerminateProcess(handle_, 99);
    // TerminateProcess returns before the process is gone, so its end is awaited, for five seconds
    // at most.
    WaitForSingleObject(handle_, 5000);
  }
  CloseHandle(handle_);
}

std::optional<DWORD> process::wait(std::chrono::milliseconds limit) const {
  if (WaitForSingleObject(handle_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(handle_, &code);
  return code;
}

std::optional<process> start(const std::string& exe, const std::vector<std::string>& args) {
  std::string cmd = kt::quoteWindowsArg(exe);
  for (const std::string& a : args) cmd += " " + kt::quoteWindowsArg(a);
  std::wstring line = kt::wide(cmd);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(kt::wide(exe).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return std::nullopt;
  CloseHandle(pi.hThread);
  return process(pi.hProcess, pi.dwProcessId);
}

namespace {

struct search {
  std::wstring_view cls;
  DWORD pid;
  bool visibleOnly;
  HWND found = nullptr;
};

BOOL CALLBACK visit(HWND h, LPARAM lp) {
  auto& s = *reinterpret_cast<search*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  // TRUE continues the enumeration, and a pid of 0 accepts windows of every process.
  if (s.pid && pid != s.pid) return TRUE;
  if (s.visibleOnly && !IsWindowVisible(h)) return TRUE;
  wchar_t cls[256];
  const int n = GetClassNameW(h, cls, 256);
  if (n <= 0 || std::wstring_view(cls, n) != s.cls) return TRUE;
  s.found = h;
  return FALSE;
}

HWND find(std::wstring_view cls, DWORD pid, bool visibleOnly, std::chrono::milliseconds limit) {
  search s{cls, pid, visibleOnly};
  waitUntil(
      [&] {
        EnumWindows(visit, reinterpret_cast<LPARAM>(&s));
        return s.found != nullptr;
      },
      limit);
  return s.found;
}

}  // namespace

HWND waitWindow(std::wstring_view cls, DWORD pid, std::chrono::milliseconds limit) {
  return find(cls, pid, true, limit);
}

HWND waitDialog(DWORD pid, std::chrono::milliseconds limit) { return find(L"#32770", pid, true, limit); }

std::vector<HWND> children(HWND window) {
  std::vector<HWND> out;
  for (HWND h = GetWindow(window, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) out.push_back(h);
  return out;
}

HWND control(HWND window, int id) { return GetDlgItem(window, id); }

std::string text(HWND h) {
  // WM_GETTEXT also reads controls of another process, which GetWindowText does not. The count
  // includes the terminator, so at most 4095 characters arrive.
  wchar_t buf[4096];
  const LRESULT n = SendMessageW(h, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buf));
  return kt::narrow(std::wstring_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
}

std::string className(HWND h) {
  wchar_t buf[256];
  const int n = GetClassNameW(h, buf, 256);
  return kt::narrow(std::wstring_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
}

RECT clientRect(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  // Treats the rectangle as two points, top left and bottom right, and maps both from screen
  // coordinates.
  MapWindowPoints(nullptr, GetParent(h), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

HWND focused(HWND h) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(h, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

void type(HWND box, std::string_view t) {
  const std::wstring w = kt::wide(t);
  SendMessageW(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w.c_str()));
}

void pressEnter(HWND h) {
  PostMessageW(h, WM_KEYDOWN, VK_RETURN, 0x001C0001);
  PostMessageW(h, WM_KEYUP, VK_RETURN, 0xC01C0001);
}

void pressKey(HWND h, WPARAM key) {
  const LPARAM scan = static_cast<LPARAM>(MapVirtualKeyW(static_cast<UINT>(key), MAPVK_VK_TO_VSC)) << 16;
  PostMessageW(h, WM_KEYDOWN, key, scan | 1);
  PostMessageW(h, WM_KEYUP, key, scan | 0xC0000001);
}

void typeKeys(HWND h, std::string_view t) {
  for (wchar_t c : kt::wide(t)) PostMessageW(h, WM_CHAR, c, 1);
}

// Posted, since a sent click would block here for as long as its handler keeps a modal dialog
// open.
void click(HWND button) { PostMessageW(button, BM_CLICK, 0, 0); }

std::string waitText(HWND h, std::string_view want, std::chrono::milliseconds limit) {
  std::string seen;
  waitUntil(
      [&] {
        seen = text(h);
        return seen == want;
      },
      limit);
  return seen;
}

bool screenshot(const std::string& dir, const std::string& name, std::chrono::milliseconds limit) {
  if (dir.empty()) return false;
  namespace fs = std::filesystem;
  const fs::path png = kt::fsPath(dir) / kt::fsPath(name + ".png");
  std::error_code ec;
  // A picture left from an earlier run would satisfy the wait below, so it goes before the request
  // is written.
  fs::remove(png, ec);
  std::ofstream(kt::fsPath(dir) / kt::fsPath(name + ".want")) << name << "\n";
  return waitUntil([&] { return fs::exists(png, ec) && fs::file_size(png, ec) > 0; }, limit);
}

}  // namespace driver
