// Host names in their ASCII form (IDNA, UTS #46): what name resolution, the TLS name check, SNI,
// the Host header and the cookie jar compare. The conversion is the system's on Windows and
// libidn2's elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace kt {

// A name of ASCII characters only is returned as it is; any other is converted to its ASCII
// ("xn--") form, in lower case, made of letters, digits, hyphens and dots only (so that a
// character that maps to "/" or a space, such as U+FF0F, cannot change what the name names).
// Fails for a name that has no such ASCII form.
[[nodiscard]] result<std::string> hostToASCII(std::string_view host);

// Letters, digits, hyphens and dots: what a converted name may hold.
[[nodiscard]] bool ldhName(std::string_view s) noexcept;

namespace detail {
// The platform's conversion of a name that is not all ASCII (idna_posix.cpp, idna_windows.cpp).
[[nodiscard]] result<std::string> convertToASCII(std::string_view host);
}  // namespace detail

}  // namespace kt
