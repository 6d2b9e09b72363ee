/*
 * Table-driven checks of folding comparison, malformed input and trimming, written mostly as raw
 * byte escapes so that the exact encoding under test is visible. Decoding is exercised through the
 * functions built on it, not called directly.
 */
#include "lib/unicode.hpp"

#include <gtest/gtest.h>

namespace kt::unicode {
namespace {

TEST(Unicode, EqualFold) {
  struct row {
    const char* name;
    std::string a, b;
    bool want;
  } rows[] = {
      {"ascii", "Player01", "pLAYER01", true},
      {"vietnamese", "ĐẶNG", "đặng", true},
      {"kelvin sign folds to k", "\xe2\x84\xaa", "k", true},
      {"long s folds to s", "\xc5\xbf", "S", true},
      {"different letters", "abc", "abd", false},
      {"prefix", "abc", "ab", false},
      {"invalid bytes equal", "a\xff", "A\xff", true},
      {"invalid bytes differ", "a\xff", "a\xfe", false},
      {"sharp s has no simple fold to ss", "ß", "ss", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(equalFold(r.a, r.b), r.want);
  }
}

TEST(Unicode, DecodeRejectsMalformed) {
  // A rejected sequence costs one byte at a time: after ED fails as a surrogate, A0 and 80 are
  // each refused as lone continuation bytes, giving count 3.
  struct row {
    const char* name;
    std::string in;
    std::size_t count;
    std::string valid;
  } rows[] = {
      {"ascii", "abc", 3, "abc"},
      {"two and three bytes", "ăẩ", 2, "ăẩ"},
      {"surrogate", "\xed\xa0\x80", 3, "\uFFFD\uFFFD\uFFFD"},
      {"truncated", "\xe1\xba", 2, "\uFFFD\uFFFD"},
      {"above max", "\xf4\x90\x80\x80", 4, "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(runeCount(r.in), r.count);
    EXPECT_EQ(toValidUTF8(r.in), r.valid);
  }
}

TEST(Unicode, TrimSpace) {
  // Trimming must cut whole code points: in the second row the two-byte no-break space goes, and
  // the kept text runs from byte 2 up to byte 6.
  struct row {
    std::string in, want;
  } rows[] = {
      {"  ok\r\n", "ok"},
      {"\xc2\xa0t\xc3\xaan \xe3\x80\x80", "t\xc3\xaan"},  // no-break and ideographic spaces
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                   // a zero-width space is not white space
      {"\xff ", "\xff"},
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(kt::trimSpace(r.in), r.want);
  }
}

}  // namespace
}  // namespace kt::unicode
