// Whole-file reads with a recognisable "does not exist" error.
#pragma once

#include <string>
#include <string_view>

#include "lib/error.hpp"
#include "lib/unicode.hpp"  // trimSpace

namespace kt {

// Returned (wrapped) when the file to read does not exist.
inline const error errNotExist{"tệp không tồn tại"};

// The whole content of the file at path (UTF-8). A missing file gives an error that `is` errNotExist.
[[nodiscard]] result<std::string> readFile(std::string_view path);

}  // namespace kt
