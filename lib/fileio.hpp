// Files and folders: whole-file reads with a recognisable "does not exist" error, files replaced
// whole, folder creation with permissions, and removal of a folder tree that never follows links.
// Nothing here throws. The platform parts are in fileio_posix.cpp and fileio_windows.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "lib/error.hpp"
#include "lib/unicode.hpp"  // trimSpace

namespace kt {

// Returned (wrapped) when the file to read does not exist.
inline const error errNotExist{"tệp không tồn tại"};

// The whole content of the file at path (UTF-8). A missing file gives an error that `is` errNotExist.
[[nodiscard]] result<std::string> readFile(std::string_view path);

// A new file written under a temporary name beside its target and then moved over it, so that the
// target is always either the old file or the whole new one. Created exclusively, for the owner
// only; deleted on every way out unless committed. Move-only.
class atomicFile {
 public:
  // A fresh file in dir named prefix, random hexadecimal digits and suffix.
  [[nodiscard]] static std::expected<atomicFile, std::error_code> create(const std::filesystem::path& dir,
                                                                         std::string_view prefix,
                                                                         std::string_view suffix);
  atomicFile() = default;
  atomicFile(atomicFile&& o) noexcept;
  atomicFile& operator=(atomicFile&&) = delete;
  ~atomicFile() { discard(); }

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] std::error_code write(std::string_view data);
  // Flushes the data to the disk and closes the file; a second call does nothing.
  [[nodiscard]] std::error_code finish();
  // Finishes and moves the file over target (replacing it); the file is gone after a failure.
  [[nodiscard]] std::error_code commit(const std::filesystem::path& target);
  // Closes and deletes the file.
  void discard() noexcept;

 private:
  std::intptr_t file_ = -1;
  std::filesystem::path path_;
};

// Replaces the file at path with data through an atomicFile beside it.
[[nodiscard]] std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view data);

struct folderError {
  std::filesystem::path folder;  // the folder that could not be made
  std::error_code ec;
};

// Creates dir and its missing parents; the folders made here get mode (POSIX permission bits,
// less the umask; on Windows the inherited access). Fails when dir ends up not being a folder.
[[nodiscard]] std::optional<folderError> makeFolders(const std::filesystem::path& dir, unsigned mode);

// What an entry of the file system is; a link (or a junction) is never followed.
enum class entryKind { missing, directory, other, unknown };
[[nodiscard]] entryKind entryKindOf(const std::filesystem::path& p, std::error_code& ec);

// Removes p with everything in it; links are removed, never followed. Everything is tried; the
// first failure is given.
[[nodiscard]] std::error_code removeTree(const std::filesystem::path& p);

namespace detail {
// The platform parts.
[[nodiscard]] std::intptr_t openNewFile(const std::filesystem::path& p, std::error_code& ec);  // -1: failed
[[nodiscard]] std::error_code writeFile(std::intptr_t f, std::string_view data);
[[nodiscard]] std::error_code flushAndClose(std::intptr_t f);
void closeFile(std::intptr_t f) noexcept;
[[nodiscard]] std::error_code replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);
[[nodiscard]] std::error_code makeFolder(const std::filesystem::path& p, unsigned mode);  // exists: no error
[[nodiscard]] bool removeEntry(const std::filesystem::path& p, std::error_code& ec);
}  // namespace detail

}  // namespace kt
