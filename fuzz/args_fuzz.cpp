// The page commands' argument records; the first byte picks the record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/launcher/web/backend.hpp"

namespace {

// Feeds the input after its first byte to decodeArgs for one of nine record types. Each run fills
// a fresh record and drops the result, so refused input is fine and only a crash or sanitizer
// report fails.
template <class T>
void decode(std::string_view in) {
  T a;
  (void)launcher::decodeArgs(in, a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder runs 0 to 8: byte 17 gives 8 and takes the default.
  switch (data[0] % 9) {
    case 0: decode<launcher::loginArgs>(in); break;
    case 1: decode<launcher::forgetArgs>(in); break;
    case 2: decode<launcher::registerArgs>(in); break;
    case 3: decode<launcher::forgotArgs>(in); break;
    case 4: decode<launcher::ticketArgs>(in); break;
    case 5: decode<launcher::ticketReplyArgs>(in); break;
    case 6: decode<launcher::passwordArgs>(in); break;
    case 7: decode<launcher::linkArgs>(in); break;
    default: decode<launcher::pageArgs>(in); break;
  }
  return 0;
}
