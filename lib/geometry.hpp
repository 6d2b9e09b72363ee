// Rectangles shared by every window.
#pragma once

#include <cstdint>

namespace kt {

// A rectangle laid out as the system's RECT.
struct windowRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const windowRect&, const windowRect&) = default;
};

}  // namespace kt
