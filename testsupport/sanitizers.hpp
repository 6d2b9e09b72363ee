// Whether the test runs with AddressSanitizer, whose runtime needs file descriptors of its own:
// a test that uses up every descriptor cannot run under it.
#pragma once

namespace kt::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool addressSanitizer = true;
#else
inline constexpr bool addressSanitizer = false;
#endif
#else
inline constexpr bool addressSanitizer = false;
#endif

}  // namespace kt::testing
