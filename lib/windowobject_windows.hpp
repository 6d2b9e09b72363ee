// The object behind a window procedure: the creation parameter of CreateWindowEx, kept in the
// window's user data from WM_NCCREATE on, so that a static procedure reaches its instance.
#pragma once

#include <windows.h>

namespace kt {

// The object of hwnd for msg: at WM_NCCREATE the creation parameter, which is stored; for later
// messages the stored one. Null for messages before WM_NCCREATE and after forgetWindowObject.
template <class T>
[[nodiscard]] T* windowObject(HWND hwnd, UINT msg, LPARAM lParam) noexcept {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<T*>(reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    return self;
  }
  return reinterpret_cast<T*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

// Later messages of hwnd, its destruction's among them, reach no object.
inline void forgetWindowObject(HWND hwnd) noexcept { SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0); }

}  // namespace kt
