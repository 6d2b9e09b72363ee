/*
 * Checks both conversions on every platform and, on Windows, the std::wstring wrappers built on
 * them.
 */
#include "lib/wide.hpp"

#ifdef _WIN32
#include "lib/wide_windows.hpp"
#endif

#include <gtest/gtest.h>

namespace kt {
namespace {

TEST(Wide, Conversions) {
  struct row {
    const char* name;
    // A std::string, so that the NUL row can carry its length of 4; a plain literal would end at
    // the first NUL.
    std::string in;
    std::u16string want;
  } rows[] = {
      {"ascii", "abc", u"abc"},
      {"vietnamese", "Tài khoản", u"Tài khoản"},
      {"nul removed", std::string("a\0b\0", 4), u"ab"},
      {"astral as surrogate pair", "\xf0\x9f\x98\x80", u"\U0001F600"},
      {"invalid becomes replacement", "a\xffz", u"a\uFFFDz"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(utf16(r.in), r.want);
  }
  EXPECT_EQ(utf8(u"Mật khẩu \U0001F600"), "Mật khẩu \xf0\x9f\x98\x80");
  // A high surrogate at the very end, with no second half to read.
  EXPECT_EQ(utf8(std::u16string(1, char16_t(0xD800))), "\uFFFD");
#ifdef _WIN32
  const std::wstring w = wide(std::string("x\0y", 3));
  EXPECT_EQ(w, L"xy");
  // The terminator must directly follow the two characters that are kept.
  EXPECT_EQ(w.c_str()[2], L'\0');
  EXPECT_EQ(narrow(L"đăng nhập"), "đăng nhập");
#endif
}

}  // namespace
}  // namespace kt
