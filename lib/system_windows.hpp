// Windows system services shared by the Windows modules: error texts and procedures of system
// libraries.
#pragma once

#include <cstdint>
#include <string>

namespace kt {

// The system's message for a Windows error code (GetLastError and the like), in the system's
// language, without its trailing full stop; "mã lỗi N" when the system has none.
[[nodiscard]] std::string systemErrorText(std::uint32_t code);

// The address of a procedure of a library in the system folder (never one beside the program),
// the library loaded on first use and kept for the life of the process; null when either is
// missing.
[[nodiscard]] void* systemProcedureAddress(const wchar_t* library, const char* name);

template <class F>
[[nodiscard]] F systemProcedure(const wchar_t* library, const char* name) {
  // Through void(*)() so that the compiler accepts the change of signature.
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(systemProcedureAddress(library, name)));
}

}  // namespace kt
