#include "cmd/launcher/engine/accounts.hpp"

#include <algorithm>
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
    // The file is written whole beside the old one and moved over it, so the old file stays until
    // the new one is complete; folders made for it are the owner's only.
    const fs::path target = kt::fsPath(path);
    if (!target.parent_path().empty() && kt::makeFolders(target.parent_path(), 0700)) return;
    (void)kt::writeFileAtomically(target, kt::json::encode(accountFile{names}));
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
