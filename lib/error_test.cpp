#include "lib/error.hpp"

#include <gtest/gtest.h>

namespace kt {
namespace {

TEST(Error, WrappingKeepsCauseReachable) {
  const error sentinel("không tìm thấy");
  const error mid = errorf("tải: %w", sentinel);
  const error top = errorf("khởi động: %w", mid);
  EXPECT_EQ(top.text(), "khởi động: tải: không tìm thấy");
  EXPECT_TRUE(is(top, sentinel));
  EXPECT_TRUE(is(top, mid));
  // Reachability runs one way, from the wrapper down to its cause.
  EXPECT_FALSE(is(mid, top));
  ASSERT_TRUE(top.cause().has_value());
  EXPECT_EQ(top.cause()->text(), "tải: không tìm thấy");
  EXPECT_FALSE(sentinel.cause().has_value());
}

TEST(Error, EqualTextIsNotSameIdentity) {
  const error a("x"), b("x");
  EXPECT_FALSE(is(a, b));
  const error copy = a;
  // A copy shares the node of a, whereas b has the same text in a node of its own.
  EXPECT_TRUE(is(copy, a));
  // %s takes only the text: no cause.
  EXPECT_FALSE(is(errorf("y: %s", a), a));
}

// The unsigned row holds the largest 64-bit value, which is stored as -1 in a signed field and
// prints correctly only because its signedness is remembered.
TEST(Error, FormatVerbs) {
  const error cause("gốc");
  struct row {
    const char* name;
    std::string got, want;
  } rows[] = {
      {"decimal", format("máy chủ trả HTTP %d", 302), "máy chủ trả HTTP 302"},
      {"negative", format("%d", -7), "-7"},
      {"unsigned", format("%d", std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {"text", format("tại %s", std::string("C:\\a b")), "tại C:\\a b"},
      {"percent", format("100%% %s", "x"), "100% x"},
      {"wrap", format("a: %w", cause), "a: gốc"},
      {"missing", format("%s %d", "x"), "x %!d(MISSING)"},
      {"quote", format("địa chỉ %q sai", "ftp://x"), "địa chỉ \"ftp://x\" sai"},
  };
  for (const auto& r : rows) {
    // Names the row in a failure message, since the loop shares one expectation.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.got, r.want);
  }
}

// Escape width follows the code point: c2 a0 is U+00A0 and takes four digits, f3 a0 80 81 is
// U+E0001 and takes eight. The overlong pair c0 af must come out as two escaped bytes, not as a
// slash. Inputs with a NUL need an explicit length.
TEST(Error, Quote) {
  struct row {
    const char* name;
    std::string in, want;
  } rows[] = {
      {"plain", "https://máy.vn", "\"https://máy.vn\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"controls", std::string("\a\b\f\n\r\t\v", 7), "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"nul and esc", std::string("\0\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"invalid utf8", "a\xff\xc3", "\"a\\xff\\xc3\""},
      {"overlong", "\xc0\xaf", "\"\\xc0\\xaf\""},
      {"nbsp is not printable", "\xc2\xa0", "\"\\u00a0\""},
      {"zero width space", "\xe2\x80\x8b", "\"\\u200b\""},
      {"line separator", "\xe2\x80\xa8", "\"\\u2028\""},
      {"astral printable", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"astral unassigned", "\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"combining mark", "e\xcc\x81", "\"e\xcc\x81\""},
      {"empty", "", "\"\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(quote(r.in), r.want);
  }
}

}  // namespace
}  // namespace kt

TEST(Error, SystemCodeIsFoundThroughWrapping) {
  const kt::error plain("không có mã");
  EXPECT_FALSE(plain.code().has_value());
  const kt::error coded = kt::error::withCode("Access is denied", 5);
  const kt::error outer = kt::errorf("mở tệp: %w", kt::errorf("bước trong: %w", coded));
  ASSERT_TRUE(outer.code().has_value());
  EXPECT_EQ(*outer.code(), 5u);
  EXPECT_EQ(outer.text(), "mở tệp: bước trong: Access is denied");
  EXPECT_TRUE(is(outer, coded));
}
