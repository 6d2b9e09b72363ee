// The Windows side of lib/fileio.hpp: file handles, CreateDirectoryW and MoveFileExW, and entry
// attributes that tell reparse points (links, junctions) from what they point at.
#include <windows.h>

#include <algorithm>

#include "lib/fileio.hpp"

namespace kt {

namespace fs = std::filesystem;

namespace {
std::error_code lastError() { return {static_cast<int>(GetLastError()), std::system_category()}; }
}  // namespace

// The C++ library's status on Windows follows reparse points, so ask the system directly.
entryKind entryKindOf(const fs::path& p, std::error_code& ec) {
  const DWORD a = GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return entryKind::missing;
    ec.assign(static_cast<int>(e), std::system_category());
    return entryKind::unknown;
  }
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) return entryKind::other;
  return (a & FILE_ATTRIBUTE_DIRECTORY) ? entryKind::directory : entryKind::other;
}

namespace detail {

std::intptr_t openNewFile(const fs::path& p, std::error_code& ec) {
  const HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    ec = e == ERROR_FILE_EXISTS ? std::make_error_code(std::errc::file_exists)
                                : std::error_code(static_cast<int>(e), std::system_category());
    return -1;
  }
  return reinterpret_cast<std::intptr_t>(h);
}

std::error_code writeFile(std::intptr_t f, std::string_view data) {
  while (!data.empty()) {
    DWORD done = 0;
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    if (!WriteFile(reinterpret_cast<HANDLE>(f), data.data(), n, &done, nullptr)) return lastError();
    if (done == 0) return std::make_error_code(std::errc::io_error);
    data.remove_prefix(done);
  }
  return {};
}

std::error_code flushAndClose(std::intptr_t f) {
  std::error_code ec;
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(f))) ec = lastError();
  if (!CloseHandle(reinterpret_cast<HANDLE>(f)) && !ec) ec = lastError();
  return ec;
}

void closeFile(std::intptr_t f) noexcept { CloseHandle(reinterpret_cast<HANDLE>(f)); }

// rename(2) replaces its target at once; on Windows the move must be asked to.
std::error_code replaceFile(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return lastError();
  return {};
}

std::error_code makeFolder(const fs::path& p, unsigned) {
  if (CreateDirectoryW(p.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return {};
  return lastError();
}

bool removeEntry(const fs::path& p, std::error_code& ec) {
  const DWORD a = GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return true;
    ec.assign(static_cast<int>(e), std::system_category());
    return false;
  }
  // A read-only entry cannot be deleted until the flag is dropped.
  if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(p.c_str(), a & ~DWORD{FILE_ATTRIBUTE_READONLY});
  // A link to a folder is a folder entry itself: RemoveDirectoryW removes the link, not the target.
  const BOOL ok = (a & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(p.c_str()) : DeleteFileW(p.c_str());
  if (ok) return true;
  ec = lastError();
  return false;
}

}  // namespace detail
}  // namespace kt
