// The web launcher: the windowed build's preferred front end.
#pragma once

#include <string>

#include "cmd/launcher/config.hpp"
#include "lib/error.hpp"

namespace launcher {

// The web view runtime cannot be used; the caller falls back to the classic window.
inline const kt::error errWebViewUnavailable{"không có WebView2 Runtime"};

// The installed web view runtime's version, empty when it is not installed.
[[nodiscard]] std::string webViewRuntimeVersion();

// Runs the web launcher window until it closes. errWebViewUnavailable when the classic window is
// asked for (KORVI_LAUNCHER_CLASSIC) or the runtime is missing.
[[nodiscard]] kt::result<> runWebLauncher(const launcherConfig& cfg, const std::string& exe, const std::string& user);

}  // namespace launcher
