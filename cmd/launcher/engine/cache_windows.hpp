// Game cache cleaning over the current user's WinINet cache and %APPDATA%.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"

namespace launcher {

// The source URLs of every entry of the user's WinINet cache, in enumeration order. Never fails:
// an enumeration that breaks off gives what it gathered.
[[nodiscard]] std::vector<std::string> cachedURLs();

// Deletes server's entries from the WinINet cache and the projector's stored objects for its
// host and asset cache under %APPDATA%; gives the message for the player.
[[nodiscard]] kt::result<std::string> clearGameCache(std::string_view server);

}  // namespace launcher
