#include "cmd/launcher/accounts.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <tuple>

#include "lib/fileio.hpp"
#include "lib/json.hpp"
#include "lib/osenv.hpp"
#include "lib/unicode.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace launcher {
namespace {

namespace fs = std::filesystem;

// A file edited by hand beyond this is not read at all.
constexpr std::uintmax_t maxAccountFileSize = 1 << 20;

struct accountFile {
  std::vector<std::string> Users;
};

// Reading side: a null element must be told apart from a text, so that it spoils the file.
struct accountFileIn {
  std::vector<std::optional<std::string>> Users;
};

}  // namespace
}  // namespace launcher

template <>
struct kt::json::describe<launcher::accountFile> {
  static constexpr auto fields = std::tuple{kt::json::field("Users", &launcher::accountFile::Users)};
};
template <>
struct kt::json::describe<launcher::accountFileIn> {
  static constexpr auto fields = std::tuple{kt::json::field("Users", &launcher::accountFileIn::Users)};
};

namespace launcher {
namespace {

#ifdef _WIN32

bool makeDir(const fs::path& dir) {
  return CreateDirectoryW(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

struct fileHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  fileHandle() = default;
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;
  ~fileHandle() { close(); }
  bool close() {
    if (h == INVALID_HANDLE_VALUE) return true;
    const bool ok = CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    return ok;
  }
};

unsigned long processID() { return GetCurrentProcessId(); }

// 0: written and closed; 1: the name is taken; -1: another failure.
int writeNew(const fs::path& p, std::string_view data) {
  fileHandle f;
  f.h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_EXISTS ? 1 : -1;
  while (!data.empty()) {
    DWORD done = 0;
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    if (!WriteFile(f.h, data.data(), n, &done, nullptr) || done == 0) return -1;
    data.remove_prefix(done);
  }
  if (!FlushFileBuffers(f.h)) return -1;
  return f.close() ? 0 : -1;
}

bool replaceFile(const fs::path& from, const fs::path& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

void removeFile(const fs::path& p) { DeleteFileW(p.c_str()); }

#else

bool makeDir(const fs::path& dir) {
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

struct fileHandle {
  int fd = -1;
  fileHandle() = default;
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;
  ~fileHandle() { close(); }
  bool close() {
    if (fd < 0) return true;
    const bool ok = ::close(fd) == 0;
    fd = -1;
    return ok;
  }
};

unsigned long processID() { return static_cast<unsigned long>(::getpid()); }

int writeNew(const fs::path& p, std::string_view data) {
  fileHandle f;
  f.fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (f.fd < 0) return errno == EEXIST ? 1 : -1;
  while (!data.empty()) {
    const ssize_t n = ::write(f.fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(f.fd) != 0) return -1;
  return f.close() ? 0 : -1;
}

bool replaceFile(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

void removeFile(const fs::path& p) { ::unlink(p.c_str()); }

#endif

// The folder and its missing parents; only the folders made here get owner-only access.
bool makeDirs(const fs::path& dir) {
  if (dir.empty()) return true;
  std::error_code ec;
  const auto st = fs::status(dir, ec);
  if (st.type() == fs::file_type::directory) return true;
  if (st.type() != fs::file_type::not_found) return false;
  const fs::path parent = dir.parent_path();
  if (parent != dir && !makeDirs(parent)) return false;
  return makeDir(dir) && fs::is_directory(dir, ec);
}

// Writes data beside target under a fresh name and moves it over target, so the old file stays
// whole until the new one is complete. The temporary file never outlives a failure.
bool replaceWith(const fs::path& target, std::string_view data) {
  static std::atomic<unsigned> serial{0};
  const fs::path dir = target.parent_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = kt::format(".%s.%d-%d.tmp", kt::pathText(target.filename()), processID(),
                                        serial.fetch_add(1, std::memory_order_relaxed));
    const fs::path tmp = dir / kt::fsPath(name);
    const int r = writeNew(tmp, data);
    if (r == 1) continue;
    if (r == 0 && replaceFile(tmp, target)) return true;
    removeFile(tmp);
    return false;
  }
  return false;
}

}  // namespace

accountStore newAccountStore(std::string path) {
  return accountStore{std::move(path), std::make_shared<std::mutex>()};
}

std::string defaultAccountPath() {
  auto dir = kt::userCacheDir();
  if (!dir) return {};
  return kt::joinPath(kt::joinPath(*dir, "Korvi-Tal-Launcher"), "accounts.json");
}

std::vector<std::string> accountStore::read() const {
  if (path.empty()) return {};
  try {
    std::error_code ec;
    const auto size = fs::file_size(kt::fsPath(path), ec);
    if (ec || size > maxAccountFileSize) return {};
    auto text = kt::readFile(path);
    if (!text) return {};
    accountFileIn file;
    if (!kt::json::decode(*text, file)) return {};
    std::vector<std::string> names;
    names.reserve(file.Users.size());
    for (auto& u : file.Users) {
      if (!u) return {};
      names.push_back(std::move(*u));
    }
    return names;
  } catch (const std::exception&) {
    return {};
  }
}

void accountStore::write(const std::vector<std::string>& names) const {
  if (path.empty()) return;
  try {
    const fs::path target = kt::fsPath(path);
    if (!makeDirs(target.parent_path())) return;
    (void)replaceWith(target, kt::json::encode(accountFile{names}));
  } catch (const std::exception&) {
    // The history is a convenience; a failed rewrite leaves the previous file.
  }
}

std::vector<std::string> accountStore::list() const {
  if (path.empty()) return {};
  std::lock_guard lock(*mu);
  return read();
}

void accountStore::add(std::string_view user) const {
  const std::string_view name = kt::trimSpace(user);
  if (name.empty() || path.empty()) return;
  std::lock_guard lock(*mu);
  std::vector<std::string> stored = read();
  std::vector<std::string> names{std::string(name)};
  for (auto& s : stored) {
    if (names.size() >= maxRememberedAccounts) break;
    if (!kt::unicode::equalFold(s, name)) names.push_back(std::move(s));
  }
  write(names);
}

void accountStore::remember(std::string_view user) const { add(user); }

void accountStore::remove(std::string_view user) const {
  if (path.empty()) return;
  const std::string_view name = kt::trimSpace(user);
  std::lock_guard lock(*mu);
  std::vector<std::string> kept;
  for (auto& s : read())
    if (!kt::unicode::equalFold(s, name)) kept.push_back(std::move(s));
  write(kept);
}

}  // namespace launcher
