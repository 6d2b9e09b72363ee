/*
 * Turns Windows error codes into trimmed messages and finds procedures in system-folder libraries,
 * whose handles are shared through one map guarded by a mutex.
 */
#include "lib/system_windows.hpp"

#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "lib/error.hpp"
#include "lib/wide_windows.hpp"

namespace kt {

std::string systemErrorText(std::uint32_t code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system writes the address of its own buffer into buf, hence the cast
  // and the LocalFree below. IGNORE_INSERTS is needed because no insert arguments are passed.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!text.empty() &&
         (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  if (text.empty()) return format("mã lỗi %d", code);
  return narrow(text);
}

void* systemProcedureAddress(const wchar_t* library, const char* name) {
  static std::mutex mu;
  static std::map<std::wstring, HMODULE> loaded;  // never freed: procedures stay valid
  HMODULE m = nullptr;
  {
    std::lock_guard lock(mu);
    auto it = loaded.find(library);
    // A failed load is stored as null too, so a missing library is not tried again.
    if (it == loaded.end())
      it = loaded.emplace(library, LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)).first;
    m = it->second;
  }
  if (!m) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(m, name));
}

}  // namespace kt
