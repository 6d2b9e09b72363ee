/*
 * Turns a host name into its ASCII form, converting only names that hold other characters and
 * checking each converted one.
 */
#include "lib/idna.hpp"

namespace kt {

bool ldhName(std::string_view s) noexcept {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

result<std::string> hostToASCII(std::string_view host) {
  bool ascii = true;
  for (char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // No ldhName check applies here, so my_host passes unchanged.
  if (ascii) return std::string(host);
  auto out = detail::convertToASCII(host);
  if (!out || !ldhName(*out)) return fail("tên máy chủ không hợp lệ");
  return out;
}

}  // namespace kt
