// The windowed launcher end to end under Wine with the test web view runtime in its browser mode:
// the real page in a real browser, worked through its own controls with the protocol's input
// events, as a player would. Started by e2e/web_launcher.sh, which gives:
//   KT_CDP_PORT       the browser's debugging port (the browser is started once for all cases)
//   KT_LAUNCHER_DIR   the folder of KorviTal.exe, the runtime as its loader library, the projector
//   KT_WORK           a folder for the run's record, the projector's report and the screenshots
// The cases run in order over one launcher: each goes on from where the one before left it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/string.hpp>

#include "lib/json.hpp"
#include "testpeers/webview/cdp.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string winPath(const fs::path& p) {
  std::string s = "Z:" + p.string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

template <class F>
bool eventually(F ok, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The launcher under Wine: KorviTal.exe started by `wine` in its folder.
class launcherProcess {
 public:
  launcherProcess() = default;
  launcherProcess(const launcherProcess&) = delete;
  launcherProcess& operator=(const launcherProcess&) = delete;
  ~launcherProcess() { kill(); }  // a case that stopped half-way leaves nothing running
  void start(const fs::path& dir, const std::vector<std::string>& vars) {
    pid_ = fork();
    if (pid_ == 0) {
      for (const auto& v : vars) putenv(strdup(v.c_str()));
      if (chdir(dir.c_str()) != 0) _exit(126);
      execlp("wine", "wine", "KorviTal.exe", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  [[nodiscard]] bool running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    return true;
  }
  // The exit status, once it has ended within limit.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    eventually([&] { return !running(); }, limit);
    return status_;
  }
  void kill() {
    if (running()) ::kill(pid_, SIGKILL);
    wait(5s);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The launcher's page as the test sees it: a session of its own on the same page of the browser.
class pageDriver {
 public:
  // The pages of the browser as they are now.
  static std::set<std::string> pagesNow(std::uint16_t port) {
    std::set<std::string> ids;
    auto c = cdp::connection::open(port, {});
    if (!c) return ids;
    if (auto t = (*c)->call("Target.getTargets"))
      for (const auto& v : t->at("targetInfos").as_array()) ids.insert(cdp::text(v.as_object(), "targetId"));
    (*c)->close();
    return ids;
  }

  // The page the launcher made: one of the page server that was not there before.
  kt::result<> attach(std::uint16_t port, const std::string& origin, const std::set<std::string>& before = {}) {
    auto c = cdp::connection::open(port, [this](const cdp::event& e) { onEvent(e); });
    if (!c) return kt::fail(c.error());
    c_ = *c;
    std::string target;
    // The launcher's page: the one of the page server, on loopback.
    eventually(
        [&] {
          auto t = c_->call("Target.getTargets");
          if (!t) return false;
          for (const auto& v : t->at("targetInfos").as_array()) {
            const auto& o = v.as_object();
            const std::string url = cdp::text(o, "url");
            if (cdp::text(o, "type") == "page" && url.rfind("http://127.0.0.1:", 0) == 0 && url.rfind(origin, 0) != 0 &&
                !before.contains(cdp::text(o, "targetId"))) {
              target = cdp::text(o, "targetId");
              pageURL_ = url;
              return true;
            }
          }
          return false;
        },
        60s);
    if (target.empty()) return kt::fail("không thấy trang của launcher trong trình duyệt");
    targetId_ = target;
    auto a = c_->call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
    if (!a) return kt::fail(a.error());
    session_ = cdp::text(*a, "sessionId");
    for (const char* m : {"Runtime.enable", "Page.enable"})
      if (auto r = c_->call(m, {}, session_); !r) return kt::fail(r.error());
    return {};
  }
  void close() {
    if (c_) c_->close();
  }

  [[nodiscard]] const std::string& pageURL() const { return pageURL_; }
  [[nodiscard]] const std::string& session() const { return session_; }
  [[nodiscard]] cdp::connection& conn() { return *c_; }

  // The value of an expression in the page (or in a frame's context), promises awaited.
  kt::result<boost::json::value> eval(const std::string& js, std::int64_t context = 0, bool gesture = false) {
    boost::json::object p{{"expression", js}, {"returnByValue", true}, {"awaitPromise", true}};
    if (context) p["contextId"] = context;
    if (gesture) p["userGesture"] = true;
    auto r = c_->call("Runtime.evaluate", std::move(p), session_);
    if (!r) return kt::fail(r.error());
    if (r->contains("exceptionDetails")) return kt::fail("lỗi của trang: " + kt::json::encode(r->at("exceptionDetails")));
    const auto& res = r->at("result").as_object();
    return res.contains("value") ? res.at("value") : boost::json::value(nullptr);
  }
  std::string evalText(const std::string& js, std::int64_t context = 0) {
    auto v = eval(js, context);
    if (!v) return "(" + v.error().text() + ")";
    return v->is_string() ? std::string(v->get_string()) : kt::json::encode(*v);
  }
  bool until(const std::string& js, std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return evalText("!!(" + js + ")") == "true"; }, limit);
  }

  // A click in the middle of the element, as the mouse does it.
  kt::result<> click(const std::string& selector) {
    auto box = eval("(function(){var e=document.querySelector(" + quote(selector) +
                    ");if(!e)return null;e.scrollIntoView({block:'nearest'});var r=e.getBoundingClientRect();"
                    "return [r.left+r.width/2,r.top+r.height/2];})()");
    if (!box) return kt::fail(box.error());
    if (!box->is_array()) return kt::fail("không có " + selector);
    const double x = box->as_array()[0].to_number<double>(), y = box->as_array()[1].to_number<double>();
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
      boost::json::object p{{"type", type}, {"x", x}, {"y", y}};
      if (std::string(type) != "mouseMoved") {
        p["button"] = "left";
        p["clickCount"] = 1;
      }
      if (auto r = c_->call("Input.dispatchMouseEvent", std::move(p), session_); !r) return kt::fail(r.error());
    }
    return {};
  }

  // Keys typed one by one into whatever has the focus.
  kt::result<> type(const std::string& text) {
    for (char ch : text) {
      const std::string s(1, ch);
      for (const char* t : {"keyDown", "keyUp"}) {
        boost::json::object p{{"type", t}, {"key", s}};
        if (std::string(t) == "keyDown") p["text"] = s;
        if (auto r = c_->call("Input.dispatchKeyEvent", std::move(p), session_); !r) return kt::fail(r.error());
      }
    }
    return {};
  }
  kt::result<> selectAll() {
    for (const char* t : {"keyDown", "keyUp"}) {
      boost::json::object p{{"type", t}, {"key", "a"}, {"code", "KeyA"}, {"modifiers", 2}, {"windowsVirtualKeyCode", 65}};
      if (std::string(t) == "keyDown") p["commands"] = boost::json::array{"selectAll"};
      if (auto r = c_->call("Input.dispatchKeyEvent", std::move(p), session_); !r) return kt::fail(r.error());
    }
    return {};
  }

  // The page's own picture.
  kt::result<> capture(const fs::path& to) {
    auto shot = c_->call("Page.captureScreenshot", {{"format", "png"}}, session_);
    if (!shot) return kt::fail(shot.error());
    const auto bytes = cdp::fromBase64(cdp::text(*shot, "data"));
    std::ofstream(to, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return {};
  }

  // The default context of the child frame whose address starts with prefix, or 0.
  std::int64_t frameContext(const std::string& prefix) {
    auto tree = c_->call("Page.getFrameTree", {}, session_);
    if (!tree) return 0;
    std::string frame;
    const auto& root = tree->at("frameTree").as_object();
    if (const auto* kids = root.if_contains("childFrames"))
      for (const auto& k : kids->as_array()) {
        const auto& f = k.as_object().at("frame").as_object();
        if (cdp::text(f, "url").rfind(prefix, 0) == 0) frame = cdp::text(f, "id");
      }
    std::lock_guard lock(mu_);
    for (const auto& [ctx, fr] : contexts_)
      if (fr == frame) return ctx;
    return 0;
  }

  static std::string quote(const std::string& s) { return kt::json::encode(boost::json::value(boost::json::string(s))); }

 private:
  void onEvent(const cdp::event& e) {
    if (e.session != session_) return;
    std::lock_guard lock(mu_);
    if (e.method == "Runtime.executionContextCreated") {
      const auto& c = e.params.at("context").as_object();
      const auto* aux = c.if_contains("auxData");
      if (aux && aux->as_object().contains("isDefault") && aux->as_object().at("isDefault").as_bool())
        contexts_[c.at("id").to_number<std::int64_t>()] = cdp::text(aux->as_object(), "frameId");
    } else if (e.method == "Runtime.executionContextDestroyed") {
      contexts_.erase(e.params.at("executionContextId").to_number<std::int64_t>());
    } else if (e.method == "Runtime.executionContextsCleared") {
      contexts_.clear();
    }
  }

  std::shared_ptr<cdp::connection> c_;
  std::string session_, targetId_, pageURL_;
  std::mutex mu_;
  std::map<std::int64_t, std::string> contexts_;
};

// This run's Wine processes (of its own prefix: other runs may share the machine) whose command
// line holds text (the launcher's and the projector's carry their executable's name): their
// numbers, command lines and states.
std::vector<std::string> processesOf(const std::string& text) {
  const std::string prefix = std::string("WINEPREFIX=") + env("WINEPREFIX");
  std::vector<std::string> found;
  for (const auto& d : fs::directory_iterator("/proc")) {
    const std::string name = d.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(d.path() / "exe", ec).string().find("wine") == std::string::npos) continue;
    std::string environment = readFile(d.path() / "environ");
    if (environment.find(std::string_view(prefix.c_str(), prefix.size() + 1)) == std::string::npos) continue;
    std::string cmd = readFile(d.path() / "cmdline");
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.find(text) == std::string::npos) continue;
    std::string status = readFile(d.path() / "status"), state;
    for (const char* key : {"State:", "PPid:", "Threads:"})
      if (auto at = status.find(key); at != std::string::npos) state += status.substr(at, status.find('\n', at) - at) + " ";
    found.push_back(name + " " + cmd + " " + state);
  }
  return found;
}
int processesNamed(const std::string& text) { return static_cast<int>(processesOf(text).size()); }
std::string processList() {
  std::string all;
  for (const auto& p : processesOf(".exe")) all += p + "\n";
  return all;
}

class WebLauncherInBrowser : public ::testing::Test {
 protected:
  static inline launcherProcess launcher;
  static inline pageDriver page;
  static inline fs::path work, shots;
  static inline std::string devOrigin;
  static inline std::uint16_t port = 0;
  static inline bool attached = false;

  static void SetUpTestSuite() {
    work = env("KT_WORK");
    shots = work / "shots";
    fs::create_directories(shots);
    devOrigin = env("KT_DEV_ORIGIN");
    port = static_cast<std::uint16_t>(std::stoi(env("KT_CDP_PORT")));
    launcher.start(env("KT_LAUNCHER_DIR"),
                   {"KT_WEBVIEW_CDP_PORT=" + std::to_string(port), "KT_WEBVIEW_LOG=" + winPath(work / "runtime.log"),
                    "KT_PROJECTOR_REPORT=" + winPath(work / "projector.txt"), "KT_PROJECTOR_MODE=hold=10,wander"});
    auto a = page.attach(port, devOrigin);
    attached = a.has_value();
    if (!a)
      std::fprintf(stderr, "%s (the launcher %s)\n", a.error().text().c_str(),
                   launcher.running() ? "runs" : ("ended with " + std::to_string(launcher.wait(0ms).value_or(-1))).c_str());
  }
  static void TearDownTestSuite() {
    page.close();
    launcher.kill();
  }
  void SetUp() override { ASSERT_TRUE(attached) << "the launcher's page never showed in the browser"; }

  // The screen as Xvfb shows it (the launcher's window with the page painted in it, the game over
  // it) and the page's own picture.
  static void screenshot(const std::string& name) {
    std::this_thread::sleep_for(700ms);  // the last picture of the page reaches the window
    const std::string cmd = "import -window root '" + (shots / (name + "-screen.png")).string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_TRUE(page.capture(shots / (name + "-page.png")).has_value());
  }
  static std::string record() { return readFile(work / "runtime.log"); }
  static bool recorded(const std::string& line) { return record().find("\n" + line + "\n") != std::string::npos; }
};

TEST_F(WebLauncherInBrowser, SignsInWrongThenRightThroughThePagesControls) {
  // The launcher's script came before the page's own: its functions are there.
  ASSERT_TRUE(page.until("typeof window.kt_call === 'function' && document.getElementById('account').offsetParent"));
  EXPECT_TRUE(page.until("window.innerWidth === 780 && window.innerHeight === 329")) << page.evalText("[innerWidth, innerHeight]");

  ASSERT_TRUE(page.click("#account").has_value());
  ASSERT_TRUE(page.type("demo").has_value());
  ASSERT_TRUE(page.click("#password").has_value());
  ASSERT_TRUE(page.type("sai").has_value());
  ASSERT_TRUE(page.click("#go").has_value());
  EXPECT_TRUE(page.until("!document.getElementById('msg').hidden && document.getElementById('msg').textContent === "
                         "'máy chủ từ chối đăng nhập, hãy kiểm tra tài khoản và mật khẩu'"))
      << page.evalText("document.getElementById('msg').textContent");
  EXPECT_EQ(page.evalText("document.getElementById('account').value"), "demo");
  screenshot("login");

  ASSERT_TRUE(page.click("#password").has_value());
  ASSERT_TRUE(page.selectAll().has_value());
  ASSERT_TRUE(page.type("matkhau123").has_value());
  ASSERT_TRUE(page.click("#go").has_value());
  ASSERT_TRUE(page.until("document.getElementById('uname').textContent === 'demo'", 30s))
      << page.evalText("document.getElementById('msg').textContent");
  // The profile, and the window in its main size: the view follows it.
  EXPECT_TRUE(page.until("document.getElementById('cash').textContent.replace(/\\D/g, '') === '250000'"))
      << page.evalText("document.getElementById('cash').textContent");
  EXPECT_EQ(page.evalText("document.getElementById('vip').textContent"), "2");
  EXPECT_TRUE(page.until("window.innerWidth === 1200 && window.innerHeight === 640")) << page.evalText("[innerWidth, innerHeight]");
  screenshot("main");
}

TEST_F(WebLauncherInBrowser, AWebShopPaneComesThroughTheProxyAndItsFrameReachesNoBinding) {
  ASSERT_TRUE(page.click(".mi[data-pane=pay]").has_value());
  ASSERT_TRUE(page.until("/^http:\\/\\/127\\.0\\.0\\.1:\\d+\\//.test(document.getElementById('f-pay').src)"))
      << page.evalText("document.getElementById('f-pay').src");
  const std::string entry = page.evalText("document.getElementById('f-pay').src");
  const std::string proxy = entry.substr(0, entry.find('/', 7) + 1);
  EXPECT_NE(proxy, page.pageURL());
  std::int64_t frame = 0;
  ASSERT_TRUE(eventually([&] {
    frame = page.frameContext(proxy + "webshop/napthe.html");
    return frame != 0 && page.evalText("document.getElementById('user') && document.getElementById('user').textContent", frame) ==
                             "Tài khoản: demo";
  })) << page.evalText("document.body.innerText", frame);

  // The launcher's script runs in the frame too; what the frame posts arrives with the frame's own
  // address and runs nothing: the window stays open, the page still answers.
  ASSERT_EQ(page.evalText("typeof window.kt_close", frame), "function");
  ASSERT_TRUE(page.eval("window.kt_close(); window.chrome.webview.postMessage('{\"seq\":1,\"name\":\"kt_close\",\"args\":[]}'); 1", frame));
  EXPECT_TRUE(eventually([&] { return record().find("\nmessage " + proxy + "webshop/napthe.html") != std::string::npos; }))
      << record();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(launcher.running());
  EXPECT_EQ(page.evalText("window.kt_init().then(function (r) { return r.server; })"), devOrigin);
  EXPECT_NE(record().find("\nmessage " + page.pageURL()), std::string::npos) << "the page's own messages come from the page server";
}

TEST_F(WebLauncherInBrowser, NavigationsAwayAreCancelledAndNewWindowsHandled) {
  const std::string away = "http://127.0.0.2:9/elsewhere";
  ASSERT_TRUE(page.eval("location.href = " + pageDriver::quote(away) + "; 1").has_value());
  EXPECT_TRUE(eventually([&] { return recorded("navigation-cancelled " + away + " user=0"); })) << record();
  // A link the player clicks: the same, the user's this time.
  const std::string clicked = "http://127.0.0.2:9/clicked";
  ASSERT_TRUE(page.eval("var a = document.createElement('a'); a.id = 'kt-away'; a.href = " + pageDriver::quote(clicked) +
                        "; a.textContent = 'đi'; a.style = 'position:fixed;left:600px;top:300px;z-index:9';"
                        "document.body.appendChild(a); 1")
                  .has_value());
  ASSERT_TRUE(page.click("#kt-away").has_value());
  EXPECT_TRUE(eventually([&] { return recorded("navigation-cancelled " + clicked + " user=1"); })) << record();
  ASSERT_TRUE(page.eval("document.getElementById('kt-away').remove(); 1").has_value());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(page.evalText("location.href"), page.pageURL());
  EXPECT_EQ(page.evalText("document.getElementById('uname').textContent"), "demo");

  // window.open from a click: the launcher takes it (no external address here, so no browser of
  // the system starts) and the browser's new page goes again.
  ASSERT_TRUE(page.eval("window.open('about:blank#kt-new'); 1", 0, true).has_value());
  EXPECT_TRUE(eventually([&] { return recorded("new-window about:blank#kt-new user=1 handled=1"); })) << record();
  EXPECT_TRUE(eventually([&] {
    auto t = page.conn().call("Target.getTargets");
    if (!t) return false;
    for (const auto& v : t->at("targetInfos").as_array())
      if (cdp::text(v.as_object(), "url").find("kt-new") != std::string::npos) return false;
    return true;
  }));
}

TEST_F(WebLauncherInBrowser, PlaysWithTheGameEmbeddedAndItsConnectionBridged) {
  const fs::path report = work / "projector.txt";
  ASSERT_TRUE(page.click(".mi[data-pane=play]").has_value());
  ASSERT_TRUE(page.until("document.getElementById('play').offsetParent && !document.getElementById('play').disabled"));
  ASSERT_TRUE(page.click("#play").has_value());
  EXPECT_TRUE(page.until("document.getElementById('p-text').textContent === 'Game đang chạy.'", 30s))
      << page.evalText("document.getElementById('p-text').textContent + ' ' + document.getElementById('p-err').textContent");
  // The stand-in moves its window three times once it has a parent: the launcher's window took it.
  ASSERT_TRUE(eventually([&] { return readFile(report).find("\nwander=3") != std::string::npos; }, 30s)) << readFile(report);
  const std::string got = readFile(report);
  EXPECT_NE(got.find("exchange=ok"), std::string::npos) << got;
  EXPECT_NE(got.find("/bridge/"), std::string::npos) << "the game's configuration is the bridge's: " << got;
  EXPECT_EQ(processesNamed("FlashPlayer.exe"), 1);
  std::this_thread::sleep_for(500ms);  // the launcher puts it back in its place
  screenshot("play");

  // The projector ends by itself: the page shows it and lets the player in again.
  EXPECT_TRUE(page.until("document.getElementById('p-text').textContent.indexOf('Đã rời game') === 0 && "
                         "!document.getElementById('play').disabled",
                         30s))
      << page.evalText("document.getElementById('p-text').textContent");
  EXPECT_TRUE(eventually([] { return processesNamed("FlashPlayer.exe") == 0; }));
}

TEST_F(WebLauncherInBrowser, SignsOutAndClosesLeavingNothingBehind) {
  ASSERT_TRUE(page.click("#logout").has_value());
  ASSERT_TRUE(page.until("document.getElementById('go').offsetParent && window.innerWidth === 780"))
      << page.evalText("[innerWidth, innerHeight]");
  ASSERT_TRUE(page.click("#close").has_value());
  EXPECT_EQ(launcher.wait(30s), std::optional<int>(0));
  EXPECT_TRUE(recorded("close")) << record();
  // The launcher's page went with it; no launcher or projector process is left.
  EXPECT_TRUE(eventually([&] {
    auto t = page.conn().call("Target.getTargets");
    if (!t) return false;
    for (const auto& v : t->at("targetInfos").as_array())
      if (cdp::text(v.as_object(), "url") == page.pageURL()) return false;
    return true;
  }));
  EXPECT_TRUE(eventually([] { return processesNamed("KorviTal.exe") == 0 && processesNamed("FlashPlayer.exe") == 0; }))
      << processList();
}

}  // namespace

namespace {

// The X window of this run's launcher whose geometry xwininfo gives as size (WIDTHxHEIGHT).
bool launcherWindowOfSize(const std::string& size) {
  const std::string cmd = "xwininfo -root -tree 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  std::size_t at = 0;
  while ((at = out.find("(\"korvital.exe\"", at)) != std::string::npos) {
    const std::size_t end = out.find('\n', at);
    if (out.substr(at, end - at).find(") " + size + "+") != std::string::npos ||
        out.substr(at, end - at).find(")  " + size + "+") != std::string::npos)
      return true;
    at = end;
  }
  return false;
}

// No browser where the runtime is told to look: the view cannot be made, and the launcher opens
// its classic window instead of waiting for a page that never comes.
TEST(WebLauncherWithoutItsBrowser, FallsBackToTheClassicWindow) {
  const fs::path work = env("KT_WORK") + "/no-browser";
  fs::create_directories(work);
  launcherProcess launcher;
  launcher.start(env("KT_LAUNCHER_DIR"), {"KT_WEBVIEW_CDP_PORT=" + env("KT_CLOSED_PORT"),
                                          "KT_WEBVIEW_LOG=" + winPath(work / "runtime.log")});
  EXPECT_TRUE(eventually([&] { return readFile(work / "runtime.log").find("\ncontroller failed") != std::string::npos; }, 60s))
      << readFile(work / "runtime.log");
  EXPECT_TRUE(eventually([] { return launcherWindowOfSize("900x569"); }, 30s)) << "no classic window";
  EXPECT_TRUE(launcher.running());
  launcher.kill();
}

}  // namespace

namespace {

// The page's renderer crashes: the view reports it, once, and the launcher loads its page again.
TEST(WebLauncherWhenThePageCrashes, LoadsItAgain) {
  const fs::path work = env("KT_WORK") + "/page-crash";
  fs::create_directories(work);
  const auto port = static_cast<std::uint16_t>(std::stoi(env("KT_CDP_PORT")));
  const auto before = pageDriver::pagesNow(port);
  launcherProcess launcher;
  launcher.start(env("KT_LAUNCHER_DIR"),
                 {"KT_WEBVIEW_CDP_PORT=" + std::to_string(port), "KT_WEBVIEW_LOG=" + winPath(work / "runtime.log")});
  pageDriver page;
  ASSERT_TRUE(page.attach(port, env("KT_DEV_ORIGIN"), before).has_value());
  ASSERT_TRUE(page.until("typeof window.kt_call === 'function' && document.getElementById('account').offsetParent"));
  ASSERT_TRUE(page.eval("window.__ktBeforeCrash = 1; 1").has_value());
  (void)page.conn().call("Page.crash", {}, page.session(), 5s);
  const auto failures = [&] {
    const std::string r = readFile(work / "runtime.log");
    std::size_t n = 0;
    for (std::size_t at = 0; (at = r.find("\nprocess-failed 1\n", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return failures() == 1; })) << readFile(work / "runtime.log");
  // A new document of the page server, the launcher's functions in it again.
  EXPECT_TRUE(page.until("window.__ktBeforeCrash === undefined && typeof window.kt_call === 'function' && "
                         "document.getElementById('account').offsetParent",
                         30s))
      << readFile(work / "runtime.log");
  EXPECT_EQ(failures(), 1u);
  EXPECT_TRUE(launcher.running());
  ASSERT_TRUE(page.click("#close").has_value());
  EXPECT_EQ(launcher.wait(30s), std::optional<int>(0));
  page.close();
}

// The browser goes while the launcher shows its page (nobody signed in): the view reports its
// browser process gone, and the launcher opens its classic window. Last: the browser is gone after.
TEST(WebLauncherWhenTheBrowserGoes, FallsBackToTheClassicWindowBeforeSignIn) {
  const fs::path work = env("KT_WORK") + "/browser-gone";
  fs::create_directories(work);
  const auto port = static_cast<std::uint16_t>(std::stoi(env("KT_CDP_PORT")));
  const auto before = pageDriver::pagesNow(port);
  launcherProcess launcher;
  launcher.start(env("KT_LAUNCHER_DIR"),
                 {"KT_WEBVIEW_CDP_PORT=" + std::to_string(port), "KT_WEBVIEW_LOG=" + winPath(work / "runtime.log")});
  pageDriver page;
  ASSERT_TRUE(page.attach(port, env("KT_DEV_ORIGIN"), before).has_value());
  ASSERT_TRUE(page.until("typeof window.kt_call === 'function' && document.getElementById('account').offsetParent"));
  (void)page.conn().call("Browser.close", {}, {}, 5s);
  page.close();
  EXPECT_TRUE(eventually([&] { return readFile(work / "runtime.log").find("\nprocess-failed 0\n") != std::string::npos; }))
      << readFile(work / "runtime.log");
  EXPECT_TRUE(eventually([] { return launcherWindowOfSize("900x569"); }, 30s)) << "no classic window";
  EXPECT_TRUE(launcher.running());
  launcher.kill();
}

}  // namespace
