// The history of account names that signed in on this computer, most recent first, kept in one
// small JSON file in the user's cache folder. Names only, never passwords.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// The most names the file holds after an addition.
inline constexpr std::size_t maxRememberedAccounts = 8;

// A small value that may be copied freely; copies share one lock. The history never fails
// its caller: an unreadable file lists as empty and a failed rewrite is dropped.
struct accountStore {
  // Full path of the history file; empty switches the history off.
  std::string path;
  // Serialises every read-modify-write of the file within the process.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();

  // The stored names, most recent first.
  [[nodiscard]] std::vector<std::string> list() const;
  // Records user (trimmed) as the most recent name.
  void add(std::string_view user) const;
  // After a successful login: the same as add.
  void remember(std::string_view user) const;
  // Forgets user (trimmed), compared under case folding.
  void remove(std::string_view user) const;

  // The file operations; the caller holds mu.
  [[nodiscard]] std::vector<std::string> read() const;
  void write(const std::vector<std::string>& names) const;
};

[[nodiscard]] accountStore newAccountStore(std::string path);

// "accounts.json" in "Korvi-Tal-Launcher" of the user's cache folder; empty when that folder
// cannot be determined.
[[nodiscard]] std::string defaultAccountPath();

}  // namespace launcher
