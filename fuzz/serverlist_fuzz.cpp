// The server list document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/launcher/web/backend.hpp"

// Parses the input as a server list; refusal is fine, only a crash or sanitizer report fails.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)launcher::parseServerList(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
