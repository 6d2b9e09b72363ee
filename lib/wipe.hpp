// Overwriting secrets (passwords) once they are no longer needed, so that the bytes do not linger
// in memory that is freed or reused. The writes go through a volatile pointer, which the compiler
// may not drop as dead stores.
#pragma once

#include <cstddef>
#include <string>

namespace kt {

inline void wipe(void* p, std::size_t n) noexcept {
  auto* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
}

// Every byte of the text's storage (up to its capacity), then empty.
template <class C>
void wipe(std::basic_string<C>& s) noexcept {
  wipe(s.data(), s.capacity() * sizeof(C));
  s.clear();
}

}  // namespace kt
