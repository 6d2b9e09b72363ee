/*
 * Asks the wide-character Windows calls for the program's path, variables and folders, and narrows
 * the answers.
 */
#include <windows.h>

#include <vector>

#include "lib/osenv.hpp"
#include "lib/wide_windows.hpp"

namespace kt {

result<std::string> executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(errorf("không xác định được đường dẫn chương trình (mã lỗi %d)", GetLastError()));
    // A truncated path fills the buffer, so only a smaller n is complete; otherwise the size
    // doubles from 260 to 520 and on.
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return fail("đường dẫn chương trình quá dài");
    buf.resize(buf.size() * 2);
  }
}

std::string getenv(std::string_view name) {
  const std::wstring wname = wide(name);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::vector<wchar_t> buf(n);
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  // The first call counted the terminator and this one does not, so got >= n means the value grew
  // in between.
  if (got == 0 || got >= n) return {};
  return narrow(std::wstring_view(buf.data(), got));
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring_view v(buf, n);
  // Drops the trailing separator but keeps it on a root: "C:" without it would mean the drive's
  // current folder.
  if (v.size() > 3 && (v.back() == L'\\' || v.back() == L'/')) v.remove_suffix(1);
  return narrow(v);
}

result<std::string> userCacheDir() {
  std::string d = getenv("LocalAppData");
  if (d.empty()) return fail("không xác định được thư mục cache: %LocalAppData% trống");
  return d;
}

}  // namespace kt
