#include "cmd/launcher/cache.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include <boost/url/parse.hpp>

#include "lib/osenv.hpp"
#include "lib/unicode.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace launcher {
namespace {

namespace fs = std::filesystem;

enum class entryKind { missing, directory, other, unknown };

// A real folder is told apart from a link or junction to one, which is removed as itself and
// never entered: what it points at may lie outside the folders being cleared.
#ifdef _WIN32

// The C++ library's status on Windows follows reparse points, so ask the system directly.
entryKind kindOf(const fs::path& p, std::error_code& ec) {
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
  ec.assign(static_cast<int>(GetLastError()), std::system_category());
  return false;
}

#else

entryKind kindOf(const fs::path& p, std::error_code& ec) {
  const auto st = fs::symlink_status(p, ec);
  if (st.type() == fs::file_type::not_found) {
    ec.clear();
    return entryKind::missing;
  }
  if (ec) return entryKind::unknown;
  return st.type() == fs::file_type::directory ? entryKind::directory : entryKind::other;
}

bool removeEntry(const fs::path& p, std::error_code& ec) {
  fs::remove(p, ec);
  return !ec;
}

#endif

// The entries of a real folder, sorted; empty when it cannot be listed.
std::vector<fs::path> children(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// Removes p with everything in it; links are removed, never followed. Everything is tried; the
// first failure is reported.
std::error_code removeTree(const fs::path& p) {
  std::error_code ec;
  const entryKind k = kindOf(p, ec);
  if (k == entryKind::missing) return {};
  if (k == entryKind::unknown) return ec;
  std::error_code first;
  if (k == entryKind::directory) {
    std::vector<fs::path> inside;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) inside.push_back(it->path());
    if (ec) first = ec;
    for (const auto& c : inside)
      if (auto e = removeTree(c); e && !first) first = e;
  }
  ec.clear();
  if (!removeEntry(p, ec) && !first) first = ec;
  return first;
}

// The stored-object folders of host: "#SharedObjects/<any folder>/<host>". The host is compared
// with each name literally, so no character of it can widen or redirect the match.
std::vector<fs::path> sharedObjectFolders(const fs::path& flashDir, const std::string& host) {
  std::vector<fs::path> out;
  for (const auto& group : children(flashDir / "#SharedObjects")) {
    std::error_code ec;
    if (kindOf(group, ec) != entryKind::directory) continue;
    for (const auto& e : children(group))
      if (kt::pathText(e.filename()) == host) out.push_back(e);
  }
  return out;
}

bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

kt::result<std::string> clearGameCache(std::string_view server, urlCache& cache, std::string_view appData) {
  const auto u = boost::urls::parse_uri(server);
  // Boost.URL 1.81 reads "http://h:80x/" as port 80 and the path "x/"; a path after an
  // authority must begin with "/", so such an address is refused here.
  if (!u || (!u->encoded_path().empty() && !u->encoded_path().starts_with('/')))
    return kt::fail("địa chỉ máy chủ không hợp lệ");
  const std::string hostAsWritten = u->host_address();
  if (hostAsWritten.empty()) return kt::fail("địa chỉ máy chủ không hợp lệ");
  const std::string host = kt::unicode::foldString(hostAsWritten);

  int removed = 0;
  for (const auto& url : cache.urls()) {
    const std::string folded = kt::unicode::foldString(url);
    if (hasPrefix(folded, "cookie:") || folded.find(host) == std::string::npos) continue;
    if (url.find('\0') != std::string::npos) continue;
    if (cache.remove(url)) ++removed;
  }

  std::optional<kt::error> failed;
  if (!appData.empty()) {
    std::string current;
    try {
      const fs::path flashDir = kt::fsPath(appData) / "Macromedia" / "Flash Player";
      current = kt::pathText(flashDir);
      std::vector<fs::path> folders = sharedObjectFolders(flashDir, hostAsWritten);
      folders.push_back(flashDir / "AssetCache");
      for (const auto& f : folders) {
        current = kt::pathText(f);
        if (const auto ec = removeTree(f))
          failed = kt::errorf("không xóa được %s: %w", current, kt::error(ec.message()));
      }
    } catch (const std::exception& e) {
      failed = kt::errorf("không xóa được %s: %w", current, kt::error(e.what()));
    }
  }
  if (failed) return kt::fail(*failed);
  return kt::format("Đã xóa cache game (%d tệp tải về, tài nguyên Flash đã lưu). Mở lại game để tải bản mới.",
                    removed);
}

}  // namespace launcher
