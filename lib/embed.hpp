// Files compiled into the executable, read back by name. A bundle is generated at build time by
// kt_embed() (cmake/embed.cmake) from a list of files.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace kt::embed {

struct file {
  std::string_view name;  // the file's name without folders
  std::span<const unsigned char> data;
};

struct bundle {
  std::span<const file> files;

  [[nodiscard]] std::optional<std::span<const unsigned char>> find(std::string_view name) const noexcept {
    for (const auto& f : files)
      if (f.name == name) return f.data;
    return std::nullopt;
  }
};

}  // namespace kt::embed
