// The web launcher: the windowed build's preferred front end. One borderless window whose client
// area is a web view showing the launcher page from the program's own page server; the page talks
// to the shell through the bindings, and the embedded game sits over the page.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "cmd/launcher/engine/config.hpp"
#include "cmd/launcher/game/embed_windows.hpp"
#include "cmd/launcher/web/webshell.hpp"
#include "cmd/launcher/web/webview_windows.hpp"
#include "lib/error.hpp"

namespace launcher {

// The web view runtime cannot be used; the caller falls back to the classic window.
inline const kt::error errWebViewUnavailable{"không có WebView2 Runtime"};

// Runs the web launcher window until it closes. errWebViewUnavailable when the classic window is
// asked for (KORVI_LAUNCHER_CLASSIC), when the runtime is missing, cannot make the view or does not
// answer in time, or when its browser died before anyone signed in; errBrowserStopped when it died
// later. No error when the player closed the window, also while it was starting.
[[nodiscard]] kt::result<> runWebLauncher(const launcherConfig& cfg, const std::string& exe, const std::string& user);

// Starts a process from its command line without waiting for it.
using detachedStart = std::function<kt::result<>(const std::wstring& program, const std::wstring& commandLine)>;

// What runWebLauncher takes from its surroundings; tests give their own.
struct webLauncherHost {
  webViewPlaces places = defaultWebViewPlaces();
  projectorTimings timings;
  detachedStart startBrowser;  // starts the system's URL handler; empty: the real one
  // Called on the UI thread once the window is up and the page requested (tests watch it).
  std::function<void(HWND window, const std::string& pageURL)> started;
  // Called by the backend's stopGame (any thread) before it looks for the game, and after with
  // whether there was one (tests hold a stop across the window's close).
  std::function<void()> stoppingGame;
  std::function<void(bool found)> gameStopped;
};

[[nodiscard]] kt::result<> runWebLauncherWith(const webLauncherHost& host, const launcherConfig& cfg,
                                          const std::string& exe, const std::string& user);


// Opens an http or https link in the system's browser: rundll32 url.dll,FileProtocolHandler URL.
// "liên kết không hợp lệ" for any other link.
[[nodiscard]] kt::result<> openExternalURL(std::string_view raw);
[[nodiscard]] kt::result<> openExternalURL(std::string_view raw, const detachedStart& start);

}  // namespace launcher
