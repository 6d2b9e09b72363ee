// URL reading, the origin policy and writing out: whatever parses writes out as ASCII that parses
// again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/launcher/engine/login.hpp"
#include "lib/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto u = kt::parseURL(in);
  (void)launcher::launcherServer(in, false);
  (void)launcher::launcherServer(in, true);
  if (!u) return 0;
  const std::string out = u->string();
  for (char c : out)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) std::abort();
  auto again = kt::parseURL(out);
  if (!again || again->string() != out) std::abort();
  if (again->scheme != u->scheme || again->asciiHost != u->asciiHost || again->hasAuthority != u->hasAuthority)
    std::abort();
  (void)u->requestURI();
  return 0;
}
