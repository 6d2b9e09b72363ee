// The page's web messages to the shell: input is the document's address, a NUL byte, the message.
// Every handler answers, so that each path through the dispatcher runs; whatever script comes back
// is an answer to a call of the page's own origin only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/launcher/web/bindings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const launcher::bindingDispatcher d("http://127.0.0.1:8123", [] {
    launcher::bindingHandlers h;
    h.init = [] { return boost::json::value(boost::json::object{{"user", "nguyễn"}}); };
    h.call = [](std::int64_t, std::string, std::string) {};
    h.mode = [](const std::string& m) -> kt::result<> {
      if (m != "main" && m != "login") return kt::fail("chế độ không hợp lệ");
      return {};
    };
    h.menu = [](bool) -> kt::result<> { return {}; };
    h.gameShow = [](bool) -> kt::result<> { return {}; };
    h.minimize = []() -> kt::result<> { return {}; };
    h.close = []() -> kt::result<> { return kt::fail("đang bận"); };
    h.drag = []() -> kt::result<> { return {}; };
    return h;
  }());
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nul = in.find('\0');
  const std::string_view source = in.substr(0, nul);
  const std::string_view message = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  const std::string script = d.handle(message, source);
  if (!script.empty() && !d.fromPage(source)) std::abort();
  return 0;
}
