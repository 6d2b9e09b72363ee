/*
 * Reads whole files, replaces files through a temporary one, and creates or removes folder trees.
 * A replacement runs in a fixed order: create under a random name, write, flush and close, then
 * rename over the target. The temporary file's owner holds both its handle and its path, and
 * whichever of them is still set tells the cleanup what is left to do. System calls go through the
 * detail functions, which have one version for each platform.
 */
#include "lib/fileio.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/rand.h>

#include "lib/hex.hpp"
#include "lib/osenv.hpp"

namespace kt {

result<std::string> readFile(std::string_view path) {
  const auto p = fsPath(path);
  std::error_code ec;
  const auto st = std::filesystem::status(p, ec);
  // Tested before ec, because a missing file can set ec too and would then lose its link to
  // errNotExist.
  if (st.type() == std::filesystem::file_type::not_found)
    return fail(errorf("%s: %w", std::string(path), errNotExist));
  if (ec) return fail(errorf("%s: %s", std::string(path), ec.message()));
  if (st.type() == std::filesystem::file_type::directory)
    return fail(errorf("%s: %s", std::string(path), std::make_error_code(std::errc::is_a_directory).message()));
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(errorf("%s: %s", std::string(path), std::make_error_code(std::errc::permission_denied).message()));
  std::string data;
  // The final short read fails the stream but still delivers bytes, hence the gcount test: 70000
  // bytes arrive as 65536 and then 4464.
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) data.append(buf, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return fail(errorf("%s: %s", std::string(path), std::make_error_code(std::errc::io_error).message()));
  return data;
}

namespace fs = std::filesystem;

std::expected<atomicFile, std::error_code> atomicFile::create(const fs::path& dir, std::string_view prefix,
                                                              std::string_view suffix) {
  for (int attempt = 0;; ++attempt) {
    unsigned char r[8];
    if (RAND_bytes(r, sizeof r) != 1) return std::unexpected(std::make_error_code(std::errc::io_error));
    atomicFile f;
    std::error_code ec;
    f.path_ = dir / fsPath(std::string(prefix) + hexLower(r) + std::string(suffix));
    f.file_ = detail::openNewFile(f.path_, ec);
    if (f.file_ != -1) return f;
    f.path_.clear();
    // Only a name collision is worth another try with new random digits; other errors return at
    // once, and collisions give up after 101 attempts.
    if (ec != std::errc::file_exists || attempt >= 100) return std::unexpected(ec);
  }
}

// The source is left with -1 and an empty path, so its destructor neither closes nor deletes what
// now belongs to the new object.
atomicFile::atomicFile(atomicFile&& o) noexcept
    : file_(std::exchange(o.file_, -1)), path_(std::exchange(o.path_, {})) {}

std::error_code atomicFile::write(std::string_view data) {
  if (file_ == -1) return std::make_error_code(std::errc::bad_file_descriptor);
  return detail::writeFile(file_, data);
}

std::error_code atomicFile::finish() {
  if (file_ == -1) return {};
  // The handle is forgotten before the close, so even a failed close is not repeated by discard.
  return detail::flushAndClose(std::exchange(file_, -1));
}

std::error_code atomicFile::commit(const fs::path& target) {
  // The data must be on disk and the file closed before the rename, or a crash could leave the
  // target incomplete.
  std::error_code ec = finish();
  if (!ec) ec = detail::replaceFile(path_, target);
  if (ec) {
    discard();
    return ec;
  }
  // With the path cleared, the destructor no longer has a file to delete.
  path_.clear();
  return {};
}

void atomicFile::discard() noexcept {
  if (file_ != -1) detail::closeFile(std::exchange(file_, -1));
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove(path_, ignored);
    path_.clear();
  }
}

std::error_code writeFileAtomically(const fs::path& path, std::string_view data) {
  // The temporary file sits in the target's own folder because a rename cannot cross file systems.
  // For cfg/a.txt its name starts with cfg/.a.txt. and ends in .tmp.
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::string prefix = ".";  // hidden, and named after its target
  prefix.append(pathText(path.filename())).push_back('.');
  auto f = atomicFile::create(dir, prefix, ".tmp");
  if (!f) return f.error();
  // Returning here destroys f, which deletes the partial file.
  if (auto ec = f->write(data)) return ec;
  return f->commit(path);
}

std::optional<folderError> makeFolders(const fs::path& dir, unsigned mode) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (fs::exists(fs::status(p, ec))) break;
    missing.push_back(p);
    // A root is its own parent, so the climb would never end without this.
    if (p == p.parent_path()) break;
  }
  // Collected from the innermost outwards, so created in reverse: for a/b/c first a, then a/b,
  // then a/b/c.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // A failure is forgiven when the folder is there anyway, for instance because another process
    // made it meanwhile.
    if (auto made = detail::makeFolder(*it, mode); made && !fs::is_directory(fs::status(*it, ec)))
      return folderError{*it, made};
  }
  if (!fs::is_directory(fs::status(dir, ec))) return folderError{dir, std::make_error_code(std::errc::not_a_directory)};
  return std::nullopt;
}

std::error_code removeTree(const fs::path& p) {
  std::error_code ec;
  const entryKind k = entryKindOf(p, ec);
  if (k == entryKind::missing) return {};
  if (k == entryKind::unknown) return ec;
  std::error_code first;
  if (k == entryKind::directory) {
    std::vector<fs::path> inside;
    // The names are gathered before anything is deleted, since removing entries during the
    // iteration could make it skip some.
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) inside.push_back(it->path());
    if (ec) first = ec;
    for (const auto& c : inside)
      if (auto e = removeTree(c); e && !first) first = e;
  }
  ec.clear();
  // After a failure inside, removing the folder usually fails as well; the earlier error is kept
  // because it names the real cause.
  if (!detail::removeEntry(p, ec) && !first) first = ec;
  return first;
}

}  // namespace kt
