// What the Windows tests ask of the test web view runtime: its exported controls, looked up in
// the copy that the launcher loaded.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webviewtest {

// WM_COPYDATA's tag for a web message that another process sends to the runtime's surface window
// (class KtTestWebViewSurface): the message as UTF-16 text, from the document the view shows.
inline constexpr ULONG_PTR webMessageCopy = 0x4B54574D;

// How the runtime answers: items "STEP=MODE" separated by commas. STEP is one of version,
// environment, controller, script, execute, navigate, settings; MODE is
//   next          on a later message (what every step does unless told otherwise)
//   late:MS       MS milliseconds later, from a thread of the runtime's
//   never         not at all
//   fail:HEX      the answer carries the HRESULT HEX   (fail: E_FAIL)
//   refuse:HEX    the call itself returns HEX          (refuse: E_FAIL)
//   empty         (version) the version is ""
// The single words of older tests stand for one item each: "version", "environment",
// "controller", "settings", "navigate" (refused), "environment-handler", "controller-handler",
// "script" (failed answers), "version-empty", "environment-late" (3 s late).
// A copy is told its switches by KT_WEBVIEW_FAIL when it is loaded, or by reset(); KT_WEBVIEW_LOG
// names a file that gets every record as a line. A record beginning "error: " is what the real
// runtime would not forgive.
inline constexpr std::string_view faultMark = "error: ";

struct api {
  HMODULE module = nullptr;
  void(__cdecl* reset)(const char* switches) = nullptr;
  std::size_t(__cdecl* calls)(char* buf, std::size_t cap) = nullptr;
  int(__cdecl* post)(const wchar_t* source, const wchar_t* message, int asString) = nullptr;
  int(__cdecl* navigate)(const wchar_t* uri) = nullptr;
  int(__cdecl* frameNavigate)(const wchar_t* uri, int userInitiated) = nullptr;
  int(__cdecl* reload)() = nullptr;
  int(__cdecl* newWindow)(const wchar_t* uri) = nullptr;
  int(__cdecl* newWindowFrom)(const wchar_t* uri, int userInitiated) = nullptr;
  int(__cdecl* processFailed)(int kind) = nullptr;
  int(__cdecl* key)(unsigned key, int ctrl, int shift, int alt) = nullptr;
  int(__cdecl* ctrlWheel)() = nullptr;
  int(__cdecl* page)(char* buf, std::size_t cap, std::size_t* size) = nullptr;
  HWND(__cdecl* parent)() = nullptr;

  [[nodiscard]] bool ok() const {
    return reset && calls && post && navigate && frameNavigate && reload && newWindow && newWindowFrom &&
           processFailed && key && ctrlWheel && page && parent;
  }

  // Every call recorded since the last reset, in order.
  [[nodiscard]] std::vector<std::string> recorded() const {
    std::string buf(calls(nullptr, 0), '\0');
    buf.resize(calls(buf.data(), buf.size()));
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < buf.size()) {
      std::size_t end = buf.find('\x1e', start);
      if (end == std::string::npos) end = buf.size();
      out.push_back(buf.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  // The records of what the real runtime would not forgive.
  [[nodiscard]] std::vector<std::string> faults() const {
    std::vector<std::string> out;
    for (auto& c : recorded())
      if (c.starts_with(faultMark)) out.push_back(c);
    return out;
  }

  // The page fetched on navigation (HTTP status, body); status 0 while none.
  [[nodiscard]] std::pair<int, std::string> fetched() const {
    std::size_t size = 0;
    int status = page(nullptr, 0, &size);
    std::string body(size, '\0');
    status = page(body.data(), body.size(), &size);
    body.resize(std::min(size, body.size()));
    return {status, body};
  }
};

template <class F>
F procedureOf(HMODULE m, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(m, name)));
}

inline api controlsOf(HMODULE m) {
  api a;
  a.module = m;
  if (!m) return a;
  a.reset = procedureOf<decltype(a.reset)>(m, "ktTestReset");
  a.calls = procedureOf<decltype(a.calls)>(m, "ktTestCalls");
  a.post = procedureOf<decltype(a.post)>(m, "ktTestPostMessage");
  a.navigate = procedureOf<decltype(a.navigate)>(m, "ktTestNavigate");
  a.frameNavigate = procedureOf<decltype(a.frameNavigate)>(m, "ktTestFrameNavigate");
  a.reload = procedureOf<decltype(a.reload)>(m, "ktTestReload");
  a.newWindow = procedureOf<decltype(a.newWindow)>(m, "ktTestNewWindow");
  a.newWindowFrom = procedureOf<decltype(a.newWindowFrom)>(m, "ktTestNewWindowFrom");
  a.processFailed = procedureOf<decltype(a.processFailed)>(m, "ktTestProcessFailed");
  a.key = procedureOf<decltype(a.key)>(m, "ktTestKey");
  a.ctrlWheel = procedureOf<decltype(a.ctrlWheel)>(m, "ktTestCtrlWheel");
  a.page = procedureOf<decltype(a.page)>(m, "ktTestPage");
  a.parent = procedureOf<decltype(a.parent)>(m, "ktTestParent");
  return a;
}

// The controls of the runtime at path, loading it if it is not loaded yet: the test then holds a
// reference of its own (FreeLibrary(module) gives it back).
inline api open(const std::wstring& path) { return controlsOf(LoadLibraryW(path.c_str())); }

// The controls of the copy at path that the launcher has loaded, without a reference of the
// test's: whether it stays loaded is the launcher's doing. Not ok() while it is not loaded.
inline api attach(const std::wstring& path) { return controlsOf(GetModuleHandleW(path.c_str())); }

}  // namespace webviewtest
