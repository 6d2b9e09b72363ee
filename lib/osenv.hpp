// The process's surroundings: its executable, environment variables and standard folders.
// Texts are UTF-8; `fsPath` and `pathText` convert to and from std::filesystem paths.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace kt {

// Full path of the running executable.
[[nodiscard]] result<std::string> executablePath();

// The value of an environment variable, empty when unset.
[[nodiscard]] std::string getenv(std::string_view name);

// The system's folder for temporary files.
[[nodiscard]] std::string tempDir();

// The user's cache folder: the local application-data folder on Windows, $XDG_CACHE_HOME or
// ~/.cache elsewhere. Fails when neither can be determined.
[[nodiscard]] result<std::string> userCacheDir();

[[nodiscard]] std::filesystem::path fsPath(std::string_view utf8);
[[nodiscard]] std::string pathText(const std::filesystem::path& p);

// `dir` joined with `name` by the platform's separator.
[[nodiscard]] std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace kt
