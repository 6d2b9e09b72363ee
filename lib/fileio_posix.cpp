// The native side of lib/fileio.hpp: POSIX descriptors, mkdir(2) and rename(2).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/fileio.hpp"

namespace kt {

namespace fs = std::filesystem;

entryKind entryKindOf(const fs::path& p, std::error_code& ec) {
  const auto st = fs::symlink_status(p, ec);
  if (st.type() == fs::file_type::not_found) {
    // A missing entry can leave ec set, yet it is an answer here and not an error.
    ec.clear();
    return entryKind::missing;
  }
  if (ec) return entryKind::unknown;
  return st.type() == fs::file_type::directory ? entryKind::directory : entryKind::other;
}

namespace detail {

namespace {
// Call this straight after the failing call, before another one overwrites errno.
std::error_code lastError() { return {errno, std::generic_category()}; }
}  // namespace

std::intptr_t openNewFile(const fs::path& p, std::error_code& ec) {
  // O_EXCL refuses an existing name, even a dangling link, and the resulting EEXIST is what lets
  // atomicFile::create try another name. A rename keeps the mode, so the committed file is 0600 as
  // well.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) ec = lastError();
  return fd < 0 ? -1 : fd;
}

std::error_code writeFile(std::intptr_t f, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(f), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    // A write may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
    // other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code flushAndClose(std::intptr_t f) {
  std::error_code ec;
  if (::fsync(static_cast<int>(f)) != 0) ec = lastError();
  // Closes even when the flush failed, so the descriptor is not leaked; the first error wins.
  if (::close(static_cast<int>(f)) != 0 && !ec) ec = lastError();
  return ec;
}

void closeFile(std::intptr_t f) noexcept { ::close(static_cast<int>(f)); }

std::error_code replaceFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
  return {};
}

std::error_code makeFolder(const fs::path& p, unsigned mode) {
  // EEXIST is also given for a plain file, which is why makeFolders checks for a folder
  // afterwards.
  if (::mkdir(p.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST) return {};
  return lastError();
}

bool removeEntry(const fs::path& p, std::error_code& ec) {
  fs::remove(p, ec);
  // An entry that is already gone makes remove return false without an error, so ec decides and
  // not the result.
  return !ec;
}

}  // namespace detail
}  // namespace kt
