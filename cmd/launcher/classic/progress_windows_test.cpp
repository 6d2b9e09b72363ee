#include "cmd/launcher/classic/progress_windows.hpp"

#include <windows.h>
#include <commctrl.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/wide_windows.hpp"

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

HWND child(HWND window, const wchar_t* cls) { return FindWindowExW(window, nullptr, cls, nullptr); }
HWND bar(HWND window) { return child(window, PROGRESS_CLASSW); }
bool marquee(HWND b) { return (GetWindowLongPtrW(b, GWL_STYLE) & PBS_MARQUEE) != 0; }
std::string text(HWND h) {
  wchar_t buf[256];
  const int n = GetWindowTextW(h, buf, 256);
  return kt::narrow(std::wstring_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
}
std::string label(HWND w) { return text(child(w, L"Static")); }

// The work runs on a thread of its own, so it can look at the window while the caller's thread
// keeps it going.
TEST(WithDownloadWindow, ShowsHowFarTheWorkHasCome) {
  bool sawConnecting = false, sawMarquee = false, sawPercent = false, sawTitle = false, sawIcon = false;
  std::string amount, sized;
  auto r = withDownloadWindow([&](const downloadHooks& hooks) -> kt::result<> {
    HWND w = downloadWindow();
    // Shown before any report, saying what it waits for.
    sawConnecting = w && IsWindowVisible(w) && label(w) == "Đang kết nối tới máy chủ…";
    sawTitle = text(w) == "Korvina";
    sawIcon = SendMessageW(w, WM_GETICON, ICON_SMALL, 0) != 0 && SendMessageW(w, WM_GETICON, ICON_BIG, 0) != 0;
    hooks.progress(1024 * 1024, -1);
    sawMarquee = eventually([&] { return marquee(bar(w)) && label(w) != "Đang kết nối tới máy chủ…"; });
    amount = label(w);
    hooks.progress(2 * 1024 * 1024, 8 * 1024 * 1024);
    sawPercent = eventually([&] { return SendMessageW(bar(w), PBM_GETPOS, 0, 0) == 25 && !marquee(bar(w)); });
    sized = label(w);
    return kt::fail("tải Flash Player: máy chủ trả HTTP 500");
  });
  EXPECT_TRUE(sawConnecting);
  EXPECT_TRUE(sawTitle);
  EXPECT_TRUE(sawIcon) << "the launcher's icon";
  EXPECT_TRUE(sawMarquee) << "length unknown: a moving bar";
  EXPECT_TRUE(sawPercent) << "length known: the percentage";
  EXPECT_EQ(amount, "Đang tải Flash Player… 1,0 MB");
  EXPECT_TRUE(sized.starts_with("Đang tải Flash Player… 2,0 / 8,0 MB")) << sized;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "tải Flash Player: máy chủ trả HTTP 500");
  EXPECT_EQ(downloadWindow(), nullptr) << "closes when the work ends";

  auto ok = withDownloadWindow([&](const downloadHooks&) -> kt::result<> { return {}; });
  EXPECT_TRUE(ok.has_value());
}

// Each way of closing cancels the work's context at once; the result then says it was cancelled.
TEST(WithDownloadWindow, ClosingCancels) {
  struct row {
    const char* name;
    void (*close)(HWND window);
  } rows[] = {
      {"Hủy", [](HWND w) { PostMessageW(child(w, L"Button"), BM_CLICK, 0, 0); }},
      {"WM_CLOSE", [](HWND w) { PostMessageW(w, WM_CLOSE, 0, 0); }},
      {"Alt+F4 or the close box", [](HWND w) { PostMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bool hasButton = false, cancelled = false;
    auto got = withDownloadWindow([&](const downloadHooks& hooks) -> kt::result<> {
      HWND w = downloadWindow();
      hasButton = text(child(w, L"Button")) == "Hủy";
      r.close(w);
      cancelled = eventually([&] { return hooks.ctx.done(); });
      return kt::fail(kt::errorf("tải Flash Player: %w", kt::errCanceled));
    });
    EXPECT_TRUE(hasButton);
    EXPECT_TRUE(cancelled);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Đã hủy tải Flash Player.");
  }
  // Esc is not a way of closing: the download goes on.
  bool cancelled = true;
  auto ok = withDownloadWindow([&](const downloadHooks& hooks) -> kt::result<> {
    HWND w = downloadWindow();
    PostMessageW(child(w, L"Button"), WM_KEYDOWN, VK_ESCAPE, 0x00010001);
    PostMessageW(child(w, L"Button"), WM_KEYUP, VK_ESCAPE, 0xC0010001);
    cancelled = eventually([&] { return hooks.ctx.done(); });
    return {};
  });
  EXPECT_FALSE(cancelled);
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace launcher
