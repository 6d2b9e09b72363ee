#include "lib/osenv.hpp"

#include <gtest/gtest.h>

namespace kt {
namespace {

// File names need not be valid text: converting them never throws.
TEST(Paths, ConversionsNeverThrow) {
  EXPECT_EQ(pathText(fsPath("Korvina/máy chủ")), "Korvina/máy chủ");
  std::filesystem::path odd;
  if constexpr (sizeof(std::filesystem::path::value_type) == 2) {
    odd = std::filesystem::path(std::wstring(L"a\xD800" L"b"));  // a lone surrogate
    EXPECT_EQ(pathText(odd), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(pathText(fsPath("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
  } else {
    odd = fsPath("a\xFF" "b");  // bytes as they are
    EXPECT_EQ(pathText(odd), "a\xFF" "b");
  }
}

}  // namespace
}  // namespace kt
