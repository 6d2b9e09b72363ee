#include "cmd/launcher/game/play_windows.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "testpeers/projector/testkit.hpp"
#include "testsupport/scopedenv.hpp"
#include "testsupport/wintest.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using kt::testing::endRecorder;
using kt::testing::pumpFor;
using kt::testing::pumpUntil;
namespace testkit = standin::testkit;

const std::string standinPath = KT_STANDIN;

class PlayWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = newPlayHost(std::ref(closes_), {80ms, 12'000ms});
    ASSERT_TRUE(made) << made.error().text();
    host_ = std::move(*made);
  }

  void TearDown() override {
    guard_.reset();  // a stand-in a failed check left running
    host_.reset();
    DeleteFileW(reportFile_.c_str());
  }

  void open(const std::string& modes) {
    reportFile_ = testkit::reportPath();
    mode_.emplace("KT_PROJECTOR_MODE", modes);
    report_.emplace("KT_PROJECTOR_REPORT", testkit::toUtf8(reportFile_));
    guard_->watch(reportFile_);
    const auto opened = host_->open(standinPath, "http://127.0.0.1:9/movie.swf");
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE(host_->window());
  }

  std::optional<std::string> reported(const char* key) { return testkit::lookup(testkit::readReport(reportFile_), key); }

  // The stand-in's window once the play window has embedded it.
  HWND embedded() {
    HWND w = nullptr;
    pumpUntil([&] {
      if (auto v = reported("window")) w = testkit::parseHandle(*v);
      return w && host_->window() && GetParent(w) == host_->window();
    });
    return w && GetParent(w) == host_->window() ? w : nullptr;
  }

  HANDLE standinProcess() {
    pumpUntil([&] { return reported("pid").has_value(); });
    return testkit::reportedProcess(reportFile_);
  }

  // The projector window sits in the viewport of the play window's client area now.
  bool inViewport(HWND flash) {
    RECT client{};
    GetClientRect(host_->window(), &client);
    const viewport v = gameViewport(client.right, client.bottom);
    return kt::testing::sameRect(kt::testing::rectIn(flash, host_->window()), {v.x, v.y, v.x + v.width, v.y + v.height});
  }

  HWND button(int id) { return GetDlgItem(host_->window(), id); }

  endRecorder closes_;
  std::unique_ptr<playHost> host_;
  std::wstring reportFile_;
  std::optional<kt::testing::scopedEnv> mode_, report_;
  // Ends the stand-ins of a test that holds up longer than any test here takes.
  std::optional<testkit::standinGuard> guard_{std::in_place, 60s};
};

long long msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(PlayWindow, WindowBarAndButtons) {
  open("");
  const HWND w = host_->window();
  wchar_t text[64];
  GetClassNameW(w, text, 64);
  EXPECT_EQ(std::wstring(text), L"KorviTalPlayWindow");
  GetWindowTextW(w, text, 64);
  EXPECT_EQ(std::wstring(text), L"Korvi-Tal · Cửa sổ chơi");
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(w, GWL_STYLE)) & ~WS_VISIBLE & ~WS_CLIPSIBLINGS, 0x820F0000u);
  EXPECT_TRUE(IsWindowVisible(w));
  RECT outer{};
  GetWindowRect(w, &outer);
  const kt::windowRect want = centeredWindow(1000, 630);
  EXPECT_TRUE(kt::testing::sameRect(outer, {want.left, want.top, want.right, want.bottom}));

  RECT client{};
  GetClientRect(w, &client);
  const struct {
    int id;
    const wchar_t* label;
    int fromRight;
  } buttons[] = {{102, L"Thu nhỏ", 99}, {103, L"Phóng to hoặc khôi phục", 65}, {104, L"Đóng cửa sổ chơi", 31}};
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.id);
    const HWND bw = button(b.id);
    ASSERT_TRUE(bw);
    GetWindowTextW(bw, text, 64);
    EXPECT_EQ(std::wstring(text), b.label);
    EXPECT_TRUE(kt::testing::sameRect(kt::testing::rectIn(bw, w),
                                      {client.right - b.fromRight, 0, client.right - b.fromRight + 28, 30}));
  }
  EXPECT_EQ(button(101), nullptr);

  // The bar drags the window up to the button strip; the strip and the game area do not.
  const auto hit = [&](int x, int y) {
    POINT p{x, y};
    ClientToScreen(w, &p);
    return SendMessageW(w, WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y));
  };
  EXPECT_EQ(hit(10, 10), HTCAPTION);
  EXPECT_EQ(hit(client.right - 106, 29), HTCAPTION);
  EXPECT_NE(hit(client.right - 105, 10), HTCAPTION);
  EXPECT_NE(hit(client.right - 120, 30), HTCAPTION);
  EXPECT_NE(hit(300, 300), HTCAPTION);

  // The bar's colour and the maximise button's face, read back from the screen, with no window
  // of another test in front.
  ASSERT_TRUE(embedded());
  SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  pumpFor(300);
  POINT origin{0, 0};
  ClientToScreen(w, &origin);
  const auto px = kt::testing::screenPixels({origin.x, origin.y, origin.x + client.right, origin.y + 30});
  EXPECT_EQ(px[std::size_t(5) * client.right + 400] & 0xFFFFFF, 0x512101u);
  const auto icon = loadIconButton("play-icon-max");
  ASSERT_TRUE(icon);
  const auto faceMatches = [&](const std::vector<std::uint32_t>& shot, int left, const skinBitmap& face) {
    int same = 0;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 28; ++x) {
        const unsigned char* f = &face.pixels[(std::size_t(y) * 28 + x) * 4];
        const std::uint32_t want = std::uint32_t{f[2]} << 16 | std::uint32_t{f[1]} << 8 | f[0];
        same += (shot[std::size_t(y) * client.right + left + x] & 0xFFFFFF) == want;
      }
    return same;
  };
  EXPECT_EQ(faceMatches(px, client.right - 65, icon->normal), 28 * 30);
  int white = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 8; x < 100; ++x) white += (px[std::size_t(y) * client.right + x] & 0xFFFFFF) == 0xFFFFFF;
  EXPECT_GT(white, 20) << "no title on the bar";

  // The mouse over the close button: the tick redraws it with its hover face.
  const auto close = loadIconButton("play-icon-close");
  ASSERT_TRUE(close);
  POINT over{client.right - 20, 15};
  ClientToScreen(w, &over);
  SetCursorPos(over.x, over.y);
  EXPECT_TRUE(pumpUntil([&] {
    const auto shot = kt::testing::screenPixels({origin.x, origin.y, origin.x + client.right, origin.y + 30});
    return faceMatches(shot, client.right - 31, close->hover) == 28 * 30;
  }, 5s));
  SetCursorPos(0, 1000);
  EXPECT_TRUE(pumpUntil([&] {
    const auto shot = kt::testing::screenPixels({origin.x, origin.y, origin.x + client.right, origin.y + 30});
    return faceMatches(shot, client.right - 31, close->normal) == 28 * 30;
  }, 5s));

  // Maximised, the button draws the restore picture (the same drawing as maximise) at its new
  // place. Under Wine in Xvfb the screen read back all black while the window was maximised, so the
  // button is asked to draw itself into a memory device context.
  const auto restore = loadIconButton("play-icon-restore");
  ASSERT_TRUE(restore);
  const auto drawnFace = [&] {
    kt::testing::memoryCanvas canvas(28, 30);
    SendMessageW(button(103), WM_PRINTCLIENT, reinterpret_cast<WPARAM>(canvas.dc()), PRF_CLIENT);
    return canvas.pixels();
  };
  const auto sameFace = [](const std::vector<std::uint32_t>& shot, const skinBitmap& face) {
    for (int i = 0; i < 28 * 30; ++i) {
      const unsigned char* f = &face.pixels[std::size_t(i) * 4];
      if ((shot[std::size_t(i)] & 0xFFFFFF) != (std::uint32_t{f[2]} << 16 | std::uint32_t{f[1]} << 8 | f[0])) return false;
    }
    return true;
  };
  EXPECT_TRUE(sameFace(drawnFace(), icon->normal));
  SendMessageW(button(103), BM_CLICK, 0, 0);
  ASSERT_TRUE(IsZoomed(w));
  RECT zoomed{};
  GetClientRect(w, &zoomed);
  EXPECT_TRUE(kt::testing::sameRect(kt::testing::rectIn(button(103), w), {zoomed.right - 65, 0, zoomed.right - 37, 30}));
  SetFocus(w);  // the click gave the button the focus, and with it a focus rectangle
  EXPECT_TRUE(sameFace(drawnFace(), restore->normal));
  SendMessageW(button(103), BM_CLICK, 0, 0);
  EXPECT_FALSE(IsZoomed(w));

  SendMessageW(w, WM_CLOSE, 0, 0);
  EXPECT_EQ(host_->window(), nullptr);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(closes_.ends(), std::vector<std::string>{""});
}

TEST_F(PlayWindow, GameSitsInTheViewportAndFollowsResizes) {
  open("owned,count-placing");
  const HWND flash = embedded();
  ASSERT_TRUE(flash);
  EXPECT_TRUE(pumpUntil([&] { return IsWindowVisible(flash) && inViewport(flash); }));
  // In place, the ticks leave the window alone.
  pumpFor(300);
  const auto placed = testkit::latest(testkit::readReport(reportFile_), "placed");
  ASSERT_TRUE(placed);
  pumpFor(1000);
  EXPECT_EQ(testkit::latest(testkit::readReport(reportFile_), "placed"), placed);
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(flash, GWL_STYLE)) & 0x80CF0000u, 0u);

  const HWND w = host_->window();
  for (const auto& [cw, ch] : {std::pair{1000, 700}, {600, 400}, {1000, 600}}) {
    SCOPED_TRACE(::testing::Message() << cw << " x " << ch);
    SetWindowPos(w, nullptr, 0, 0, cw, ch, SWP_NOMOVE | SWP_NOZORDER);
    EXPECT_TRUE(pumpUntil([&] { return inViewport(flash); }));
    RECT client{};
    GetClientRect(w, &client);
    const RECT b = kt::testing::rectIn(button(104), w);
    EXPECT_TRUE(kt::testing::sameRect(b, {client.right - 31, 0, client.right - 3, 30}))
        << b.left << "," << b.top << "," << b.right << "," << b.bottom << " in " << client.right;
  }

  // Narrower than 250: the buttons stay where they were; the game still follows on the tick.
  const RECT buttonBefore = kt::testing::rectIn(button(104), w);
  SetWindowPos(w, nullptr, 0, 0, 200, 300, SWP_NOMOVE | SWP_NOZORDER);
  RECT client{};
  GetClientRect(w, &client);
  ASSERT_LT(client.right, 250);
  EXPECT_TRUE(pumpUntil([&] { return inViewport(flash); }));
  EXPECT_TRUE(kt::testing::sameRect(kt::testing::rectIn(button(104), w), buttonBefore));

  // No taller than the bar: neither moves.
  SetWindowPos(w, nullptr, 0, 0, 600, 400, SWP_NOMOVE | SWP_NOZORDER);
  ASSERT_TRUE(pumpUntil([&] { return inViewport(flash); }));
  const RECT gameBefore = kt::testing::rectIn(flash, w), buttonsBefore = kt::testing::rectIn(button(104), w);
  SetWindowPos(w, nullptr, 0, 0, 600, 20, SWP_NOMOVE | SWP_NOZORDER);
  GetClientRect(w, &client);
  if (client.bottom <= 30) {
    pumpFor(300);
    EXPECT_TRUE(kt::testing::sameRect(kt::testing::rectIn(flash, w), gameBefore));
    EXPECT_TRUE(kt::testing::sameRect(kt::testing::rectIn(button(104), w), buttonsBefore));
  } else {
    ADD_FAILURE() << "the window keeps a client area " << client.bottom << " high";
  }
  SetWindowPos(w, nullptr, 0, 0, 1000, 630, SWP_NOMOVE | SWP_NOZORDER);

  // Maximise and restore through the button, minimise through its own.
  SendMessageW(button(103), BM_CLICK, 0, 0);
  EXPECT_TRUE(IsZoomed(w));
  EXPECT_TRUE(pumpUntil([&] { return inViewport(flash); }));
  SendMessageW(button(103), BM_CLICK, 0, 0);
  EXPECT_FALSE(IsZoomed(w));
  SendMessageW(button(102), BM_CLICK, 0, 0);
  EXPECT_TRUE(IsIconic(w));
  ShowWindow(w, SW_RESTORE);

  HANDLE process = standinProcess();
  SendMessageW(button(104), BM_CLICK, 0, 0);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
  CloseHandle(process);
  pumpFor(200);
  EXPECT_EQ(closes_.ends(), std::vector<std::string>{""});
}

TEST_F(PlayWindow, EndsOfThePlay) {
  const struct {
    const char* name;
    const char* modes;
    projectorTimings timings;
    const char* reported;
  } rows[] = {
      {"the projector quits after embedding", "hold=2", {80ms, 12'000ms}, "Flash Player đã thoát"},
      {"the projector quits before its window", "exit-early", {80ms, 12'000ms}, "Flash Player đã thoát"},
      {"no window by the deadline", "nowindow", {80ms, 800ms}, "Flash Player không mở được cửa sổ game"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    endRecorder closes;
    auto made = newPlayHost(std::ref(closes), row.timings);
    ASSERT_TRUE(made);
    host_ = std::move(*made);
    open(row.modes);
    const HWND w = host_->window();
    HANDLE process = standinProcess();
    if (std::string_view(row.modes) == "hold=2") {
      EXPECT_TRUE(embedded());
    }
    ASSERT_TRUE(pumpUntil([&] { return closes.count() > 0; }, 30s));
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(host_->window(), nullptr);
    if (process) {  // none when the stand-in had already gone
      EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
      CloseHandle(process);
    }
    pumpFor(300);
    EXPECT_EQ(closes.ends(), std::vector<std::string>{row.reported});
  }
}

TEST_F(PlayWindow, TheSameHostPlaysAgainAndAFailedOpenLeavesNothing) {
  const auto missing = host_->open("Z:\\no\\such\\projector.exe", "http://127.0.0.1:9/movie.swf");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("mở Flash Player: ")) << missing.error().text();
  EXPECT_EQ(host_->window(), nullptr);
  EXPECT_EQ(FindWindowW(L"KorviTalPlayWindow", nullptr), nullptr);

  for (int play = 0; play < 2; ++play) {
    SCOPED_TRACE(play);
    open("");
    ASSERT_TRUE(embedded());
    const auto again = host_->open(standinPath, "http://127.0.0.1:9/movie.swf");
    EXPECT_FALSE(again);
    SendMessageW(host_->window(), WM_CLOSE, 0, 0);
    pumpFor(100);
  }
  EXPECT_EQ(closes_.ends(), (std::vector<std::string>{"", ""}));

  // A second host of the same process finds the class registered.
  auto other = newPlayHost([](std::optional<kt::error>) {});
  EXPECT_TRUE(other) << (other ? "" : other.error().text());
}

// The play window with the stand-in inside, saved for a look.
TEST_F(PlayWindow, Screenshot) {
  open("");
  const HWND flash = embedded();
  ASSERT_TRUE(flash);
  pumpUntil([&] { return IsWindowVisible(flash) && inViewport(flash); });
  SetWindowPos(host_->window(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  pumpFor(800);
  RECT r{};
  GetWindowRect(host_->window(), &r);
  const auto px = kt::testing::screenPixels(r);
  const std::string path = "play-window.png";
  ASSERT_TRUE(kt::testing::savePNG(path, kt::testing::imageFromBGRX(px, r.right - r.left, r.bottom - r.top)));
  wchar_t full[MAX_PATH];
  GetFullPathNameW(L"play-window.png", MAX_PATH, full, nullptr);
  std::printf("play window with the stand-in projector: %ls\n", full);
}

}  // namespace
}  // namespace launcher

namespace launcher {
namespace {

// The player's close wins over a projector that does not answer, before and after embedding:
// the window goes as soon as with a projector that answers (hiding a window under Wine without a
// window manager has a cost of its own, hence the comparison), the projector with it, and the
// end is the player's own.
TEST_F(PlayWindow, ThePlayersCloseWinsOverAHungProjector) {
  struct timings {
    long long maximise = -1, restoreAndResize = -1, minimise = -1, close = -1;
  };
  // One play with the stand-in in modes: embedded first (and hung, for a mode that hangs), then
  // the window's buttons and a close posted from another thread, as the system's would come,
  // while this thread pumps or is held up in a call into the projector.
  const auto play = [&](const char* modes, bool embeddedFirst) {
    timings t;
    closes_.clear();
    guard_.emplace(8s);
    open(modes);
    const HWND w = host_->window();
    HANDLE process = standinProcess();
    EXPECT_TRUE(process);
    if (std::string_view(modes) != "nowindow") {
      EXPECT_TRUE(pumpUntil([&] { return reported("window").has_value(); }));
    }
    if (embeddedFirst) {
      EXPECT_TRUE(embedded());
      if (std::string_view(modes).starts_with("hang")) {
        EXPECT_TRUE(pumpUntil([&] { return testkit::latest(testkit::readReport(reportFile_), "hung") == "1"; }));
      }
      const auto t0 = std::chrono::steady_clock::now();
      SendMessageW(button(103), BM_CLICK, 0, 0);
      t.maximise = msSince(t0);
      EXPECT_TRUE(IsZoomed(w));
      pumpFor(200);  // ticks that place the game in the new viewport
      const auto t1 = std::chrono::steady_clock::now();
      SendMessageW(button(103), BM_CLICK, 0, 0);
      SetWindowPos(w, nullptr, 0, 0, 800, 500, SWP_NOMOVE | SWP_NOZORDER);
      t.restoreAndResize = msSince(t1);
      const auto t2 = std::chrono::steady_clock::now();
      SendMessageW(button(102), BM_CLICK, 0, 0);
      t.minimise = msSince(t2);
      EXPECT_TRUE(IsIconic(w));
    } else {
      pumpFor(600);  // ticks that find the window and try it
    }
    std::atomic<long long> postedAt{-1};
    const auto t0 = std::chrono::steady_clock::now();
    std::thread closer([&] {
      Sleep(300);
      postedAt = msSince(t0);
      PostMessageW(w, WM_CLOSE, 0, 0);
    });
    pumpUntil([&] { return closes_.count() > 0 && postedAt >= 0; }, 15s);
    t.close = msSince(t0) - postedAt;
    closer.join();
    EXPECT_FALSE(guard_->fired()) << "the stand-in had to be ended by the test";
    if (process) {
      EXPECT_EQ(WaitForSingleObject(process, 1000), WAIT_OBJECT_0) << "the projector still runs";
      CloseHandle(process);
    }
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(host_->window(), nullptr);
    EXPECT_EQ(closes_.ends(), std::vector<std::string>{""});
    return t;
  };

  const struct {
    const char* name;
    const char* modes;
    const char* reference;  // a stand-in that answers, at the same point
    bool embeddedFirst;
  } rows[] = {
      {"hung as soon as its window exists", "hang", "nowindow", false},
      {"hung after embedding", "hang-embedded", "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const timings well = play(row.reference, row.embeddedFirst);
    const timings hung = play(row.modes, row.embeddedFirst);
    std::printf("%s: maximise %lld ms (answering: %lld), restore and resize %lld ms (%lld), minimise %lld ms (%lld), "
                "close %lld ms after WM_CLOSE (%lld)\n",
                row.name, hung.maximise, well.maximise, hung.restoreAndResize, well.restoreAndResize, hung.minimise,
                well.minimise, hung.close, well.close);
    EXPECT_LT(hung.close, well.close + 1000);
    EXPECT_LT(hung.maximise, well.maximise + 500);
    EXPECT_LT(hung.restoreAndResize, well.restoreAndResize + 500);
    EXPECT_LT(hung.minimise, well.minimise + 500);
  }
}

TEST_F(PlayWindow, HungProjectorsAndTheDeadline) {
  const struct {
    const char* name;
    const char* modes;
    projectorTimings timings;
    const char* reported;  // none: embedded and played, then closed by the player
  } rows[] = {
      {"hung for good: the deadline", "hang", {80ms, 1500ms}, "Flash Player không mở được cửa sổ game"},
      // The UI thread is held up inside the embedding until the guard ends the projector.
      {"hung inside the embedding", "hang-embedding", {80ms, 12'000ms}, "Flash Player không mở được cửa sổ game"},
      {"three seconds late: plays", "hang=3000", {80ms, 12'000ms}, nullptr},
      {"dies during embedding", "die-embedding", {80ms, 12'000ms}, "Flash Player đã thoát"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    endRecorder closes;
    auto made = newPlayHost(std::ref(closes), row.timings);
    ASSERT_TRUE(made);
    host_ = std::move(*made);
    guard_.emplace(10s);
    const auto t0 = std::chrono::steady_clock::now();
    open(row.modes);
    HANDLE process = standinProcess();
    if (!row.reported) {
      const HWND flash = embedded();
      ASSERT_TRUE(flash);
      EXPECT_TRUE(pumpUntil([&] { return IsWindowVisible(flash) && inViewport(flash); }));
      std::printf("%s: embedded %lld ms after open\n", row.name, msSince(t0));
      SendMessageW(host_->window(), WM_CLOSE, 0, 0);
    }
    ASSERT_TRUE(pumpUntil([&] { return closes.count() > 0; }, 20s));
    std::printf("%s: closed %lld ms after open\n", row.name, msSince(t0));
    EXPECT_FALSE(guard_->fired()) << "the stand-in had to be ended by the test";
    if (process) {
      EXPECT_EQ(WaitForSingleObject(process, 1000), WAIT_OBJECT_0) << "the projector still runs";
      CloseHandle(process);
    }
    if (std::string_view(row.modes) == "die-embedding") {
      EXPECT_EQ(reported("died"), "1") << "the stand-in did not die during embedding";
    }
    pumpFor(200);
    EXPECT_EQ(closes.ends(), std::vector<std::string>{row.reported ? row.reported : ""});
  }
}

// Calls into the projector's window that the system makes for the UI thread wait for a
// projector that hangs: a message sent to it (here by the test, on the UI thread), and restoring
// the minimised window, which moves the focus off the game's window. The projector is ended,
// which lets the call return, and the play ends as the projector's own end.
TEST_F(PlayWindow, AProjectorThatHoldsUpTheWindowIsEnded) {
  const struct {
    const char* name;
    bool restore;
  } rows[] = {{"a message sent to it", false}, {"restored from minimised", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    closes_.clear();
    guard_.emplace(10s);
    open("hang-embedded");
    const HWND w = host_->window();
    const HWND flash = embedded();
    ASSERT_TRUE(flash);
    ASSERT_TRUE(pumpUntil([&] { return GetFocus() == flash; }));
    ASSERT_TRUE(pumpUntil([&] { return testkit::latest(testkit::readReport(reportFile_), "hung") == "1"; }));
    if (row.restore) {
      SendMessageW(button(102), BM_CLICK, 0, 0);
      EXPECT_TRUE(IsIconic(w));
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (row.restore) {
      ShowWindow(w, SW_RESTORE);
    } else {
      SendMessageW(flash, WM_NULL, 0, 0);
    }
    const long long heldMs = msSince(t0);
    ASSERT_TRUE(pumpUntil([&] { return closes_.count() > 0; }, 10s));
    std::printf("%s: the call returned after %lld ms; the play ended %lld ms after the call\n", row.name, heldMs,
                msSince(t0));
    EXPECT_FALSE(guard_->fired()) << "the stand-in had to be ended by the test";
    EXPECT_LT(heldMs, 5000);
    EXPECT_EQ(host_->window(), nullptr);
    EXPECT_EQ(closes_.ends(), std::vector<std::string>{"Flash Player đã thoát"});
  }
}

// The keyboard goes to the game once it is embedded, and comes back to it after a chrome button.
TEST_F(PlayWindow, TheGameHasTheKeyboard) {
  open("");
  const HWND flash = embedded();
  ASSERT_TRUE(flash);
  EXPECT_TRUE(pumpUntil([&] { return GetFocus() == flash; }, 5s)) << "focus on " << GetFocus();
  EXPECT_TRUE(pumpUntil([&] { return reported("focus").has_value(); }, 5s)) << "the stand-in never got WM_SETFOCUS";
  // A key pressed as the player would: the game gets it.
  const auto press = [](WORD vk) {
    INPUT in[2]{};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = vk;
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof(INPUT));
  };
  SetForegroundWindow(host_->window());
  press(VK_SPACE);
  EXPECT_TRUE(pumpUntil([&] { return testkit::latest(testkit::readReport(reportFile_), "key") == "32"; }, 5s))
      << "the game did not get the key";
  for (int id : {103, 103}) {  // maximise, then restore
    const bool zoomed = IsZoomed(host_->window()) != FALSE;
    SendMessageW(button(id), BM_CLICK, 0, 0);
    EXPECT_NE(IsZoomed(host_->window()) != FALSE, zoomed);
    EXPECT_TRUE(pumpUntil([&] { return GetFocus() == flash; }, 5s)) << "after button " << id << ": focus on " << GetFocus();
    // Enter after the click is the game's, and presses no button again.
    press(VK_RETURN);
    EXPECT_TRUE(pumpUntil([&] { return testkit::latest(testkit::readReport(reportFile_), "key") == "13"; }, 5s))
        << "the game did not get the key after button " << id;
    pumpFor(200);
    EXPECT_NE(IsZoomed(host_->window()) != FALSE, zoomed) << "the key pressed the button again";
    press(VK_SPACE);
    EXPECT_TRUE(pumpUntil([&] { return testkit::latest(testkit::readReport(reportFile_), "key") == "32"; }, 5s));
  }
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(button(103), GWL_STYLE)) & WS_TABSTOP, 0u);
  // The window activated again: the game, not the window, has the focus.
  SetFocus(host_->window());
  SendMessageW(host_->window(), WM_ACTIVATE, WA_ACTIVE, 0);
  EXPECT_TRUE(pumpUntil([&] { return GetFocus() == flash; }, 5s)) << "after activation: focus on " << GetFocus();
}

// Painting the bar and the chrome buttons leaks no GDI object: a process has 65,536 at most.
TEST(PlayBar, PaintingLeaksNoBrush) {
  kt::testing::memoryCanvas canvas(120, 30);
  DRAWITEMSTRUCT item{};
  item.CtlType = ODT_BUTTON;
  item.hDC = canvas.dc();
  item.rcItem = {0, 0, 120, 30};
  for (int i = 0; i < 70'000; ++i) {
    paintPlayBar(canvas.dc(), 120);
    drawChromeButton(item, nullptr, "", 0, (i & 1) != 0);
  }
  const HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
  EXPECT_NE(brush, nullptr) << "no brush can be made any more";
  DeleteObject(brush);
}

}  // namespace
}  // namespace launcher
