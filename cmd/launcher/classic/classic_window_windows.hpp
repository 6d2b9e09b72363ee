// The classic launcher window: the windowed build's front end where the web view cannot run.
#pragma once

#include <string>

#include "cmd/launcher/engine/config.hpp"
#include "lib/error.hpp"

namespace launcher {

// Runs the window until the player closes it (no error) or it cannot be set up.
[[nodiscard]] kt::result<> runLauncherWindow(const launcherConfig& cfg, const std::string& exe,
                                             const std::string& initialUser);

// An error of the windowed build, in a message box titled "Korvina".
void showLauncherError(const kt::error& err);

}  // namespace launcher
