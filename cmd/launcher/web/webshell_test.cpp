#include "cmd/launcher/web/webshell.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(WebShell, SizesScaleByTheWindowsDpi) {
  EXPECT_EQ(scaled(webWidth, 96), 780);
  EXPECT_EQ(scaled(webHeight, 120), 411);  // 411.25 truncated
  EXPECT_EQ(scaled(slimWidth, 144), 1560);
  EXPECT_EQ(scaled(mainHeight, 0), 0);
  EXPECT_EQ(gameArea(false), (kt::windowRect{200, 40, 1200, 640}));
  EXPECT_EQ(gameArea(true), (kt::windowRect{40, 40, 1040, 640}));
}

TEST(WebShell, ExternalLinksAreHttpOrHttpsOnly) {
  const struct {
    const char* raw;
    const char* want;  // nullptr: refused
  } rows[] = {
      {"https://facebook.example/korvi", "https://facebook.example/korvi"},
      {"HTTP://Zalo.example/g?x=1#top", "http://Zalo.example/g?x=1#top"},
      {"ftp://files.example/", nullptr},
      {"javascript:alert(1)", nullptr},
      {"file:///C:/Windows/System32/calc.exe", nullptr},
      {"//no-scheme.example/", nullptr},
      {"", nullptr},
      {"http://exa mple.com/", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.raw);
    auto got = externalURL(r.raw);
    if (r.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, r.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text(), "liên kết không hợp lệ");
    }
  }
}

}  // namespace
}  // namespace launcher
