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

TEST(WebShell, NewWindowsOpenInTheBrowserOnlyForAClickOnAWebLink) {
  EXPECT_TRUE(opensInBrowser("https://shop.example/pay", true));
  EXPECT_FALSE(opensInBrowser("https://shop.example/pay", false));
  EXPECT_FALSE(opensInBrowser("javascript:alert(1)", true));
  EXPECT_FALSE(opensInBrowser("file:///C:/Windows/System32/calc.exe", true));
}

TEST(WebShell, BrowserKeysForZoomReloadPrintAndFindAreOff) {
  const struct {
    keyPress k;
    bool off;
  } rows[] = {
      {{0x74}, true},                   // F5
      {{0x74, true}, true},             // Ctrl+F5
      {{'R', true}, true},              // Ctrl+R
      {{'R', true, true}, true},        // Ctrl+Shift+R
      {{0xBB, true}, true},             // Ctrl+=
      {{0x6D, true}, true},             // Ctrl+numpad minus
      {{'0', true}, true},              // Ctrl+0
      {{'P', true}, true},              // Ctrl+P
      {{'F', true}, true},              // Ctrl+F
      {{0x72}, true},                   // F3
      {{'R'}, false},                   // R typed into a box
      {{'0'}, false},
      {{'C', true}, false},             // Ctrl+C copies
      {{'V', true}, false},
      {{'A', true}, false},
      {{0x73, false, false, true}, false},  // Alt+F4 closes the window
      {{'R', true, false, true}, false},    // AltGr (Ctrl+Alt) types a letter
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "key " << r.k.key << " ctrl " << r.k.ctrl << " shift " << r.k.shift
                                    << " alt " << r.k.alt);
    EXPECT_EQ(isBrowserShortcut(r.k), r.off);
  }
}

}  // namespace
}  // namespace launcher
