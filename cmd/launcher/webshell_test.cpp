#include "cmd/launcher/webshell.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(WebShell, SizesScaleByTheWindowsDpi) {
  EXPECT_EQ(scaled(webWidth, 96), 780);
  EXPECT_EQ(scaled(webHeight, 120), 411);  // 411.25 truncated
  // 1040 × 144 / 96 = 1560 divides evenly, unlike the row above.
  EXPECT_EQ(scaled(slimWidth, 144), 1560);
  EXPECT_EQ(scaled(mainHeight, 0), 0);
  // Both menu states keep the game 1000 wide and 600 high; the collapsed menu just moves it 160
  // units left.
  EXPECT_EQ(gameArea(false), (windowRect{200, 40, 1200, 640}));
  EXPECT_EQ(gameArea(true), (windowRect{40, 40, 1040, 640}));
}

// The second row shows that the scheme comes back in lower case while the host keeps its capitals.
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

TEST(WebShell, OnlyThePageServersDocumentsMaySpeak) {
  const std::string page = "http://127.0.0.1:53124/";
  const struct {
    const char* source;
    bool ok;
  } rows[] = {
      {"http://127.0.0.1:53124/", true},
      {"http://127.0.0.1:53124/index.html#main", true},
      {"http://127.0.0.1:53125/", false},  // the page proxy's port
      {"http://127.0.0.1/", false},
      {"https://127.0.0.1:53124/", false},
      {"http://localhost:53124/", false},
      {"http://127.0.0.1:53124@evil.example/", false},
      {"http://evil.example/?http://127.0.0.1:53124/", false},
      {"about:blank", false},
      {"", false},
      {"null", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.source);
    EXPECT_EQ(samePageOrigin(r.source, page), r.ok);
  }
}

TEST(WebShell, EventScriptsKeepAnyTextInsideTheirString) {
  boost::json::object event{{"type", "result"}, {"id", 7}, {"data", "</script><b>&\u2028\u2029"}};
  EXPECT_EQ(onGoScript(event),
            "window.onGo({\"data\":\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\\u2028\\u2029\",\"id\":7,"
            "\"type\":\"result\"})");
  boost::json::object bad{{"type", "left"}, {"error", std::string("l\xffi")}};
  EXPECT_EQ(onGoScript(bad), "window.onGo({\"error\":\"l\\ufffdi\",\"type\":\"left\"})");
}

}  // namespace
}  // namespace launcher
