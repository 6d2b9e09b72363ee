// Cache cleaning without a WinINet cache: only the projector's folders under %APPDATA%.
#include "cmd/launcher/engine/cache.hpp"
#include "lib/osenv.hpp"

namespace launcher {
namespace {

class noURLCache final : public urlCache {
 public:
  std::vector<std::string> urls() override { return {}; }
  bool remove(const std::string&) override { return false; }
};

}  // namespace

kt::result<std::string> platformClearCache(std::string_view server) {
  noURLCache none;
  return clearGameCache(server, none, kt::getenv("APPDATA"));
}

}  // namespace launcher
