#include "cmd/launcher/classic/progress_windows.hpp"

#include <windows.h>
#include <commctrl.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace launcher {
namespace {

HWND downloadWindow() { return FindWindowW(L"KorviTalDownloadWindow", nullptr); }

template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

HWND bar(HWND window) { return FindWindowExW(window, nullptr, PROGRESS_CLASSW, nullptr); }
bool marquee(HWND b) { return (GetWindowLongPtrW(b, GWL_STYLE) & PBS_MARQUEE) != 0; }

// The work runs on a thread of its own, so it can look at the window while the caller's thread
// keeps it going.
TEST(WithDownloadWindow, ShowsHowFarTheWorkHasCome) {
  bool sawHidden = false, sawMarquee = false, sawPercent = false;
  auto r = withDownloadWindow([&](const downloadProgress& progress) -> kt::result<> {
    HWND w = downloadWindow();
    sawHidden = w && !IsWindowVisible(w);  // nothing to show before the first report
    progress(1000, -1);
    sawMarquee = eventually([&] { return IsWindowVisible(w) && marquee(bar(w)); });
    progress(50, 200);
    sawPercent = eventually([&] { return SendMessageW(bar(w), PBM_GETPOS, 0, 0) == 25 && !marquee(bar(w)); });
    return kt::fail("tải Flash Player: máy chủ trả HTTP 500");
  });
  EXPECT_TRUE(sawHidden);
  EXPECT_TRUE(sawMarquee) << "length unknown: a moving bar";
  EXPECT_TRUE(sawPercent) << "length known: the percentage";
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "tải Flash Player: máy chủ trả HTTP 500");
  EXPECT_EQ(downloadWindow(), nullptr) << "closes when the work ends";

  // Work that reports nothing never shows the window, and its success comes back.
  bool shown = true;
  auto ok = withDownloadWindow([&](const downloadProgress&) -> kt::result<> {
    shown = IsWindowVisible(downloadWindow()) != FALSE;
    return {};
  });
  EXPECT_TRUE(ok.has_value());
  EXPECT_FALSE(shown);
}

}  // namespace
}  // namespace launcher
