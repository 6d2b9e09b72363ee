#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "lib/idna.hpp"

namespace kt {

result<std::string> detail::convertToASCII(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return fail("tên máy chủ không hợp lệ");
  const std::string in(host);
  char* out = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(in.c_str()), reinterpret_cast<uint8_t**>(&out),
                                IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  const std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
  // Without the STD3 rules, which make libidn2 drop such characters silently, a space or "/" that
  // a character maps to shows in the result, and the name is refused.
  if (rc != IDN2_OK || !out) return fail("tên máy chủ không hợp lệ");
  return std::string(out);
}

}  // namespace kt
