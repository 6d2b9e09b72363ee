#include "cmd/launcher/game/embed_windows.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "testpeers/projector/testkit.hpp"
#include "testsupport/scopedenv.hpp"
#include "testsupport/wintest.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using kt::testing::endRecorder;
using kt::testing::hostWindow;
using kt::testing::pumpFor;
using kt::testing::pumpUntil;
namespace testkit = standin::testkit;

const std::string standinPath = KT_STANDIN;
// The numbers are edges relative to the host's client area, not a position and a size: 200 to 700
// and 40 to 340 make a window 500 wide and 300 high.
constexpr kt::windowRect wanted{200, 40, 700, 340};

// One stand-in run: its switches and report file, and the game hosted in a window of the test.
class EmbeddedGame : public ::testing::Test {
 protected:
  // The environment must be set before Open, since a child process gets its copy when it is
  // created. The guard must know the report file by then too, so a guard replaced by a test has to
  // be put in place before this call. A failed ASSERT here only leaves start, not the test that
  // called it.
  void start(const std::string& modes, bool visible = true, projectorTimings timings = {}) {
    mode_.emplace("KT_PROJECTOR_MODE", modes);
    report_.emplace("KT_PROJECTOR_REPORT", testkit::toUtf8(reportFile_));
    guard_->watch(reportFile_);
    game_ = newEmbeddedGame(host_.get(), std::ref(ends_), timings);
    const auto opened = game_->Open(standinPath, "http://127.0.0.1:9/movie.swf", wanted, visible);
    ASSERT_TRUE(opened) << opened.error().text();
  }

  std::optional<std::string> reported(const char* key) { return testkit::latest(testkit::readReport(reportFile_), key); }

  // The stand-in's main window once it has one.
  HWND standinWindow() {
    // Stays null if the wait runs out, which is why callers assert the result before using it.
    HWND w = nullptr;
    pumpUntil([&] {
      if (auto v = reported("window")) w = testkit::parseHandle(*v);
      return w != nullptr;
    });
    return w;
  }

  // A missing parent is recorded as a failure but the handle is still returned, so a non-null
  // result alone does not prove the embedding.
  HWND embeddedWindow() {
    const HWND w = standinWindow();
    EXPECT_TRUE(pumpUntil([&] { return w && GetParent(w) == host_.get(); })) << "the window never got its parent";
    return w;
  }

  // The stand-in's process, to see it end.
  HANDLE standinProcess() {
    // The caller closes the handle. Tests take it before ending the game, because an open handle
    // can still be waited on after the process has gone.
    pumpUntil([&] { return reported("pid").has_value(); });
    return testkit::reportedProcess(reportFile_);
  }

  // Passes on n ends or more, so it cannot notice a surplus one. Tests therefore pump a little
  // longer and compare the whole list afterwards.
  bool ended(std::size_t n = 1) {
    return pumpUntil([&] { return ends_.count() >= n; });
  }

  void TearDown() override {
    guard_.reset();  // a stand-in a failed check left running
    game_.reset();
    DeleteFileW(reportFile_.c_str());
  }

  hostWindow host_{40, 40, 900, 600};
  // Handed to the game by reference, so it has to outlive game_; TearDown drops the game while
  // this still exists.
  endRecorder ends_;
  std::unique_ptr<embeddedGame> game_;
  std::wstring reportFile_ = testkit::reportPath();
  std::optional<kt::testing::scopedEnv> mode_, report_;
  // Ends the stand-ins of a test that holds up longer than any test here takes.
  std::optional<testkit::standinGuard> guard_{std::in_place, 60s};
};

// How long f took, in milliseconds.
template <class F>
long long timed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Stop from another thread, the way a logout calls it; its time.
long long stopFromAnotherThread(embeddedGame& game) {
  // The join blocks the test thread without pumping messages, so a Stop that needed this thread to
  // answer would never return. The join also makes ms readable here without a lock.
  long long ms = -1;
  std::thread t([&] { ms = timed([&] { game.Stop(); }); });
  t.join();
  return ms;
}

TEST_F(EmbeddedGame, PassesOverDecoysAndEmbedsTheRealWindow) {
  start("owned,captionless,decorated");
  const HWND w = embeddedWindow();
  ASSERT_TRUE(w);
  // Having the parent does not yet mean being shown and in place, so both are polled for together.
  EXPECT_TRUE(pumpUntil([&] { return IsWindowVisible(w) && kt::testing::sameRect(kt::testing::rectIn(w, host_.get()), {200, 40, 700, 340}); }));
  const auto decoys = testkit::readReport(reportFile_);
  for (const auto& [k, v] : decoys)
    if (k == "decoy") {
      EXPECT_NE(testkit::parseHandle(v), w);
    }

  const LONG style = GetWindowLongW(w, GWL_STYLE);
  EXPECT_EQ(style & WS_CHILD, WS_CHILD);
  // The mask covers WS_POPUP (0x80000000), WS_CAPTION (0x00C00000), and the system menu, sizing
  // border, minimise and maximise bits (0x000F0000). One of them left over would give the embedded
  // window top-level behaviour or a frame of its own.
  EXPECT_EQ(style & 0x80CF0000, 0) << std::hex << style;
  EXPECT_EQ(GetWindowLongW(w, GWL_EXSTYLE) & 0x40301, 0);
  ASSERT_TRUE(reported("menu")) << "the stand-in had no menu bar to lose";
  EXPECT_EQ(GetMenu(w), nullptr);
  EXPECT_EQ(ends_.count(), 0u);

  HANDLE process = standinProcess();
  game_->Stop();
  ASSERT_TRUE(ended());
  EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
  CloseHandle(process);
  // Leaves time for a wrong second callback to arrive before the list is compared.
  pumpFor(300);
  EXPECT_EQ(ends_.ends(), std::vector<std::string>{""});  // ended after embedding: no error, once
}

TEST_F(EmbeddedGame, RectAndVisibilityGivenBeforeTheWindowAreAppliedOnceItExists) {
  // Opened hidden at the default place, so the visible window at the later rectangle can only come
  // from the two calls below, made without waiting for the window.
  start("captionless,count-placing", false);
  const kt::windowRect later{10, 20, 410, 260};
  game_->SetRect(later);
  game_->SetVisible(true);
  const HWND w = embeddedWindow();
  ASSERT_TRUE(w);
  EXPECT_TRUE(pumpUntil([&] { return IsWindowVisible(w) && kt::testing::sameRect(kt::testing::rectIn(w, host_.get()), {10, 20, 410, 260}); }));

  // In place, the ticks leave the window alone.
  pumpFor(300);
  // The baseline is read after a settling time, so the placing done for the embedding is not
  // counted against the quiet second that follows.
  const auto placed = reported("placed");
  ASSERT_TRUE(placed);
  pumpFor(1000);
  EXPECT_EQ(reported("placed"), placed);
}

TEST_F(EmbeddedGame, HiddenFromTheStartStaysHiddenUntilShown) {
  start("", false);
  const HWND w = embeddedWindow();
  ASSERT_TRUE(w);
  pumpFor(400);  // a few ticks after embedding
  EXPECT_FALSE(IsWindowVisible(w));
  game_->SetRect({0, 30, 500, 330});
  // Moving a hidden game must not show it. From here on the checks do not poll: the calls must
  // have taken effect when they return.
  EXPECT_FALSE(IsWindowVisible(w));
  game_->SetVisible(true);
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_TRUE(kt::testing::sameRect(kt::testing::rectIn(w, host_.get()), {0, 30, 500, 330}));
  game_->SetVisible(false);
  EXPECT_FALSE(IsWindowVisible(w));
}

TEST_F(EmbeddedGame, AProjectorThatMovesOrHidesItselfIsPutBack) {
  for (const char* mode : {"wander", "hide-self"}) {
    SCOPED_TRACE(mode);
    reportFile_ = testkit::reportPath();
    start(mode);
    const HWND w = embeddedWindow();
    ASSERT_TRUE(w);
    const char* key = std::string_view(mode) == "wander" ? "wander" : "hidden";
    ASSERT_TRUE(pumpUntil([&] { return reported(key) == "3"; })) << "the stand-in did not move itself";
    EXPECT_TRUE(pumpUntil([&] { return IsWindowVisible(w) && kt::testing::sameRect(kt::testing::rectIn(w, host_.get()), {200, 40, 700, 340}); }));
    game_->Stop();
    // The recorder is not cleared between the rounds, so the second round has to wait for two
    // ends; waiting for one would pass at once on the first round's.
    ASSERT_TRUE(ended(std::string_view(mode) == "wander" ? 1 : 2));
  }
  EXPECT_EQ(ends_.ends(), (std::vector<std::string>{"", ""}));
}

// Each way a game can end before its window is embedded gives exactly one callback with its own
// error, unlike an end after embedding, which carries none.
TEST_F(EmbeddedGame, EndsBeforeTheWindow) {
  const struct {
    const char* name;
    const char* modes;
    projectorTimings timings;
    bool stop;
    const char* reported;
  } rows[] = {
      {"Stop before the window", "nowindow", {}, true, "Flash Player đã thoát"},
      {"no window by the deadline", "nowindow", {80ms, 700ms}, false, "Flash Player không mở được cửa sổ game"},
      {"the projector quits first", "exit-early", {}, false, "Flash Player đã thoát"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ends_.clear();
    reportFile_ = testkit::reportPath();
    start(row.modes, true, row.timings);
    HANDLE process = standinProcess();
    if (row.stop) game_->Stop();
    ASSERT_TRUE(ended());
    // A projector that quits early may be gone before its handle can be taken, so a null handle
    // skips only this check.
    if (process) {
      EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
      CloseHandle(process);
    }
    pumpFor(300);
    EXPECT_EQ(ends_.ends(), std::vector<std::string>{row.reported});
    // Finishes this row's game before the next row clears the recorder, so a late end cannot be
    // counted there.
    game_.reset();
  }
}

TEST_F(EmbeddedGame, ASecondOpenWhilePlayingLeavesTheGameAlone) {
  start("");
  const HWND w = embeddedWindow();
  ASSERT_TRUE(w);
  HANDLE process = standinProcess();
  // Address, rectangle and visibility all differ from the running game's, so if the refused call
  // applied the rectangle or visibility, the checks below would show it.
  const auto again = game_->Open(standinPath, "http://127.0.0.1:9/other.swf", {0, 0, 10, 10}, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "game đang chạy");
  pumpFor(300);
  // With a zero timeout, WAIT_TIMEOUT means that the process is still running.
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);
  EXPECT_EQ(GetParent(w), host_.get());
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_TRUE(kt::testing::sameRect(kt::testing::rectIn(w, host_.get()), {200, 40, 700, 340}));
  EXPECT_EQ(ends_.count(), 0u);
  CloseHandle(process);
}

TEST_F(EmbeddedGame, TheExitCallbackMayOpenTheNextGame) {
  // The first game's end starts the second from inside onExit.
  std::wstring secondReport = testkit::reportPath();
  std::vector<std::string> results;
  std::mutex mu;
  // The callback needs the game before newEmbeddedGame has returned it, so it goes through this
  // pointer, which is filled in before the first Open.
  embeddedGame* self = nullptr;
  mode_.emplace("KT_PROJECTOR_MODE", "exit-early");
  report_.emplace("KT_PROJECTOR_REPORT", testkit::toUtf8(reportFile_));
  game_ = newEmbeddedGame(host_.get(), [&](std::optional<kt::error> e) {
    // Guards results against the polling below if the callback comes on another thread. It stays
    // held during the nested Open, so Open must not call the callback before it returns: the same
    // thread would lock mu twice.
    const std::lock_guard lock(mu);
    results.push_back(e ? e->text() : "");
    if (results.size() == 1) {
      SetEnvironmentVariableW(L"KT_PROJECTOR_MODE", L"");
      SetEnvironmentVariableW(L"KT_PROJECTOR_REPORT", secondReport.c_str());
      const auto next = self->Open(standinPath, "http://127.0.0.1:9/next.swf", wanted, true);
      results.push_back(next ? "opened" : next.error().text());
    }
  });
  self = game_.get();
  ASSERT_TRUE(game_->Open(standinPath, "http://127.0.0.1:9/first.swf", wanted, true));
  HWND w = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    if (auto v = testkit::lookup(testkit::readReport(secondReport), "window")) w = testkit::parseHandle(*v);
    return w && GetParent(w) == host_.get();
  }));
  game_->Stop();
  ASSERT_TRUE(pumpUntil([&] {
    const std::lock_guard lock(mu);
    // The three entries are the first game's end, the outcome of the nested Open, and the second
    // game's end after Stop.
    return results.size() == 3;
  }));
  EXPECT_EQ(results, (std::vector<std::string>{"Flash Player đã thoát", "opened", ""}));
  game_.reset();
  DeleteFileW(secondReport.c_str());
}

TEST(EmbedProjector, ErrorsOfTheOperations) {
  endRecorder ends;
  hostWindow host(40, 40, 300, 200);
  auto game = newEmbeddedGame(host.get(), std::ref(ends));
  // A projector that cannot be started is reported by Open's result alone; the exit callback stays
  // silent, as the count below checks.
  const auto missing = game->Open("Z:\\no\\such\\projector.exe", "http://127.0.0.1:9/movie.swf", wanted, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("mở Flash Player: ")) << missing.error().text();
  EXPECT_TRUE(missing.error().cause().has_value());
  game->Stop();  // no game: nothing happens
  pumpFor(200);
  EXPECT_EQ(ends.count(), 0u);

  // A parent that does not exist: the window cannot be re-parented.
  HWND gone = nullptr;
  {
    // Leaving the scope destroys the window, so gone keeps a non-null handle that no longer names
    // one.
    hostWindow temporary(40, 40, 100, 100);
    gone = temporary.get();
  }
  const auto failed = embedProjector(gone, host.get());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "không nhúng được cửa sổ Flash vào launcher");
  EXPECT_EQ(findProjectorWindow(0xFFFFFFF0u), nullptr);
}

TEST_F(EmbeddedGame, AWindowThatCannotBeEmbeddedEndsTheGame) {
  HWND gone = nullptr;
  {
    hostWindow temporary(40, 40, 100, 100);
    gone = temporary.get();
  }
  mode_.emplace("KT_PROJECTOR_MODE", "");
  report_.emplace("KT_PROJECTOR_REPORT", testkit::toUtf8(reportFile_));
  game_ = newEmbeddedGame(gone, std::ref(ends_));
  // Open succeeds even with a dead parent, because the parent matters only once the projector's
  // window is found. The failure therefore arrives through the callback, and the projector must be
  // ended too.
  ASSERT_TRUE(game_->Open(standinPath, "http://127.0.0.1:9/movie.swf", wanted, true));
  HANDLE process = standinProcess();
  ASSERT_TRUE(ended());
  EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
  CloseHandle(process);
  pumpFor(300);
  EXPECT_EQ(ends_.ends(), std::vector<std::string>{"không nhúng được cửa sổ Flash vào launcher"});
}

}  // namespace
}  // namespace launcher

namespace launcher {
namespace {

// A projector whose window thread stops answering: nothing the launcher calls waits for it.
TEST_F(EmbeddedGame, AHungProjectorHoldsUpNoCaller) {
  const struct {
    const char* name;
    const char* modes;
    const char* reported;  // at the end, after Stop
  } rows[] = {
      {"hung as soon as its window exists", "hang", "Flash Player đã thoát"},
      {"hung after embedding", "hang-embedded", ""},
      {"hung inside the embedding", "hang-embedding", "Flash Player đã thoát"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ends_.clear();
    reportFile_ = testkit::reportPath();
    // A new guard for each row, with a shorter limit than the fixture's; it comes before start,
    // which tells it which report to watch.
    guard_.emplace(8s);
    start(row.modes);
    HANDLE process = standinProcess();
    const HWND w = standinWindow();
    ASSERT_TRUE(w);
    if (std::string_view(row.modes) == "hang") {
      // This mode hangs before embedding, so there is no parent to wait for; the pause lets the
      // game run into the silent window instead.
      pumpFor(600);  // ticks that find the window and try it
    } else if (std::string_view(row.modes) == "hang-embedding") {
      ASSERT_TRUE(pumpUntil([&] { return reported("hung") == "1"; }));
    } else {
      ASSERT_TRUE(embeddedWindow());
      ASSERT_TRUE(pumpUntil([&] { return reported("hung") == "1"; }));
    }
    const long long rectMs = timed([&] { game_->SetRect({0, 30, 400, 270}); });
    const long long hideMs = timed([&] { game_->SetVisible(false); });
    const long long showMs = timed([&] { game_->SetVisible(true); });
    const long long stopMs = stopFromAnotherThread(*game_);
    long long endMs = -1;
    // The clock starts when Stop has returned. The result of ended is dropped because the time
    // limit and the list of ends below catch a missing callback.
    endMs = timed([&] { ended(); });
    std::printf("%s: SetRect %lld ms, SetVisible(false) %lld ms, SetVisible(true) %lld ms, Stop %lld ms, onExit %lld ms "
                "after Stop\n",
                row.name, rectMs, hideMs, showMs, stopMs, endMs);
    EXPECT_FALSE(guard_->fired()) << "the stand-in had to be ended by the test";
    EXPECT_LT(rectMs, 200);
    EXPECT_LT(hideMs, 200);
    EXPECT_LT(showMs, 200);
    EXPECT_LT(stopMs, 80);  // within a tick
    EXPECT_LT(endMs, 1000);
    ASSERT_TRUE(process);
    EXPECT_EQ(WaitForSingleObject(process, 1000), WAIT_OBJECT_0) << "the projector still runs";
    CloseHandle(process);
    pumpFor(200);
    EXPECT_EQ(ends_.ends(), std::vector<std::string>{row.reported});
    game_.reset();  // returns: no watcher is left inside a call
  }
}

// The web launcher's exit path: the game goes while its projector hangs.
TEST_F(EmbeddedGame, GoesAtOnceWhileItsProjectorHangs) {
  guard_.emplace(8s);
  start("hang-embedded");
  HANDLE process = standinProcess();
  ASSERT_TRUE(embeddedWindow());
  ASSERT_TRUE(pumpUntil([&] { return reported("hung") == "1"; }));
  const long long goneMs = timed([&] { game_.reset(); });
  std::printf("hung after embedding: the game went %lld ms after it was asked to\n", goneMs);
  EXPECT_FALSE(guard_->fired()) << "the stand-in had to be ended by the test";
  EXPECT_LT(goneMs, 1000);
  ASSERT_TRUE(process);
  // Waits no time at all: the projector must already be gone when the game's destructor returns,
  // and its end already recorded, since nothing is pumped in between.
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0) << "the projector still runs";
  CloseHandle(process);
  EXPECT_EQ(ends_.ends(), std::vector<std::string>{""});
}

TEST_F(EmbeddedGame, AHungProjectorEndsAtTheDeadline) {
  // Hung before the embedding, and inside it, where the watcher waits for the projector.
  for (const char* modes : {"hang", "hang-embedding"}) {
    SCOPED_TRACE(modes);
    ends_.clear();
    reportFile_ = testkit::reportPath();
    guard_.emplace(10s);
    // Taken before start, so the printed time includes launching the process as well as the 1500
    // ms deadline.
    const auto t0 = std::chrono::steady_clock::now();
    start(modes, true, {80ms, 1500ms});
    HANDLE process = standinProcess();
    // Stop is never called here, so the end can come only from the deadline, or from the guard,
    // which is ruled out below.
    ASSERT_TRUE(ended());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s: onExit %lld ms after Open, with a deadline of 1500 ms\n", modes, static_cast<long long>(ms));
    EXPECT_FALSE(guard_->fired()) << "the stand-in had to be ended by the test";
    ASSERT_TRUE(process);
    EXPECT_EQ(WaitForSingleObject(process, 1000), WAIT_OBJECT_0) << "the projector was not killed";
    CloseHandle(process);
    pumpFor(200);
    EXPECT_EQ(ends_.ends(), std::vector<std::string>{"Flash Player không mở được cửa sổ game"});
    game_.reset();
  }
}

TEST_F(EmbeddedGame, AProjectorThreeSecondsLateIsEmbedded) {
  // Runs with the default timings, so it also requires the default deadline to be longer than
  // these three seconds.
  start("hang=3000");
  const HWND w = standinWindow();
  ASSERT_TRUE(w);
  EXPECT_TRUE(pumpUntil([&] { return GetParent(w) == host_.get() && IsWindowVisible(w) &&
                                     kt::testing::sameRect(kt::testing::rectIn(w, host_.get()), {200, 40, 700, 340}); }));
  EXPECT_EQ(ends_.count(), 0u);
  game_->Stop();
  ASSERT_TRUE(ended());
  EXPECT_EQ(ends_.ends(), std::vector<std::string>{""});
}

TEST_F(EmbeddedGame, AProjectorThatDiesWhileEmbeddedHasExited) {
  start("die-embedding");
  ASSERT_TRUE(ended());
  EXPECT_EQ(reported("died"), "1") << "the stand-in did not die during embedding";
  pumpFor(200);
  // The death must be reported as the projector's exit, not as a failed embedding, although it
  // happens during the embedding.
  EXPECT_EQ(ends_.ends(), std::vector<std::string>{"Flash Player đã thoát"});
}

TEST_F(EmbeddedGame, FocusGoesToTheGame) {
  start("");
  const HWND w = embeddedWindow();
  ASSERT_TRUE(w);
  SetForegroundWindow(host_.get());
  // Moves the focus off the game first; otherwise the check after Focus could pass without Focus
  // doing anything.
  SetFocus(host_.get());
  ASSERT_NE(GetFocus(), w);
  const auto before = reported("focus");
  game_->Focus();
  // GetFocus sees only windows of the calling thread's input queue. It can return a window of
  // another process here because making that window a child joins the two threads' input.
  EXPECT_EQ(GetFocus(), w);
  EXPECT_TRUE(pumpUntil([&] { return reported("focus") != before; })) << "the stand-in never got WM_SETFOCUS";
}

}  // namespace
}  // namespace launcher
