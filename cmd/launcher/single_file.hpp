// The configuration record appended to the launcher's executable.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "cmd/launcher/config.hpp"

namespace launcher {

inline constexpr std::size_t trailerMaxJSON = 4096;
inline constexpr char trailerMagic[] = "KRVNCFG1";

// The record at the end of the executable at path, when one is present: it decodes and names a
// server. Every failure means there is none.
[[nodiscard]] std::optional<launcherConfig> readTrailerConfig(const std::string& path);

}  // namespace launcher
