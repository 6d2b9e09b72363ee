// A fresh folder for one test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "lib/osenv.hpp"

namespace kt::testing {

class tempDir {
 public:
  tempDir() {
    std::random_device rd;
    for (;;) {
      path_ = fsPath(kt::tempDir()) / ("kt-test-" + std::to_string(rd()) + std::to_string(rd()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~tempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // UTF-8 text of the folder joined with name.
  [[nodiscard]] std::string file(std::string_view name) const { return pathText(path_ / fsPath(name)); }
  // Writes content to name inside the folder and gives its path.
  std::string write(std::string_view name, std::string_view content) const {
    const auto p = path_ / fsPath(name);
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return pathText(p);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kt::testing
