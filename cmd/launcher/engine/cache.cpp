#include "cmd/launcher/engine/cache.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include <boost/url/parse.hpp>

#include "lib/fileio.hpp"
#include "lib/osenv.hpp"
#include "lib/unicode.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// A real folder is told apart from a link or junction to one, which is removed as itself and
// never entered: what it points at may lie outside the folders being cleared (kt::removeTree).

// The entries of a real folder, sorted; empty when it cannot be listed.
std::vector<fs::path> children(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// The stored-object folders of host: "#SharedObjects/<any folder>/<host>". The host is compared
// with each name literally, so no character of it can widen or redirect the match.
std::vector<fs::path> sharedObjectFolders(const fs::path& flashDir, const std::string& host) {
  std::vector<fs::path> out;
  for (const auto& group : children(flashDir / "#SharedObjects")) {
    std::error_code ec;
    if (kt::entryKindOf(group, ec) != kt::entryKind::directory) continue;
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
        if (const auto ec = kt::removeTree(f))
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
