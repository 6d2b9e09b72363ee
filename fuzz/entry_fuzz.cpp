// What the game server sends on the way into the game: the ticket reply and the entry page with
// the movie parameter and its character references. Input: the ticket, a NUL byte, the page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/launcher/engine/login.hpp"
#include "lib/formenc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto client = launcher::newServerClient("https://máy-chủ.example:8443", false);
  if (!client) std::abort();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nul = in.find('\0');
  const std::string_view ticketText = in.substr(0, nul);
  const std::string_view page = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  const auto t = (*client)->ticketOf(ticketText, "nguyễn");
  const std::string key = t ? t->key : std::string("k");
  if (t && t->key.empty()) std::abort();
  if (auto mv = (*client)->movieInPage(page, "nguyễn", key)) {
    if (!(*client)->sameOrigin(*mv) || kt::firstQueryValue(mv->rawQuery, "key") != key) std::abort();
    (void)mv->string();
  }
  return 0;
}
