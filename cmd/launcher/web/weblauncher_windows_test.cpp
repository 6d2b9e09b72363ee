// The web launcher window under Wine, with the test runtime in the web view's place, the
// development server (KT_DEVSERVER_ORIGIN) behind the backend and the stand-in projector as the
// game. The page's calls are delivered as the binding script posts them; what the shell does is
// read back from the runtime's record and from the windows themselves.
#include "cmd/launcher/web/weblauncher_windows.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/launcher/web/bindings.hpp"
#include "cmd/launcher/game/skin_windows.hpp"
#include "cmd/launcher/web/webassets.hpp"
#include "cmd/launcher/web/webshell.hpp"
#include "webAssets.hpp"
#include "lib/httpclient.hpp"
#include "lib/json.hpp"
#include "lib/wide_windows.hpp"
#include "testpeers/projector/testkit.hpp"
#include "testpeers/webview/testapi.hpp"
#include "testsupport/scopedenv.hpp"
#include "testsupport/tempdir.hpp"
#include "testsupport/wintest.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the launcher window from outside, as page, player and dying browser. The fixture runs
// runWebLauncherWith on a thread of its own, with a recording runtime copied to where the loader
// is looked for. Calls go in through the runtime's post; their settlings and events come back as
// script lines in its record, which the tests poll until a limit. The tests near the end start the
// built executable as a child process instead and judge it by window class, log file and exit
// status. The ready event hands the window and page address from the launcher's thread to the
// test, and the outcome may be read only once ended is set.
const std::wstring runtimeDll = KT_WEBVIEW_TEST_RUNTIME;
const std::string projector = kt::narrow(KT_STANDIN_PROJECTOR);


// Empty when the variable is not set; SetUp turns that into a failure before a fixture test's body
// runs.
std::string devOrigin() { return kt::getenv("KT_DEVSERVER_ORIGIN"); }

// Turns a switch of the development server on (an empty value: off).
void devSwitch(const std::string& name, const std::string& value) {
  kt::http::client c;
  kt::http::request req;
  req.method = "POST";
  req.url = devOrigin() + "/__dev/switch";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Name and value go into the form as they stand, so the caller escapes them:
  // delay%3A%2Fapi%2Flauncher%2Fconfig arrives as delay:/api/launcher/config.
  req.body = "name=" + name + "&value=" + value;
  auto r = c.send(kt::background(), req, 4096);
  // A fatal assertion in a helper leaves only the helper. The calling test goes on with the
  // failure recorded.
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->body, "ok");
}

// Screen coordinates, the same ones centeredWindow answers in, so the two can be compared
// directly.
kt::windowRect rectOf(HWND w) {
  RECT r{};
  GetWindowRect(w, &r);
  return {r.left, r.top, r.right, r.bottom};
}

// The child's rectangle in its parent's client coordinates.
kt::windowRect childRect(HWND parent, HWND child) {
  const RECT r = kt::testing::rectIn(child, parent);
  return {r.left, r.top, r.right, r.bottom};
}

// Tries ok before looking at the clock, so a condition that already holds costs no sleep and ok
// runs at least once however short the limit. The time is checked between tries only; an ok that
// blocks can overrun the limit.
template <class F>
bool eventually(F ok, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(25);
  }
  return true;
}

// The screen under Xvfb as a PNG, for a person to look at.
void screenshot(const std::string& name) {
  const std::string dir = kt::getenv("KT_SCREENSHOT_DIR");
  if (dir.empty()) return;
  // The rectangle starts at 0,0, so its right and bottom also serve as the picture's width and
  // height.
  const RECT screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  kt::testing::savePNG(kt::joinPath(dir, name + ".png"),
                       kt::testing::imageFromBGRX(kt::testing::screenPixels(screen), screen.right, screen.bottom));
}

// One launcher window for each test. The order is: set adjust if hooks are needed, call start,
// check that ended is still false, then send calls and read answers and events. A test that
// expects the window to close calls join before it reads outcome; otherwise TearDown closes the
// window.
class WebWindow : public ::testing::Test {
 protected:
  kt::testing::tempDir dir;
  webviewtest::api rt;
  std::thread ui;
  // Empty while the launcher runs. Its thread writes it before setting ended, so a test that has
  // seen ended true can read it without a lock.
  std::optional<kt::result<>> outcome;
  std::atomic<bool> ended{false};
  std::atomic<HWND> hwnd{nullptr};
  // Written on the launcher's thread before ready is set and read by the test after start has
  // waited for ready; that order stands in for a lock.
  std::string pageURL;
  // Guards browserStarts, which the launcher fills on its own threads while a test compares it.
  std::mutex browserMu;
  std::vector<std::wstring> browserStarts;  // command lines of the system's URL handler
  // Manual reset, because two places set it: the started hook and the end of the launcher's
  // thread. Whichever comes first lets start go on.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Number of the last call sent. It is raised before use, so the first call is 1, and it has no
  // lock of its own.
  int seq = 0;
  std::function<void(webLauncherHost&)> adjust;  // a test's own hooks

  // A fatal failure here skips the test's body. TearDown still runs and finds no thread to join.
  void SetUp() override { ASSERT_FALSE(devOrigin().empty()) << "KT_DEVSERVER_ORIGIN is not set"; }

  webLauncherHost hostFor(const fs::path& loader) {
    webLauncherHost host;
    // Replaces the default places, so that the search for the runtime rests on the test's own
    // folder and not on what the machine has installed.
    host.places = webViewPlaces{};
    host.places.exeDir = loader.parent_path().wstring();
    host.timings.deadline = 3s;
    // Records the command line and reports success, so that no browser is started by a test.
    host.startBrowser = [this](const std::wstring&, const std::wstring& line) -> kt::result<> {
      std::lock_guard lock(browserMu);
      browserStarts.push_back(line);
      return {};
    };
    // The address and the handle are stored before the event is set, because the test reads both
    // as soon as its wait returns.
    host.started = [this](HWND w, const std::string& url) {
      pageURL = url;
      hwnd = w;
      SetEvent(ready);
    };
    // Runs last, so a test's hooks can replace what was set above.
    if (adjust) adjust(host);
    return host;
  }

  // The launcher window on a UI thread of its own, with a fresh copy of the runtime told its
  // switches (testapi.hpp) as it is loaded. The test holds no reference to the copy.
  void start(const char* switches = "", const std::string& user = "") {
    const fs::path loader = dir.path() / L"app" / L"WebView2Loader.dll";
    fs::create_directories(loader.parent_path());
    fs::copy_file(runtimeDll, loader, fs::copy_options::overwrite_existing);
    // The environment belongs to the whole process and the runtime reads its switches while it is
    // loaded, so they must be in place before the launcher's thread starts.
    SetEnvironmentVariableA("KT_WEBVIEW_FAIL", switches);
    // Puts the view's user-data folder under the test's temporary directory; the first window test
    // checks the path made from it.
    SetEnvironmentVariableW(L"LOCALAPPDATA", (dir.path() / L"local").c_str());
    launcherConfig cfg;
    cfg.Server = devOrigin();
    cfg.AllowHTTP = true;
    const webLauncherHost host = hostFor(loader);
    // Host, configuration and user are captured by value because the thread outlives this call.
    ui = std::thread([this, host, cfg, user] {
      outcome = runWebLauncherWith(host, cfg, projector, user);
      // Set after outcome is stored and before the event, so that whoever sees ended also sees the
      // result.
      ended = true;
      SetEvent(ready);
    });
    // Returns for a window that is up and equally for a launcher that gave up early. Callers tell
    // the two apart with ASSERT_FALSE(ended), and wrap start in ASSERT_NO_FATAL_FAILURE because an
    // assertion in here does not stop them.
    ASSERT_EQ(WaitForSingleObject(ready, 60'000), WAIT_OBJECT_0);
    // Cleared once the launcher has passed its start, so that a runtime loaded later in this
    // process does not inherit the switches.
    SetEnvironmentVariableA("KT_WEBVIEW_FAIL", nullptr);
    rt = webviewtest::attach(loader.wstring());
    ASSERT_TRUE(rt.ok()) << "the launcher has not loaded the runtime";
  }

  // Waits for runWebLauncher to return; false when it has not within limit.
  bool join(std::chrono::milliseconds limit = 20s) {
    // Polls the flag before joining, so a launcher that hangs fails the test instead of blocking
    // it for good.
    if (!eventually([&] { return ended.load(); }, limit)) return false;
    if (ui.joinable()) ui.join();
    return true;
  }

  void TearDown() override {
    if (ui.joinable()) {
      // The test may have closed the window already, hence the IsWindow check. With no window the
      // join just waits for runWebLauncherWith to return by itself.
      if (HWND w = hwnd; w && IsWindow(w)) PostMessageW(w, WM_CLOSE, 0, 0);
      ui.join();
    }
    // Nothing the real runtime would not forgive.
    if (rt.ok()) {
      EXPECT_EQ(rt.faults(), std::vector<std::string>{});
    }
    CloseHandle(ready);
  }

  // A call of the page as the binding script posts it; its sequence number.
  int send(const std::string& name, const std::string& argsJSON, std::string source = {}) {
    // Calls come from the launcher's own page unless a test names another source to see it
    // refused.
    if (source.empty()) source = pageURL;
    ++seq;
    // Name and arguments are pasted in without escaping; argsJSON must already be a JSON array,
    // such as [true].
    const std::string msg =
        "{\"seq\":" + std::to_string(seq) + ",\"name\":\"" + name + "\",\"args\":" + argsJSON + "}";
    EXPECT_EQ(rt.post(kt::wide(source).c_str(), kt::wide(msg).c_str(), 1), 1);
    return seq;
  }

  // Every script the shell ran in the page, in order.
  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    for (auto& c : rt.recorded())
      if (c.starts_with("execute ")) out.push_back(c.substr(8));
    return out;
  }

  // The settling of call n: "true,VALUE" or "false,ERROR", or none after limit.
  std::optional<std::string> answer(int n, std::chrono::milliseconds limit = 10s) const {
    // The comma after the number keeps call 1 from matching the settling of call 12.
    const std::string head = "window.__ktSettle(" + std::to_string(n) + ",";
    std::optional<std::string> got;
    eventually(
        [&] {
          for (auto& s : scripts())
            if (s.starts_with(head)) {
              // Cuts the head and the closing bracket and semicolon:
              // window.__ktSettle(3,true,null); gives true,null for call 3.
              got = s.substr(head.size(), s.size() - head.size() - 2);
              return true;
            }
          return false;
        },
        limit);
    return got;
  }

  // The first event script holding needle.
  std::optional<std::string> event(const std::string& needle, std::chrono::milliseconds limit = 20s) const {
    // The search starts at the beginning of the record each time, so an older event with the same
    // text is found again. Tests use a fresh id for each command, or empty the record with
    // rt.reset before they wait for an event without an id.
    std::optional<std::string> got;
    eventually(
        [&] {
          for (auto& s : scripts())
            if (s.starts_with("window.onGo(") && s.find(needle) != std::string::npos) {
              got = s;
              return true;
            }
          return false;
        },
        limit);
    return got;
  }

  // The embedded projector window: a child of the launcher window owned by another process.
  HWND gameWindow() const {
    struct q {
      HWND found = nullptr;
    } query;
    // The callback is a plain function pointer and cannot capture, so the result travels through
    // the LPARAM. Windows of this process, such as those the in-process runtime makes, are passed
    // over, and returning FALSE stops at the first foreign one. Null when no game is embedded.
    EnumChildWindows(
        hwnd,
        [](HWND w, LPARAM lp) -> BOOL {
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          if (pid == GetCurrentProcessId()) return TRUE;
          reinterpret_cast<q*>(lp)->found = w;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&query));
    return query.found;
  }

  // Signs in as the development server's demo account.
  void signIn() {
    // The command's arguments are JSON inside a JSON string, hence the double escaping. The id 900
    // stays clear of the small ids the tests use.
    const int n = send("kt_call", "[900,\"login\",\"{\\\"User\\\":\\\"demo\\\",\\\"Password\\\":\\\"matkhau123\\\"}\"]");
    ASSERT_EQ(answer(n), "true,null");
    // The settling above only says that the command was taken; this event says that it has
    // finished, and what follows relies on that.
    ASSERT_TRUE(event("\"id\":900,"));
  }
};

// Each row makes the start fail at a different step. The launcher runs on the test's own thread
// here and returns only because it fails, so a row that succeeded would leave the test waiting on
// an open window.
TEST(WebLauncherFallback, AnswersUnavailableSoThatTheClassicWindowRuns) {
  struct row {
    const char* name;
    const char* classic;  // KORVI_LAUNCHER_CLASSIC
    bool runtime;
    const char* switches;
    bool unavailable;  // else the window's own error
  };
  const row rows[] = {
      {"classic asked for", "1", true, "", true},
      {"no runtime", nullptr, false, "", true},
      {"version query fails", nullptr, true, "version", true},
      {"environment creation fails", nullptr, true, "environment-handler", true},
      {"controller creation fails", nullptr, true, "controller", true},
      // Past the view's creation, a failure is the window's own error, not a reason for the classic one.
      {"navigation refused", nullptr, true, "navigate", false},
      {"script before documents failing", nullptr, true, "script", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new directory for each row gives the loader a new path, so attach below cannot find the
    // runtime of an earlier row.
    kt::testing::tempDir dir;
    const fs::path loader = dir.path() / L"WebView2Loader.dll";
    if (r.runtime) fs::copy_file(runtimeDll, loader);
    kt::testing::scopedEnv classic("KORVI_LAUNCHER_CLASSIC", r.classic);
    kt::testing::scopedEnv switches("KT_WEBVIEW_FAIL", r.switches);
    kt::testing::scopedEnv local("LOCALAPPDATA", (dir.path() / L"local").string());
    webLauncherHost host;
    host.places = webViewPlaces{};
    host.places.exeDir = dir.path().wstring();
    auto got = runWebLauncherWith(host, launcherConfig{}, projector, "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(is(got.error(), errWebViewUnavailable), r.unavailable) << got.error().text();
    if (r.unavailable) {
      EXPECT_EQ(got.error().text(), "không có WebView2 Runtime");
    }
    // A failed start must take its window along, or the classic window would open beside a dead
    // one.
    EXPECT_EQ(FindWindowW(L"KorviTalWebLauncherWindow", nullptr), nullptr);
    const auto rt = webviewtest::attach(loader.wstring());
    if (std::string(r.name) == "classic asked for") {
      EXPECT_FALSE(rt.ok());  // not even loaded
    }
    // Rows in which the runtime was not loaded have no record to check.
    if (!rt.ok()) continue;
    EXPECT_EQ(rt.faults(), std::vector<std::string>{});
    const auto calls = rt.recorded();
    // The record shows visible 1 only once a controller was made; rows that fail earlier have
    // nothing to close.
    if (std::find(calls.begin(), calls.end(), "visible 1") != calls.end()) {
      EXPECT_EQ(calls.back(), "close");  // a view that was made is closed
    }
  }
}

TEST_F(WebWindow, OpensBorderlessAtTheLoginSizeOnThePageServer) {
  ASSERT_NO_FATAL_FAILURE(start("", "demo"));
  ASSERT_FALSE(ended) << (outcome && !*outcome ? outcome->error().text() : "");
  const HWND w = hwnd;
  EXPECT_TRUE(std::regex_match(pageURL, std::regex(R"(http://127\.0\.0\.1:[0-9]+/)"))) << pageURL;

  // The system keeps WS_CLIPSIBLINGS on every top-level window. The style is the final one from
  // the window's creation on: the runtime saw it when the view was asked for.
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(w, GWL_STYLE)) & ~static_cast<DWORD>(WS_CLIPSIBLINGS), 0x900A0000u);
  {
    const auto calls = rt.recorded();
    const auto made = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("controller parent="); });
    ASSERT_NE(made, calls.end());
    // Skips the seven characters of the label and reads the rest as hexadecimal.
    const auto style = std::stoul(made->substr(made->find(" style=") + 7), nullptr, 16);
    EXPECT_EQ(style & ~static_cast<unsigned long>(WS_CLIPSIBLINGS), 0x900A0000ul) << *made;
  }
  // GetDpiForWindow answers 0 when it fails; 96 is the system's unscaled value.
  const auto dpi = static_cast<std::int32_t>(GetDpiForWindow(w) ? GetDpiForWindow(w) : 96);
  EXPECT_EQ(rectOf(w), centeredWindow(scaled(780, dpi), scaled(329, dpi)));
  EXPECT_NE(SendMessageW(w, WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_NE(SendMessageW(w, WM_GETICON, ICON_SMALL, 0), 0);
  wchar_t title[64];
  GetWindowTextW(w, title, 64);
  EXPECT_STREQ(title, L"Korvina");

  // The view's settings, its user-data folder, the binding script before the page, the page.
  const auto calls = rt.recorded();
  // Gives the line's index, or the size of the record when it is missing. An index below the size
  // therefore means present, and comparing two indexes compares their order.
  const auto at = [&](const std::string& line) {
    return std::find(calls.begin(), calls.end(), line) - calls.begin();
  };
  EXPECT_LT(at("settings devtools=0"), static_cast<long>(calls.size()));
  EXPECT_LT(at("settings contextmenu=0"), static_cast<long>(calls.size()));
  const auto script = at("script-before-documents " + bindingScript());
  const auto navigate = at("navigate " + pageURL);
  // Once the navigation is known to be present, the next check proves two things at once: a
  // missing script would have the index calls.size() and could not come before it.
  ASSERT_LT(navigate, static_cast<long>(calls.size())) << testing::PrintToString(calls);
  EXPECT_LT(script, navigate);
  // The match below includes the space after the path, so a longer folder name that merely begins
  // the same does not pass.
  const std::string data = (dir.path() / L"local" / L"Korvi-Tal-Launcher" / L"WebView2").string();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                          [&](const std::string& c) { return c.starts_with("environment loader data=" + data + " "); }))
      << testing::PrintToString(calls);

  // What the view fetched is the embedded page.
  ASSERT_TRUE(eventually([&] { return rt.fetched().first != 0; }));
  // Read after the wait above, which lasts until the status is no longer 0 and so until the page
  // request has been answered.
  const auto [status, body] = rt.fetched();
  EXPECT_EQ(status, 200);
  const auto page = webAssets().find("index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(body, std::string(page->begin(), page->end()));

  // The view fills the client area after every change of size.
  SetWindowPos(w, nullptr, 0, 0, 900, 500, SWP_NOMOVE | SWP_NOZORDER);
  // The expected size comes from the real client area. For 900 by 500 the last line of the record
  // must be bounds 0 0 900 500; asking for the last line keeps an earlier size from passing.
  RECT client{};
  GetClientRect(w, &client);
  EXPECT_TRUE(eventually([&] {
    const auto c = rt.recorded();
    return c.back().starts_with("bounds") &&
           c.back() == "bounds 0 0 " + std::to_string(client.right) + " " + std::to_string(client.bottom);
  })) << rt.recorded().back();
  screenshot("web-window-login");
}

TEST_F(WebWindow, BindingsChangeTheWindowAsThePageAsks) {
  ASSERT_NO_FATAL_FAILURE(start("", "demo"));
  ASSERT_FALSE(ended);
  const HWND w = hwnd;
  const auto dpi = static_cast<std::int32_t>(GetDpiForWindow(w) ? GetDpiForWindow(w) : 96);

  auto init = answer(send("kt_init", "[]"));
  ASSERT_TRUE(init.has_value());
  ASSERT_TRUE(init->starts_with("true,"));
  // Drops the five characters of true, and parses the rest as the object the page receives.
  auto info = kt::json::parse(init->substr(5));
  ASSERT_TRUE(info.has_value()) << *init;
  EXPECT_EQ(info->at("server"), boost::json::value(devOrigin()));
  EXPECT_EQ(info->at("user"), boost::json::value("demo"));
  EXPECT_TRUE(info->at("accounts").is_array());

  // The rows build on each other: each starts from the rectangle the one before left. The last one
  // shows that mode names are matched exactly, since Main with a capital gives the login size and
  // not the main one.
  const struct {
    const char* name;
    const char* args;
    // Gets the rectangle from just before the call, because kt_menu keeps the left, top and bottom
    // edges and moves only the right one. With left at 100 and no scaling, [true] puts it at 1140
    // and [false] at 1300. The kt_mode rows ignore the old place and centre the window.
    kt::windowRect (*want)(kt::windowRect before, std::int32_t dpi);
  } rows[] = {
      {"kt_mode", "[\"main\"]",
       [](kt::windowRect, std::int32_t d) { return centeredWindow(scaled(1200, d), scaled(640, d)); }},
      {"kt_menu", "[true]",
       [](kt::windowRect b, std::int32_t d) { return kt::windowRect{b.left, b.top, b.left + scaled(1040, d), b.bottom}; }},
      {"kt_menu", "[false]",
       [](kt::windowRect b, std::int32_t d) { return kt::windowRect{b.left, b.top, b.left + scaled(1200, d), b.bottom}; }},
      {"kt_mode", "[\"Main\"]",
       [](kt::windowRect, std::int32_t d) { return centeredWindow(scaled(780, d), scaled(329, d)); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + r.args);
      const kt::windowRect before = rectOf(w);
    // The rectangle is read right after the answer without polling, so the shell has to resize the
    // window before it settles the call.
    const int n = send(r.name, r.args);
      EXPECT_EQ(answer(n), "true,null");
      EXPECT_EQ(rectOf(w), r.want(before, dpi));
  }
  if (std::string m = kt::getenv("KT_SCREENSHOT_DIR"); !m.empty()) {
    // The return to the login mode leaves the window as the table left it, whether or not pictures
    // are taken.
    EXPECT_EQ(answer(send("kt_mode", "[\"main\"]")), "true,null");
    screenshot("web-window-main");
    EXPECT_EQ(answer(send("kt_mode", "[\"login\"]")), "true,null");
  }

  // Wrong arguments are refused and run nothing.
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"kt_call", "[\"1\",\"login\",\"{}\"]"}, {"kt_menu", "[1]"}, {"kt_mode", "[]"}, {"kt_close", "[1]"}}) {
    SCOPED_TRACE(name + " " + args);
    auto got = answer(send(name, args));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->starts_with("false,")) << *got;
  }
  // No kt_call has been accepted in this test so far, so a result event could only come from the
  // refused one, whose id is a string. Absence can only be watched for a while, here one second.
  EXPECT_FALSE(event("\"type\":\"result\"", 1s));
  EXPECT_TRUE(IsWindow(w));

  // Another origin, or a message that is no call, gets nothing and runs nothing.
  const auto before = scripts().size();
  // The message is kt_close on purpose: if one of these sources were accepted, the window would be
  // gone and the checks below would show it.
  for (const char* origin : {"https://evil.example/", "http://127.0.0.1:1/", "about:blank"})
    send("kt_close", "[]", origin);
  EXPECT_EQ(rt.post(kt::wide(pageURL).c_str(), L"{", 1), 1);
  EXPECT_EQ(rt.post(kt::wide(pageURL).c_str(), L"[1,2]", 0), 1);
  // Nothing is expected to happen, so there is no condition to poll and a fixed pause has to do.
  Sleep(500);
  EXPECT_EQ(scripts().size(), before);
  EXPECT_TRUE(IsWindow(w));
  EXPECT_FALSE(ended);

  // The view stays on the page server; new windows are never opened by the view.
  EXPECT_EQ(rt.navigate(L"https://evil.example/"), 0);
  // A change of fragment stays on the page server and is let through with 1, where the foreign
  // address got 0.
  EXPECT_EQ(rt.navigate(kt::wide(pageURL + "#main").c_str()), 1);
  // Both links are answered with 1, which keeps the view from opening a window. Only the https one
  // may show up in browserStarts.
  EXPECT_EQ(rt.newWindow(L"javascript:alert(1)"), 1);
  EXPECT_EQ(rt.newWindow(L"https://fanpage.example/korvi"), 1);
  {
    std::lock_guard lock(browserMu);
    EXPECT_EQ(browserStarts, std::vector<std::wstring>{L"rundll32 url.dll,FileProtocolHandler https://fanpage.example/korvi"});
  }

  // The drag hands the mouse to the system's move loop, which runs until the button is released;
  // results of commands still reach the page meanwhile.
  std::atomic<bool> moving{false}, deliveredWhileMoving{false};
  // Needs a thread of its own: the test's thread waits for the drag's answer, while the move loop
  // ends only when somebody releases the button.
  std::thread release([&] {
    const DWORD thread = GetWindowThreadProcessId(w, nullptr);
    const auto inMove = [&] {
      GUITHREADINFO gi{};
      gi.cbSize = sizeof gi;
      // The flag is set while the window's thread is inside the system's move or size loop.
      return GetGUIThreadInfo(thread, &gi) && (gi.flags & GUI_INMOVESIZE);
    };
    moving = eventually(inMove, 10s);
    if (moving) {
      // This send raises the unlocked seq from a second thread. That works because the loop has
      // begun, so the test's thread has already taken its number for kt_drag and sends nothing
      // more before the join.
      send("kt_call", "[77,\"accounts\",\"\"]");
      // Asks for the move loop again after the event has arrived; otherwise a result delivered
      // just after the loop ended would count.
      deliveredWhileMoving = event("\"id\":77,", 10s).has_value() && inMove();
    }
    // Posted even when the loop was never seen, so that the launcher cannot stay stuck in it.
    // Either message ends the loop.
    PostMessageW(w, WM_LBUTTONUP, 0, 0);
    PostMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0);
  });
  EXPECT_EQ(answer(send("kt_drag", "[]")), "true,null");
  release.join();
  EXPECT_TRUE(moving);
  EXPECT_TRUE(deliveredWhileMoving);
  EXPECT_EQ(answer(send("kt_minimize", "[]")), "true,null");
  EXPECT_TRUE(IsIconic(w));
  EXPECT_EQ(answer(send("kt_close", "[]")), "true,null");
  ASSERT_TRUE(join());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value()) << outcome->error().text();
  EXPECT_FALSE(IsWindow(w));
  EXPECT_TRUE(rt.recorded().back() == "close") << rt.recorded().back();
}

TEST_F(WebWindow, CommandsAnswerAtOnceAndReportTheirResultsAsTheyFinish) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_FALSE(ended);
  // A sign-in against the development server.
  EXPECT_EQ(answer(send("kt_call", "[1,\"login\",\"{\\\"User\\\":\\\" demo \\\",\\\"Password\\\":\\\"matkhau123\\\"}\"]")),
            "true,null");
  auto login = event("\"id\":1,");
  ASSERT_TRUE(login.has_value());
  EXPECT_TRUE(login->starts_with("window.onGo({\"data\":{")) << *login;
  // The name was sent as demo with a space on each side and comes back without them.
  EXPECT_NE(login->find("\"user\":\"demo\"}"), std::string::npos) << *login;
  EXPECT_TRUE(login->ends_with(",\"id\":1,\"type\":\"result\"});")) << *login;

  // A refused sign-in still settles as true,null. The refusal is told only by the event, with null
  // data and an error text.
  auto wrong = answer(send("kt_call", "[2,\"login\",\"{\\\"User\\\":\\\"demo\\\",\\\"Password\\\":\\\"sai\\\"}\"]"));
  EXPECT_EQ(wrong, "true,null");
  auto refused = event("\"id\":2,");
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->starts_with("window.onGo({\"data\":null,\"error\":\"")) << *refused;

  // A community link goes to the system's browser.
  EXPECT_EQ(answer(send("kt_call", "[5,\"link\",\"{\\\"Kind\\\":\\\"zalo\\\"}\"]")), "true,null");
  EXPECT_EQ(event("\"id\":5,"), "window.onGo({\"data\":null,\"id\":5,\"type\":\"result\"});");
  {
    std::lock_guard lock(browserMu);
    EXPECT_EQ(browserStarts,
              std::vector<std::wstring>{L"rundll32 url.dll,FileProtocolHandler https://www.example.com/korvina/zalo"});
  }

  // A slow command called first finishes last.
  devSwitch("delay%3A%2Fapi%2Flauncher%2Fconfig", "1500");
  // The configuration is held back for 1500 ms on the server, so accounts, called second, has time
  // to finish first.
  EXPECT_EQ(answer(send("kt_call", "[3,\"config\",\"\"]")), "true,null");
  EXPECT_EQ(answer(send("kt_call", "[4,\"accounts\",\"\"]")), "true,null");
  ASSERT_TRUE(event("\"id\":3,"));
  // The server keeps its switches between tests, so the delay is taken off again.
  devSwitch("delay%3A%2Fapi%2Flauncher%2Fconfig", "");
  const auto all = scripts();
  const auto pos = [&](const std::string& needle) {
    return std::find_if(all.begin(), all.end(), [&](const std::string& s) {
             return s.starts_with("window.onGo(") && s.find(needle) != std::string::npos;
           }) - all.begin();
  };
  // The record keeps the order in which scripts ran in the page, so a smaller index means an
  // earlier result.
  EXPECT_LT(pos("\"id\":4,"), pos("\"id\":3,"));
  EXPECT_NE(all[pos("\"id\":4,")].find("\"data\":[\"demo\"]"), std::string::npos) << all[pos("\"id\":4,")];
}

TEST_F(WebWindow, TheGameIsEmbeddedFollowsTheMenuAndEndsWithTheWindow) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_FALSE(ended);
  // The menu collapsed before any game only resizes the window; a game opens at the full-menu area.
  EXPECT_EQ(answer(send("kt_mode", "[\"main\"]")), "true,null");
  EXPECT_EQ(answer(send("kt_menu", "[true]")), "true,null");
  signIn();
  EXPECT_EQ(answer(send("kt_call", "[1,\"play\",\"\"]")), "true,null");
  auto played = event("\"id\":1,", 30s);
  ASSERT_TRUE(played.has_value());
  EXPECT_EQ(*played, "window.onGo({\"data\":null,\"id\":1,\"type\":\"result\"});");
  HWND game = nullptr;
  ASSERT_TRUE(eventually([&] { return (game = gameWindow()) != nullptr; }));
  // The left edge is at 200 although the menu was collapsed before the game started; the state
  // carried over from then must not move it.
  EXPECT_TRUE(eventually([&] { return childRect(hwnd, game) == kt::windowRect{200, 40, 1200, 640}; }))
      << childRect(hwnd, game).left;
  // Above the page: the runtime leaves its surface where it was made.
  EXPECT_TRUE(eventually([&] { return GetWindow(hwnd, GW_CHILD) == game; }, 5s));
  screenshot("web-window-game");

  EXPECT_EQ(answer(send("kt_menu", "[true]")), "true,null");
  // The game keeps its 1000 by 600 size and moves 160 to the left: 200 to 1200 becomes 40 to 1040.
  EXPECT_TRUE(eventually([&] { return childRect(hwnd, game) == kt::windowRect{40, 40, 1040, 640}; }));
  EXPECT_EQ(answer(send("kt_game_show", "[false]")), "true,null");
  // Hiding must be done when the call is answered, while showing is given time to follow and is
  // polled.
  EXPECT_FALSE(IsWindowVisible(game));
  EXPECT_EQ(answer(send("kt_game_show", "[true]")), "true,null");
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(game) != FALSE; }));

  // The game has the keyboard whenever the window is activated or the game is clicked; the page
  // has it while the game is hidden.
  const DWORD uiThread = GetWindowThreadProcessId(hwnd, nullptr), gameThread = GetWindowThreadProcessId(game, nullptr);
  // The focus is kept for each thread, and the game's window belongs to a thread of another
  // process, so a single GetFocus here could not tell.
  const auto focusOf = [&](DWORD thread) -> HWND {
    GUITHREADINFO gi{};
    gi.cbSize = sizeof gi;
    return GetGUIThreadInfo(thread, &gi) ? gi.hwndFocus : nullptr;
  };
  // Asks the game's thread first and then the launcher's, since either may be the one that reports
  // the game as focused.
  const auto focus = [&] { return focusOf(gameThread) == game ? game : focusOf(uiThread); };
  // Sent directly, so the handler runs without the system having to activate the window.
  SendMessageW(hwnd, WM_ACTIVATE, WA_ACTIVE, 0);
  EXPECT_TRUE(eventually([&] { return focus() == game; }, 5s)) << focus();
  EXPECT_EQ(answer(send("kt_game_show", "[false]")), "true,null");
  SendMessageW(hwnd, WM_ACTIVATE, WA_CLICKACTIVE, 0);
  EXPECT_TRUE(eventually([&] { return focusOf(uiThread) != nullptr && focusOf(uiThread) != game; }, 5s));
  EXPECT_EQ(answer(send("kt_game_show", "[true]")), "true,null");
  ASSERT_TRUE(eventually([&] { return IsWindowVisible(game) != FALSE; }));
  // This is what Windows sends a parent when a child window is clicked. The point 300,100 lies
  // inside the game's area of 40 to 1040 by 40 to 640.
  SendMessageW(hwnd, WM_PARENTNOTIFY, WM_LBUTTONDOWN, MAKELPARAM(300, 100));
  EXPECT_TRUE(eventually([&] { return focus() == game; }, 5s)) << focus();

  // Closing the window with the game running ends the projector before runWebLauncher returns.
  DWORD pid = 0;
  GetWindowThreadProcessId(game, &pid);
  // Opened while the game is alive, so its end can be waited for after the process is gone.
  // SYNCHRONIZE is all a wait needs.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(process, nullptr);
  // A wait of zero only asks for the state: the projector must still be running before the close
  // is timed.
  EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // The projector goes first, at once; the window follows (Wine takes about two seconds to destroy
  // a top-level window under Xvfb, with or without a game).
  const auto closing = std::chrono::steady_clock::now();
  const auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closing);
  };
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_EQ(WaitForSingleObject(process, 5'000), static_cast<DWORD>(WAIT_OBJECT_0));
  const auto gameEnded = since();
  ASSERT_TRUE(join(5s));
  std::printf("closed with a game running: the projector ended after %lld ms, the window after %lld ms\n",
              static_cast<long long>(gameEnded.count()), static_cast<long long>(since().count()));
  // The wait above allows five seconds so that the real time is printed even when it breaks this
  // tighter bound.
  EXPECT_LT(gameEnded, 1s);
  CloseHandle(process);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
}

// A logout's stop of the game held across the window's close: the game goes first, and the stop
// that comes late finds none.
TEST_F(WebWindow, AStopOfTheGameHeldAcrossTheCloseFindsNoGame) {
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr), release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // -1 until the hook has run, then 0 for no game and 1 for a game, so a stop that never happened
  // cannot pass for one that found nothing.
  std::atomic<int> found{-1};
  // Has to be set before start, which builds the host and hands a copy to the launcher's thread.
  adjust = [&](webLauncherHost& h) {
    h.stoppingGame = [&] {
      SetEvent(entered);
      // Bounded, so that a test which fails before setting release does not hold the launcher for
      // ever.
      WaitForSingleObject(release, 30'000);
    };
    h.gameStopped = [&](bool f) { found = f ? 1 : 0; };
  };
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_FALSE(ended);
  signIn();
  EXPECT_EQ(answer(send("kt_call", "[1,\"play\",\"\"]")), "true,null");
  HWND game = nullptr;
  ASSERT_TRUE(eventually([&] { return (game = gameWindow()) != nullptr; }, 30s));
  DWORD pid = 0;
  GetWindowThreadProcessId(game, &pid);
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(process, nullptr);

  EXPECT_EQ(answer(send("kt_call", "[2,\"logout\",\"\"]")), "true,null");
  // Proves that the logout has reached its stop and is held there before the window is told to
  // close.
  ASSERT_EQ(WaitForSingleObject(entered, 10'000), WAIT_OBJECT_0);
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  // The game is gone while the stop still waits; the window waits for the command.
  EXPECT_EQ(WaitForSingleObject(process, 10'000), static_cast<DWORD>(WAIT_OBJECT_0));
  // The launcher must not return while the logout command is still held in the hook.
  EXPECT_FALSE(ended);
  SetEvent(release);
  ASSERT_TRUE(join());
  EXPECT_EQ(found.load(), 0);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value()) << outcome->error().text();
  CloseHandle(process);
  CloseHandle(entered);
  CloseHandle(release);
}

TEST_F(WebWindow, TheGamesEndIsALeftEvent) {
  const struct {
    const char* mode;
    const char* want;
  } rows[] = {
      {"hold=2", "window.onGo({\"type\":\"left\"});"},
      {"nowindow", "window.onGo({\"error\":\"Flash Player không mở được cửa sổ game\",\"type\":\"left\"});"},
  };
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_FALSE(ended);
  signIn();
  int id = 10;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    // Set in this process because the projector is started from it and inherits the environment;
    // the next row replaces it.
    kt::testing::scopedEnv mode("KT_PROJECTOR_MODE", r.mode);
    ++id;
    EXPECT_EQ(answer(send("kt_call", "[" + std::to_string(id) + ",\"play\",\"\"]")), "true,null");
    ASSERT_TRUE(event("\"id\":" + std::to_string(id) + ",", 30s));
    auto left = event("\"type\":\"left\"", 30s);
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(*left, r.want);
    // Left events carry no id, so the record is emptied; otherwise the second row would find the
    // first row's event.
    rt.reset("");
  }
}

TEST_F(WebWindow, TheBrowsersZoomReloadPrintAndFindKeysAreOff) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_FALSE(ended);
  const auto calls = rt.recorded();
  for (const char* line : {"settings zoomcontrol=0", "settings statusbar=0"})
    EXPECT_NE(std::find(calls.begin(), calls.end(), line), calls.end()) << line;
  // The launcher's own start is dropped from the record, so the scan at the end sees only what the
  // keys caused.
  rt.reset("");
  const struct {
    const char* name;
    unsigned key;
    bool ctrl, shift;
  } off[] = {
      {"F5", VK_F5, false, false},        {"Ctrl+R", 'R', true, false},    {"Ctrl+Shift+R", 'R', true, true},
      {"Ctrl+=", VK_OEM_PLUS, true, false}, {"Ctrl+-", VK_OEM_MINUS, true, false}, {"Ctrl+numpad +", VK_ADD, true, false},
      {"Ctrl+0", '0', true, false},       {"Ctrl+P", 'P', true, false},    {"Ctrl+F", 'F', true, false},
      {"F3", VK_F3, false, false},
  };
  for (const auto& k : off) {
    SCOPED_TRACE(k.name);
    // 1 means that the shell took the key from the browser; 0, as for the keys below, leaves it to
    // the page.
    EXPECT_EQ(rt.key(k.key, k.ctrl, k.shift, false), 1);
  }
  // The page keeps its own keys.
  EXPECT_EQ(rt.key('C', true, false, false), 0);
  EXPECT_EQ(rt.key('R', false, false, false), 0);
  EXPECT_EQ(rt.ctrlWheel(), 0);
  for (const auto& c : rt.recorded())
    EXPECT_FALSE(c == "reload" || c.starts_with("zoom") || c == "print" || c == "find") << c;
}

TEST_F(WebWindow, FramesOpenTheBrowserOnlyForAClickOnAWebLink) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_FALSE(ended);
  const struct {
    const wchar_t* uri;
    bool user;
    bool opened;
  } rows[] = {
      {L"https://shop.example/pay?card=1", true, true},
      {L"https://shop.example/popup", false, false},  // a script's own window.open
      {L"http://shop.example/help", true, true},
      {L"javascript:alert(1)", true, false},
      {L"file:///C:/Windows/System32/calc.exe", true, false},
  };
  // Grows with the rows and is compared whole each time, so a refused link must leave the list
  // exactly as it was.
  std::vector<std::wstring> want;
  for (const auto& r : rows) {
    SCOPED_TRACE(kt::narrow(r.uri));
    // The list is checked directly after this returns, so the shell must have called the starter
    // by then.
    EXPECT_EQ(rt.newWindowFrom(r.uri, r.user), 1);  // the view never opens one
    if (r.opened) want.push_back(std::wstring(L"rundll32 url.dll,FileProtocolHandler ") + r.uri);
    std::lock_guard lock(browserMu);
    EXPECT_EQ(browserStarts, want);
  }
}

TEST_F(WebWindow, ACrashedPageIsReloadedOnceAndThePlayerTold) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_FALSE(ended);
  signIn();
  rt.reset("");
  // The reset above means that reloads are counted from this failure on.
  EXPECT_EQ(rt.processFailed(1), 1);  // the renderer exited
  const auto reloads = [&] {
    const auto c = rt.recorded();
    return std::count(c.begin(), c.end(), std::string("reload"));
  };
  EXPECT_TRUE(eventually([&] { return reloads() == 1; }, 5s)) << testing::PrintToString(rt.recorded());
  // The reloaded page asks who it is; then it is told why it was reloaded.
  auto init = answer(send("kt_init", "[]"));
  ASSERT_TRUE(init.has_value());
  EXPECT_TRUE(init->starts_with("true,"));
  // Looked for after kt_init is answered, because a page that is still loading could not take the
  // message.
  auto told = event("\"type\":\"status\"", 5s);
  ASSERT_TRUE(told.has_value());
  EXPECT_NE(told->find("Trang launcher bị lỗi và đã được tải lại."), std::string::npos) << *told;
  // Still signed in, once only.
  const int n = send("kt_call", "[901,\"profile\",\"\"]");
  EXPECT_EQ(answer(n), "true,null");
  auto profile = event("\"id\":901,");
  ASSERT_TRUE(profile.has_value());
  // A result without an error shows that the sign-in is kept by the launcher and not by the page
  // that was lost.
  EXPECT_EQ(profile->find("\"error\""), std::string::npos) << *profile;
  EXPECT_EQ(reloads(), 1);
  EXPECT_FALSE(ended);
}

// The browser process died: nothing can be shown in the view any more.
TEST_F(WebWindow, ADeadBrowserBeforeSignInFallsBackToTheClassicWindow) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_FALSE(ended);
  // 0 stands for the browser process, 1 in the test above for the renderer. A renderer is answered
  // with a reload, the browser with the end of the window.
  EXPECT_EQ(rt.processFailed(0), 1);
  ASSERT_TRUE(join(10s));
  ASSERT_TRUE(outcome.has_value());
  // The first check asks whether the launcher returned, this one whether it returned an error.
  ASSERT_FALSE(outcome->has_value());
  EXPECT_TRUE(is(outcome->error(), errWebViewUnavailable)) << outcome->error().text();
  EXPECT_EQ(rt.recorded().back(), "close");
}

// The sign-in is the only step added to the test above. It turns the same failure into an error of
// its own, for which the caller does not open the classic window.
TEST_F(WebWindow, ADeadBrowserAfterSignInSaysToOpenTheLauncherAgain) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_FALSE(ended);
  signIn();
  EXPECT_EQ(rt.processFailed(0), 1);
  ASSERT_TRUE(join(10s));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_FALSE(is(outcome->error(), errWebViewUnavailable));
  EXPECT_EQ(outcome->error().text(), "Trình duyệt nhúng đã dừng. Hãy mở lại launcher.");
}

TEST_F(WebWindow, ClosingWithWorkInFlightClosesTheViewWhileItsWindowIsThere) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_FALSE(ended);
  devSwitch("delay%3A%2Fapi%2Flauncher%2Fconfig", "1500");
  EXPECT_EQ(answer(send("kt_call", "[3,\"config\",\"\"]")), "true,null");
  // The close and more of the page's messages, while the command still runs.
  const HWND w = hwnd;
  // Posts without send, because send insists on being answered with 1 and a message here may
  // arrive after the view has closed. The numbers from 1000 keep clear of the calls above.
  std::thread more([&] {
    for (int i = 0; i < 20; ++i) {
      ++seq;
      const std::string msg = "{\"seq\":" + std::to_string(1000 + i) + ",\"name\":\"kt_init\",\"args\":[]}";
      rt.post(kt::wide(pageURL).c_str(), kt::wide(msg).c_str(), 1);
    }
  });
  PostMessageW(w, WM_CLOSE, 0, 0);
  more.join();
  ASSERT_TRUE(join());
  // Taken off only after the launcher has ended, so the command really was in flight during the
  // close.
  devSwitch("delay%3A%2Fapi%2Flauncher%2Fconfig", "");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value()) << outcome->error().text();
  EXPECT_FALSE(IsWindow(w));
  const auto calls = rt.recorded();
  // Scripts before this line are allowed, since the window may still have been answering; after it
  // not one may run.
  const auto closed = std::find(calls.begin(), calls.end(), "close");
  ASSERT_NE(closed, calls.end());
  // Nothing reached the view after it was closed.
  for (auto it = closed + 1; it != calls.end(); ++it) EXPECT_FALSE(it->starts_with("execute ")) << *it;
}

// The windowed launcher as players start it: the web window when the runtime can make the view,
// else the classic window.
TEST(WindowedLauncher, PrefersTheWebWindowAndFallsBackToTheClassicOne) {
  // An empty KORVI_LAUNCHER_CLASSIC counts as not asked for, which is why that row expects the web
  // window.
  const struct {
    const char* name;
    bool runtime;
    std::vector<std::wstring> env;
    const wchar_t* windowClass;
  } rows[] = {
      {"runtime beside the launcher", true, {}, L"KorviTalWebLauncherWindow"},
      {"classic asked for", true, {L"KORVI_LAUNCHER_CLASSIC=1"}, L"KorviTalLauncherWindow"},
      {"classic switch empty", true, {L"KORVI_LAUNCHER_CLASSIC="}, L"KorviTalWebLauncherWindow"},
      {"no runtime", false, {}, L"KorviTalLauncherWindow"},
      {"environment creation fails", true, {L"KT_WEBVIEW_FAIL=environment"}, L"KorviTalLauncherWindow"},
      {"controller creation fails", true, {L"KT_WEBVIEW_FAIL=controller-handler"}, L"KorviTalLauncherWindow"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    kt::testing::tempDir dir;
    const fs::path app = dir.path() / L"app";
    fs::create_directories(app);
    fs::copy_file(fs::path(KT_WINDOWED_LAUNCHER), app / L"KorviTal.exe");
    fs::copy_file(fs::path(KT_STANDIN_PROJECTOR), app / L"FlashPlayer.exe");
    if (r.runtime) fs::copy_file(runtimeDll, app / L"WebView2Loader.dll");
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the launcher starts.
    std::ofstream(app / L"launcher.json") << "{\"server\":\"" << devOrigin() << "\",\"allow_http\":true}";
    const fs::path log = dir.path() / L"runtime.log";
    std::vector<std::wstring> env = r.env;
    // The runtime lives in another process here and cannot be attached to, so its record is read
    // from a file.
    env.push_back(L"KT_WEBVIEW_LOG=" + log.wstring());
    env.push_back(L"LOCALAPPDATA=" + (dir.path() / L"local").wstring());
    auto launcher = standin::testkit::child::start((app / L"KorviTal.exe").wstring(), {}, env);
    ASSERT_TRUE(launcher.started()) << launcher.startError();
    HWND window = nullptr;
    // A window of that class may belong to another launcher still closing, so the process id has
    // to match as well.
    ASSERT_TRUE(eventually([&] {
      window = FindWindowW(r.windowClass, nullptr);
      DWORD pid = 0;
      if (window) GetWindowThreadProcessId(window, &pid);
      return window && pid == launcher.pid();
    })) << "no window of class " << kt::narrow(r.windowClass);
    std::string recorded;
    // Reads the whole log anew at each try and leaves the text in recorded for the messages. The
    // line break before navigate ties the match to the start of a line.
    const auto read = [&] {
      std::ifstream in{log};
      recorded.assign(std::istreambuf_iterator<char>(in), {});
      return recorded.find("\nnavigate http://127.0.0.1:") != std::string::npos;
    };
    if (std::wstring(r.windowClass) == L"KorviTalWebLauncherWindow")
      EXPECT_TRUE(eventually(read)) << recorded;
    else
      EXPECT_FALSE(read()) << recorded;
    // An empty log means that the runtime was not even loaded, although it lay beside the
    // launcher.
    if (std::string(r.name) == "classic asked for") {
      EXPECT_EQ(recorded, "");
    }
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(launcher.wait(30'000), std::optional<DWORD>(0));
  }
}

// A runtime that answers late or never, under the launcher as players start it: a close during
// start-up ends the launcher (status 0, no classic window); a step that never answers gives the
// classic window within its bound.
TEST(WindowedLauncher, ARuntimeThatAnswersLateOrNeverEndsWellEitherWay) {
  const struct {
    const char* name;
    const wchar_t* switches;
    bool closeDuringStart;
    // Counted from the moment the web window is first seen, not from the start of the process.
    std::chrono::seconds classicWithin;  // 0: no classic window
  } rows[] = {
      {"closed while the environment comes late", L"environment=late:3000", true, 0s},
      {"closed while the controller never comes", L"controller=never", true, 0s},
      {"the environment never answers", L"environment=never", false, 30s},
      {"the script never answers", L"script=never", false, 15s},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    kt::testing::tempDir dir;
    const fs::path app = dir.path() / L"app";
    fs::create_directories(app);
    fs::copy_file(fs::path(KT_WINDOWED_LAUNCHER), app / L"KorviTal.exe");
    fs::copy_file(fs::path(KT_STANDIN_PROJECTOR), app / L"FlashPlayer.exe");
    fs::copy_file(runtimeDll, app / L"WebView2Loader.dll");
    std::ofstream(app / L"launcher.json") << "{\"server\":\"" << devOrigin() << "\",\"allow_http\":true}";
    const fs::path log = dir.path() / L"runtime.log";
    auto launcher = standin::testkit::child::start(
        (app / L"KorviTal.exe").wstring(), {},
        {std::wstring(L"KT_WEBVIEW_FAIL=") + r.switches, L"KT_WEBVIEW_LOG=" + log.wstring(),
         L"LOCALAPPDATA=" + (dir.path() / L"local").wstring()});
    ASSERT_TRUE(launcher.started()) << launcher.startError();
    // Walks through all top-level windows of the class until one belongs to this launcher, since
    // the first found may be another process's.
    const auto windowOf = [&](const wchar_t* cls) -> HWND {
      HWND w = nullptr;
      while ((w = FindWindowExW(nullptr, w, cls, nullptr))) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid == launcher.pid()) return w;
      }
      return nullptr;
    };
    const auto recorded = [&] {
      std::ifstream in{log};
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    HWND web = nullptr;
    ASSERT_TRUE(eventually([&] { return (web = windowOf(L"KorviTalWebLauncherWindow")) != nullptr; }));
    if (r.closeDuringStart) {
      // Closing only after the environment was asked for puts the close inside the start-up; an
      // earlier one would not meet the late answer.
      ASSERT_TRUE(eventually([&] { return recorded().find("environment loader") != std::string::npos; }));
      PostMessageW(web, WM_CLOSE, 0, 0);
      std::optional<DWORD> status;
      bool classic = false;
      // Once seen, the classic window stays noted, so one that opens briefly and closes again
      // still fails the test. The loop also ends as soon as the launcher exits.
      eventually([&] {
        classic = classic || windowOf(L"KorviTalLauncherWindow") != nullptr;
        return (status = launcher.wait(0)).has_value() || classic;
      }, 15s);
      EXPECT_FALSE(classic) << "the classic window opened after the player closed the launcher";
      // Gives a launcher that is still running another 15 seconds, so that a slow end and a hang
      // are told apart.
      if (!status) status = launcher.wait(15'000);
      EXPECT_EQ(status, std::optional<DWORD>(0)) << recorded();
    } else {
      const auto began = std::chrono::steady_clock::now();
      HWND classic = nullptr;
      ASSERT_TRUE(eventually([&] { return (classic = windowOf(L"KorviTalLauncherWindow")) != nullptr; },
                             r.classicWithin))
          << recorded();
      std::printf("%s: the classic window after %lld ms\n", r.name,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - began)
                                             .count()));
      // The half-made view is gone with its window.
      EXPECT_EQ(windowOf(L"KorviTalWebLauncherWindow"), nullptr);
      // Closing the classic window must end the whole process with 0, so nothing of the abandoned
      // view may keep it alive.
      PostMessageW(classic, WM_CLOSE, 0, 0);
      EXPECT_EQ(launcher.wait(30'000), std::optional<DWORD>(0));
    }
    const std::string lines = recorded();
    EXPECT_EQ(lines.find("error: "), std::string::npos) << lines;
    // A start that never came as far as a visible view owes no close; one that did must have
    // closed it, even when the launcher gave up on it.
    if (lines.find("\nvisible 1") != std::string::npos) {
      EXPECT_NE(lines.find("\nclose\n"), std::string::npos) << lines;
    }
  }
}

TEST(OpenExternalURL, StartsTheSystemsHandlerForWebLinksOnly) {
  std::vector<std::pair<std::wstring, std::wstring>> started;
  // Takes the place of the real process start and keeps both arguments, because the program's path
  // and the command line are checked separately.
  const detachedStart record = [&](const std::wstring& program, const std::wstring& line) -> kt::result<> {
    started.emplace_back(program, line);
    return {};
  };
  EXPECT_TRUE(openExternalURL("https://zalo.example/g/korvi?x=1", record).has_value());
  ASSERT_EQ(started.size(), 1u);
  // The program is given with its folder, so it is not looked up along the search path; the
  // command line starts with the bare name.
  EXPECT_TRUE(started[0].first.ends_with(L"\\rundll32.exe")) << kt::narrow(started[0].first);
  EXPECT_EQ(started[0].second, L"rundll32 url.dll,FileProtocolHandler https://zalo.example/g/korvi?x=1");
  // Another scheme, a script, a local path and an empty text all get the same error.
  for (const char* bad : {"ftp://files.example/", "javascript:alert(1)", "C:\\Windows\\notepad.exe", ""}) {
    SCOPED_TRACE(bad);
    auto r = openExternalURL(bad, record);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "liên kết không hợp lệ");
  }
  // Still the one start from the valid link: the refused ones did not reach the starter.
  EXPECT_EQ(started.size(), 1u);
}

}  // namespace
}  // namespace launcher
