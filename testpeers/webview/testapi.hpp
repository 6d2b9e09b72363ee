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

// The steps the runtime can be told to fail.
//   "version"             the version query fails          "version-empty"  it answers ""
//   "environment"         environment creation fails at once
//   "environment-handler" its handler gets an error        "controller", "controller-handler" likewise
//   "settings"            the settings cannot be read      "script"  a script before documents is refused
//   "navigate"            navigation fails                 "environment-late" the environment comes 3 s late
// A program that loads the runtime is told the step by KT_WEBVIEW_FAIL, and KT_WEBVIEW_LOG names a
// file that gets every record as a line.
struct api {
  HMODULE module = nullptr;
  void(__cdecl* reset)(const char* failAt) = nullptr;
  std::size_t(__cdecl* calls)(char* buf, std::size_t cap) = nullptr;
  int(__cdecl* post)(const wchar_t* source, const wchar_t* message, int asString) = nullptr;
  int(__cdecl* navigate)(const wchar_t* uri) = nullptr;
  int(__cdecl* newWindow)(const wchar_t* uri) = nullptr;
  int(__cdecl* page)(char* buf, std::size_t cap, std::size_t* size) = nullptr;
  HWND(__cdecl* parent)() = nullptr;

  [[nodiscard]] bool ok() const { return reset && calls && post && navigate && newWindow && page && parent; }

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

// The controls of the runtime at path, loading it if it is not loaded yet.
inline api open(const std::wstring& path) {
  api a;
  a.module = LoadLibraryW(path.c_str());
  if (!a.module) return a;
  a.reset = procedureOf<decltype(a.reset)>(a.module, "ktTestReset");
  a.calls = procedureOf<decltype(a.calls)>(a.module, "ktTestCalls");
  a.post = procedureOf<decltype(a.post)>(a.module, "ktTestPostMessage");
  a.navigate = procedureOf<decltype(a.navigate)>(a.module, "ktTestNavigate");
  a.newWindow = procedureOf<decltype(a.newWindow)>(a.module, "ktTestNewWindow");
  a.page = procedureOf<decltype(a.page)>(a.module, "ktTestPage");
  a.parent = procedureOf<decltype(a.parent)>(a.module, "ktTestParent");
  return a;
}

}  // namespace webviewtest
