// Clearing what the game left behind for one server: the downloaded files in the user's URL
// cache (never cookies), the projector's stored objects for that host and its whole asset cache.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"

namespace launcher {

// The user's URL cache as the cleaning sees it.
class urlCache {
 public:
  virtual ~urlCache() = default;
  // The source URLs of all entries, in enumeration order.
  [[nodiscard]] virtual std::vector<std::string> urls() = 0;
  // Deletes one entry; true when it was deleted.
  virtual bool remove(const std::string& url) = 0;
};

// Clears the cache entries of server's host from cache and, when appData is not empty, the
// projector's folders under appData/Macromedia/Flash Player. Gives the message for the player.
[[nodiscard]] kt::result<std::string> clearGameCache(std::string_view server, urlCache& cache,
                                                     std::string_view appData);

// clearGameCache over the platform's own URL cache (the user's WinINet cache on Windows, none
// elsewhere) and %APPDATA%.
[[nodiscard]] kt::result<std::string> platformClearCache(std::string_view server);

}  // namespace launcher
