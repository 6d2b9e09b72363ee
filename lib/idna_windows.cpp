#include <windows.h>

#include "lib/idna.hpp"
#include "lib/wide_windows.hpp"

namespace kt {
namespace {

using idnToAsciiFn = int(WINAPI*)(DWORD, const wchar_t*, int, wchar_t*, int);

// kernel32 has the conversion since Windows 8; older systems kept it in normaliz.dll.
idnToAsciiFn idnToAscii() {
  static const idnToAsciiFn fn = [] {
    if (HMODULE k = GetModuleHandleW(L"kernel32.dll"))
      if (auto p = GetProcAddress(k, "IdnToAscii")) return reinterpret_cast<idnToAsciiFn>(reinterpret_cast<void*>(p));
    if (HMODULE n = LoadLibraryExW(L"normaliz.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
      if (auto p = GetProcAddress(n, "IdnToAscii")) return reinterpret_cast<idnToAsciiFn>(reinterpret_cast<void*>(p));
    return idnToAsciiFn(nullptr);
  }();
  return fn;
}

}  // namespace

result<std::string> detail::convertToASCII(std::string_view host) {
  const auto fn = idnToAscii();
  // Invalid UTF-8 and NULs would change in the conversion to UTF-16: they have no ASCII form.
  const std::wstring in = wide(host);
  if (!fn || narrow(in) != host) return fail("tên máy chủ không hợp lệ");
  wchar_t out[256];
  // The STD3 flag refuses even plain names under Wine; the check of the result does its work.
  const int n = fn(0, in.c_str(), static_cast<int>(in.size()), out, static_cast<int>(std::size(out)));
  if (n <= 0) return fail("tên máy chủ không hợp lệ");
  std::string s = narrow(std::wstring_view(out, static_cast<std::size_t>(n)));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

}  // namespace kt
