// The backend's commands against the development game server, with the window's hooks played by
// the test: a UI thread of its own running a queue, and recorders for events, games and links.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "cmd/launcher/web/backend.hpp"
#include "cmd/launcher/engine/cache.hpp"
#include "lib/httpclient.hpp"
#include "lib/url.hpp"
#include "testpeers/devserver/server.hpp"
#include "testsupport/sockets.hpp"
#include "testsupport/tempdir.hpp"
#include "testsupport/uithread.hpp"

namespace launcher {
namespace {

using devserver::demoPassword;
using devserver::demoUser;

using fakeUI = kt::testing::uiThread;

// The user's URL cache as a list.
class listCache final : public urlCache {
 public:
  explicit listCache(std::vector<std::string> u) : entries(std::move(u)) {}
  std::vector<std::string> urls() override { return entries; }
  // Removal is only recorded. entries stays as it was, so urls() returns the same list afterwards,
  // and a test checks removed to see which URLs were picked.
  bool remove(const std::string& url) override {
    removed.push_back(url);
    return true;
  }
  std::vector<std::string> entries, removed;
};

// Folds a result into one comparable string: the error's text alone, or "(ok) " and the value's
// JSON, so success without a value reads "(ok) null". An error hides the value, so tests that care
// about a value beside an error check r.value themselves.
std::string text(const callResult& r) { return r.err ? r.err->text() : "(ok) " + kt::json::encode(r.value); }

// The fixture is itself the shell handed to the backend, so commands run through call() come back
// into the overrides below, possibly on another thread. Each test has its own server, temporary
// directory and UI thread.
class BackendTest : public ::testing::Test, public launcherShell {
 protected:
  void SetUp() override {
    // The server must be running before the backend is built, because the backend's configuration
    // takes the server's origin.
    auto s = devserver::server::start({});
    ASSERT_TRUE(s) << s.error().text();
    srv = std::move(*s);
    b = newLauncherBackend(launcherConfig{srv->origin(), false, ""}, std::string(demoUser), *this);
    // Replaces the account store before any command runs, so the names a test remembers go to its
    // own temporary directory and no test sees another's list.
    b->accounts = newAccountStore(tmp.file("cache/accounts.json"));
  }

  // The window's part, played by the test.
  void dispatch(std::function<void()> f) override { ui.post(std::move(f)); }
  void emit(const boost::json::object& ev) override {
    // The lock covers the flag as well as the list. The flag is sticky: one call from a thread
    // other than the UI thread leaves it false for the rest of the test.
    std::lock_guard lock(mu);
    events.push_back(kt::json::encode(ev));
    emitOnUI = emitOnUI && std::this_thread::get_id() == ui.id();
  }
  kt::result<> openGame(const std::string& url) override {
    std::lock_guard lock(mu);
    // The URL is recorded before openError is looked at, so a refused opening still counts in
    // movies. FailedStartClearsPlaying relies on this for its total.
    movies.push_back(url);
    openOnUI = openOnUI && std::this_thread::get_id() == ui.id();
    if (openError) return kt::fail(*openError);
    return {};
  }
  kt::result<> openURL(const std::string& url) override {
    // Unlike openGame, a failure here returns before recording, so links holds just the URLs that
    // were opened.
    if (browserError) return kt::fail(*browserError);
    std::lock_guard lock(mu);
    links.push_back(url);
    return {};
  }
  // Runs without taking mu, because onStop may lock mu itself and a std::mutex cannot be locked
  // twice by one thread.
  void stopGame() override {
    ++stopped;
    if (onStop) onStop();
  }

  // Destroys the backend before the fixture's own destruction begins, while the overrides it may
  // call and the members they use still exist.
  void TearDown() override { b.reset(); }

  callResult call(std::string_view method, std::string_view args = "") { return b->Call(method, args); }
  // The assertion returns from this helper only, so the test goes on after a switch that was
  // refused, though it is marked as failed. Tests pass an empty value to end an earlier setting.
  void sw(std::string_view name, std::string_view value) { ASSERT_TRUE(srv->setSwitch(name, value)); }
  void signIn() {
    auto r = call("login", R"({"User":"demo","Password":"matkhau123"})");
    ASSERT_FALSE(r.err) << r.err->text();
  }
  // Ends the running game as the window does: Left on the UI thread.
  void leave(std::optional<kt::error> err = std::nullopt) {
    // Tests issue the next command straight after leave(), and the lambda holds err by reference,
    // so both count on run() returning only once Left has finished.
    ui.run([&] { b->Left(err); });
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the UI thread may
  // still be recording.
  std::vector<std::string> recordedMovies() {
    std::lock_guard lock(mu);
    return movies;
  }
  // Counts what reached the server. A count of zero is how the tests tell a refusal made by the
  // launcher from one made by the server.
  std::uint64_t requests(std::string_view path) { return srv->requestCount(path); }

  std::unique_ptr<devserver::server> srv;
  kt::testing::tempDir tmp;
  // Guards events, movies, links and the two thread flags, which are written by whichever thread
  // calls the shell.
  std::mutex mu;
  std::vector<std::string> events, movies, links;
  bool emitOnUI = true, openOnUI = true;
  // While set, these make openGame and openURL fail with the given error. Left empty, both
  // succeed.
  std::optional<kt::error> openError, browserError;
  // Atomic because stopGame counts without holding mu.
  std::atomic<int> stopped{0};
  std::function<void()> onStop;
  fakeUI ui;  // after what its queued functions use, before the backend that queues them
  std::unique_ptr<launcherBackend> b;
};

// "other" is stored first, so the later order demo, other shows that a successful sign-in puts its
// name at the front.
TEST_F(BackendTest, LoginTrimsTheNameAndRemembersIt) {
  (void)b->accounts.add("other");
  // The key is "user" here and "User" in other tests, and both work. The name carries two leading
  // spaces and a trailing tab, which must be gone from the reply, the store and the request.
  auto r = call("login", R"({"user":"  demo\t","Password":"matkhau123"})");
  ASSERT_FALSE(r.err) << r.err->text();
  const auto& o = r.value.as_object();
  EXPECT_EQ(o.at("user"), "demo");
  EXPECT_EQ(o.at("profile").as_object().at("Cash"), 250000);
  EXPECT_EQ(o.at("config").as_object().at("maintenance"), false);
  // Exactly user, profile and config, so nothing else from the sign-in leaks into the reply.
  EXPECT_EQ(o.size(), 3u);

  EXPECT_EQ(b->accounts.list(), (std::vector<std::string>{"demo", "other"}));
  EXPECT_EQ(kt::json::encode(call("accounts").value), R"(["demo","other"])");
  EXPECT_EQ(kt::json::encode(call("info").value),
            R"({"accounts":["demo","other"],"server":")" + srv->origin() + R"(","user":"demo"})");
  // Without this flag the loop would pass even if no sign-in request had been sent.
  bool sawCheck = false;
  for (const auto& req : srv->requests())
    if (req.path == "/checkuser.ashx") {
      sawCheck = true;
      EXPECT_NE(req.body.find("username=demo"), std::string::npos) << req.body;
      // A tab is %09 in a form body. The check above would still accept "username=demo%09", so
      // this one is needed to prove that the end was trimmed too.
      EXPECT_EQ(req.body.find("%09"), std::string::npos) << req.body;
    }
  EXPECT_TRUE(sawCheck);

  // forget matches the name without regard to case.
  EXPECT_EQ(text(call("forget", R"({"user":"DEMO"})")), R"((ok) ["other"])");
}

// Profile and config are extras to the sign-in. When their fetches fail the login still succeeds,
// and their keys are missing rather than null.
TEST_F(BackendTest, LoginLeavesOutTheFetchesThatFail) {
  sw("status:/api/webshop/account", "500");
  sw("status:/api/launcher/config", "503");
  auto r = call("login", R"({"User":"demo","Password":"matkhau123"})");
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_EQ(kt::json::encode(r.value), R"({"user":"demo"})");
}

TEST_F(BackendTest, LoginWithoutAccountOrPasswordSendsNothing) {
  // Four ways to lack a field: an empty password, a name of spaces only, an empty object and no
  // arguments at all. Each gets the same message.
  for (const char* args : {R"({"User":"demo","Password":""})", R"({"User":"  ","Password":"x"})", "{}", ""}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(text(call("login", args)), "Hãy nhập tài khoản và mật khẩu.");
  }
  EXPECT_EQ(requests("/checkuser.ashx"), 0u);
  // A wrong type is an error of decoding the arguments. Its wording is not fixed here, only that
  // it fails before anything is sent or remembered.
  EXPECT_TRUE(call("login", R"({"User":5})").err);
  EXPECT_EQ(requests("/checkuser.ashx"), 0u);
  EXPECT_TRUE(b->accounts.list().empty());
}

// A refused login must not drop the session that was there before, so profile still works after
// the wrong password.
TEST_F(BackendTest, FailedLoginKeepsTheSession) {
  signIn();
  EXPECT_EQ(text(call("login", R"({"User":"demo","Password":"sai"})")),
            "máy chủ từ chối đăng nhập, hãy kiểm tra tài khoản và mật khẩu");
  EXPECT_FALSE(call("profile").err);
}

TEST_F(BackendTest, SignedOutCommands) {
  for (const char* cmd : {"play", "profile", "tickets", "ticket", "ticketreply", "password"}) {
    SCOPED_TRACE(cmd);
    // The arguments are an empty object, yet ticket and password answer with the sign-in message,
    // so the session is checked before the fields.
    auto r = call(cmd, "{}");
    EXPECT_EQ(text(r), "hãy đăng nhập trước");
    EXPECT_TRUE(r.value.is_null());
  }
  EXPECT_EQ(requests("/api/webshop/account"), 0u);
}

TEST_F(BackendTest, CommandNamesAreExact) {
  // Wrong case, a trailing space and the empty name are all unknown commands. The message repeats
  // the name unchanged, trailing space included.
  for (const char* name : {"Login", "LOGOUT", "servers ", "", "kt_call", "ticketReply"}) {
    SCOPED_TRACE(name);
    auto r = call(name, "{}");
    EXPECT_EQ(text(r), std::string("yêu cầu không hỗ trợ: ") + name);
  }
}

// The playing state runs from play to Left: a second play in between is refused without reaching
// openGame, and Left clears the state whether or not it carries an error.
TEST_F(BackendTest, PlayOpensTheGameOnTheUIThread) {
  signIn();
  ASSERT_EQ(text(call("play")), "(ok) null");
  auto movies = recordedMovies();
  ASSERT_EQ(movies.size(), 1u);
  auto u = kt::parseURL(movies[0]);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/Resource/flash/Loading.swf");
  EXPECT_EQ(kt::firstQueryValue(u->rawQuery, "user"), "demo");
  EXPECT_TRUE(openOnUI);

  EXPECT_EQ(text(call("play")), "game đang chạy");
  EXPECT_EQ(recordedMovies().size(), 1u);

  leave();
  EXPECT_EQ(text(call("play")), "(ok) null");
  leave(kt::error("trò chơi đã thoát bất thường"));
  EXPECT_EQ(text(call("play")), "(ok) null");
  {
    // Exactly two events are expected, one for each leave(), so play itself emits none. A plain
    // exit has no error key.
    std::lock_guard lock(mu);
    EXPECT_EQ(events,
              (std::vector<std::string>{R"({"type":"left"})",
                                        R"({"error":"trò chơi đã thoát bất thường","type":"left"})"}));
    EXPECT_TRUE(emitOnUI);
  }
}

TEST_F(BackendTest, PlayDuringMaintenance) {
  signIn();
  const std::string fixed = "Máy chủ đang bảo trì, vui lòng quay lại sau.";
  // Only the JSON value true counts as maintenance; the string "true" and the number 1 do not. The
  // server's text is shown untrimmed if it is a string with something besides whitespace,
  // otherwise the fixed sentence is used.
  struct row {
    std::string config, want;  // want empty: the game opens
  } rows[] = {
      {R"({"maintenance":true})", fixed},
      {R"({"maintenance":true,"maintenanceText":" \t "})", fixed},
      {R"({"maintenance":true,"maintenanceText":7})", fixed},
      {R"({"maintenance":true,"maintenanceText":"  Bảo trì đến 10 giờ  "})", "  Bảo trì đến 10 giờ  "},
      {R"({"maintenance":"true","maintenanceText":"Bảo trì"})", ""},
      {R"({"maintenance":1})", ""},
      {R"({"maintenance":false,"maintenanceText":"Bảo trì"})", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.config);
    sw("config", r.config);
    // Earlier rows may have opened games, so each row compares against its own starting count.
    const std::size_t before = recordedMovies().size();
    auto res = call("play");
    if (r.want.empty()) {
      EXPECT_FALSE(res.err) << res.err->text();
      EXPECT_EQ(recordedMovies().size(), before + 1);
      // Ends the game this row opened. Otherwise the next play would be refused as already
      // running, whatever the configuration said.
      leave();
    } else {
      EXPECT_EQ(text(res), r.want);
      EXPECT_EQ(recordedMovies().size(), before);
    }
  }
  // A configuration that cannot be fetched does not stop the start.
  sw("config", "");
  sw("status:/api/launcher/config", "500");
  EXPECT_EQ(text(call("play")), "(ok) null");
}

// Each failure is followed by another play. If a failed start left the playing state set, that
// play would answer that the game is running.
TEST_F(BackendTest, FailedStartClearsPlaying) {
  signIn();
  openError = kt::error("không mở được cửa sổ game");
  EXPECT_EQ(text(call("play")), "không mở được cửa sổ game");
  openError.reset();
  sw("ticket", "other-host");
  EXPECT_EQ(text(call("play")), "máy chủ trả về vé vào game không hợp lệ");
  sw("ticket", "");
  EXPECT_EQ(text(call("play")), "(ok) null");
  // Two, not three: the refused opening was recorded, the invalid ticket never reached openGame,
  // and the last play opened normally.
  EXPECT_EQ(recordedMovies().size(), 2u);
}

TEST_F(BackendTest, CloseEndsAPlayWaitingForTheUIThread) {
  signIn();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ui.post([released] { released.wait(); });  // the UI thread is busy
  // Read after the blocking function was posted, so any higher count means that play has queued
  // its own.
  const int postedBefore = ui.posted();

  // Needs its own thread, since call() does not return until the UI thread has run the function or
  // the backend is closed.
  auto play = std::async(std::launch::async, [this] { return call("play"); });
  // Wait until play has queued its function behind the busy one.
  ASSERT_TRUE(kt::testing::eventually([&] { return ui.posted() > postedBefore; }));
  // Shows that play really is waiting, so the result below comes from Close and not from a play
  // that had already ended.
  EXPECT_EQ(play.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  // Close has to end the wait while the UI thread is still blocked; release comes only after the
  // result has been read.
  b->Close();
  auto r = play.get();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(is(*r.err, kt::errCanceled)) << r.err->text();
  // The text must equal the plain cancellation's, so no prefix was added on the way.
  EXPECT_EQ(r.err->text(), kt::errCanceled.text());
  release.set_value();
}

TEST_F(BackendTest, CaptchaFirst) {
  // Even an incomplete form is refused for the missing picture first.
  EXPECT_EQ(text(call("register", "{}")), "hãy tải mã CAPTCHA trước");
  auto f = call("forgot", R"({"Account":"demo"})");
  EXPECT_EQ(text(f), "hãy tải mã CAPTCHA trước");
  EXPECT_TRUE(f.value.is_null());
  // Both commands were refused before any request went out.
  EXPECT_EQ(requests("/auth/register.ashx") + requests("/api/launcher/forgot"), 0u);
}

TEST_F(BackendTest, RegisterThroughTheCaptcha) {
  // Fixes the code the server expects, since the test cannot read it from the picture.
  sw("captcha.code", "4711");
  auto c = call("captcha");
  ASSERT_FALSE(c.err) << c.err->text();
  EXPECT_TRUE(c.value.as_object().at("image").as_string().starts_with("data:image/png;base64,"));

  // Only the name, email and code vary between attempts; the rest of the form stays valid, so each
  // refusal has one cause.
  auto reg = [&](std::string user, std::string email, std::string code) {
    return text(call("register", kt::json::encode(registerArgs{user, email, "bimat1", "bimat1", code})));
  };
  // The email is checked before anything is sent, so this attempt does not reach the server, while
  // the wrong code in the next one does.
  EXPECT_EQ(reg("moi", "sai", "4711"), "hãy nhập email hợp lệ");
  EXPECT_EQ(requests("/auth/register.ashx"), 0u);
  EXPECT_EQ(reg("moi", "m@example.com", "1"), "mã CAPTCHA sai hoặc đã hết hạn");
  // The session stays for the next attempt.
  EXPECT_EQ(reg("  moi ", "m@example.com", "4711"), R"((ok) {"user":"moi"})");
  // Only the first four characters are compared, because the rest of the reply carries the profile
  // and configuration.
  EXPECT_EQ(text(call("login", R"({"User":"moi","Password":"bimat1"})")).substr(0, 4), "(ok)");
}

TEST_F(BackendTest, ForgotGivesAMessageBesideItsError) {
  sw("captcha.code", "2468");
  ASSERT_FALSE(call("captcha").err);
  auto bad = call("forgot", R"({"Account":"demo","Email":"demo@example.com","Code":"1111"})");
  EXPECT_EQ(text(bad), "Mã bảo mật không đúng hoặc đã hết hạn.");
  // With a CAPTCHA session present, a refusal still returns an object with an empty message.
  // Without one, as in CaptchaFirst, the value is null.
  EXPECT_EQ(kt::json::encode(bad.value), R"({"message":""})");

  // A failed picture keeps the earlier session and its code.
  sw("captcha", "not-png");
  EXPECT_EQ(text(call("captcha")), "ảnh CAPTCHA không hợp lệ");
  auto ok = call("forgot", R"({"Account":"demo","Email":"demo@example.com","Code":"2468"})");
  ASSERT_FALSE(ok.err) << ok.err->text();
  EXPECT_EQ(ok.value.as_object().at("message"),
            "Nếu tài khoản và email khớp, hướng dẫn đặt lại mật khẩu đã được gửi tới email.");
}

TEST_F(BackendTest, ServerList) {
  // Only items directly under the root count: of ID 3 inside a group and ID 4 beside it, just 4 is
  // listed. Missing attributes become 0 or an empty name. A non-numeric ID, an unclosed element
  // and a blank body all give the same error.
  struct row {
    std::string body, want;  // body empty: the server's own list
  } rows[] = {
      {"", R"((ok) [{"current":true,"id":1,"name":"Korvina 1","online":128,"state":1},)"
           R"({"current":true,"id":2,"name":"Korvina 2","online":0,"state":0}])"},
      {"<list/>", "(ok) []"},
      {"<list><Item/></list>", R"((ok) [{"current":true,"id":0,"name":"","online":0,"state":0}])"},
      {R"(<r><g><Item ID="3"/></g><Item ID="4" Name="Bốn"/></r>)",
       R"((ok) [{"current":true,"id":4,"name":"Bốn","online":0,"state":0}])"},
      {R"(<r><Item ID="một"/></r>)", "danh sách máy chủ không hợp lệ"},
      {"<r><Item ID=\"1\">", "danh sách máy chủ không hợp lệ"},
      {" ", "danh sách máy chủ không hợp lệ"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    sw("serverlist", r.body);
    EXPECT_EQ(text(call("servers")), r.want);
  }
  sw("status:/request/serverlist.ashx", "502");
  EXPECT_EQ(text(call("servers")), "máy chủ trả HTTP 502");
}

TEST_F(BackendTest, ServerListCarriesTheSessionWhenSignedIn) {
  // Has three outcomes: "(none)" if the list was never requested, an empty string if the last
  // request had no Cookie header, otherwise that header. Later requests overwrite earlier ones, so
  // the last one wins.
  auto cookieOfLastList = [&] {
    std::string cookie = "(none)";
    for (const auto& req : srv->requests())
      if (req.path == "/request/serverlist.ashx") {
        cookie.clear();
        for (const auto& [k, v] : req.headers)
          if (kt::equalFoldASCII(k, "Cookie")) cookie = v;
      }
    return cookie;
  };
  ASSERT_FALSE(call("servers").err);
  EXPECT_EQ(cookieOfLastList(), "");
  signIn();
  ASSERT_FALSE(call("servers").err);
  EXPECT_NE(cookieOfLastList().find(devserver::sessionCookie), std::string::npos);
}

TEST_F(BackendTest, Links) {
  const std::string none = "Chưa có liên kết cho mục này. Quản trị viên chưa cấu hình.";
  // The kind must match exactly, though its key may be in either case. Only http and https URLs
  // with a host are opened; other schemes, blanks and non-strings count as not configured. What is
  // opened is the normalized form: trimmed, scheme in lower case, a non-ASCII host in punycode and
  // the rest percent-encoded.
  struct row {
    std::string config, args, want, opened;
  } rows[] = {
      {R"({"zaloUrl":"  HTTPS://Zalo.Example.com/g/abc?x=1  "})", R"({"Kind":"zalo"})", "(ok) null",
       "https://Zalo.Example.com/g/abc?x=1"},
      {"{}", R"({"kind":"support"})", "(ok) null", "https://www.example.com/korvina/support"},
      {"{}", R"({"Kind":"ZALO"})", "liên kết không hợp lệ", ""},
      {"{}", R"({"Kind":"home"})", "liên kết không hợp lệ", ""},
      {"{}", "", "liên kết không hợp lệ", ""},
      {R"({"fanpageUrl":"ftp://example.com/page"})", R"({"Kind":"fanpage"})", none, ""},
      {R"({"groupUrl":"http:///nhom"})", R"({"Kind":"group"})", none, ""},
      {R"({"groupUrl":"www.example.com/nhom"})", R"({"Kind":"group"})", none, ""},
      {R"({"groupUrl":"   "})", R"({"Kind":"group"})", none, ""},
      {R"({"supportUrl":5})", R"({"Kind":"support"})", none, ""},
      {R"({"supportUrl":null})", R"({"Kind":"support"})", none, ""},
      {R"({"fanpageUrl":"https://nhóm.example/trang chủ?tên=Lê#đầu"})", R"({"Kind":"fanpage"})", "(ok) null",
       "https://xn--nhm-hna.example/trang%20ch%E1%BB%A7?t%C3%AAn=L%C3%AA#%C4%91%E1%BA%A7u"},
      {R"({"fanpageUrl":"mailto:hotro@example.com"})", R"({"Kind":"fanpage"})", none, ""},
      {R"({"fanpageUrl":"https://example.com%2Fevil/"})", R"({"Kind":"fanpage"})", none, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.config + " " + r.args);
    sw("config", r.config);
    {
      std::lock_guard lock(mu);
      // Cleared for each row, so a link opened by an earlier row cannot satisfy this one.
      links.clear();
    }
    EXPECT_EQ(text(call("link", r.args)), r.want);
    std::lock_guard lock(mu);
    EXPECT_EQ(links, r.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.opened});
  }
  // The configuration fetch's error, and the browser's, pass through.
  sw("status:/api/launcher/config", R"(500 {"error":"Cấu hình lỗi."})");
  EXPECT_EQ(text(call("link", R"({"Kind":"zalo"})")), "Cấu hình lỗi.");
  sw("status:/api/launcher/config", "");
  browserError = kt::error("không mở được trình duyệt");
  EXPECT_EQ(text(call("link", R"({"Kind":"zalo"})")), "không mở được trình duyệt");
}

// The status of a GET without following redirects, or the transport's error.
std::string fetch(const std::string& url) {
  kt::http::client c;
  kt::http::request req;
  req.url = url;
  auto r = c.send(kt::background(), req, 65536);
  // A closed proxy may refuse the connection, which gives an error text here. The callers only
  // need it to differ from "303".
  if (!r) return r.error().text();
  return std::to_string(r->status);
}

TEST_F(BackendTest, PagesThroughOneProxyPerSignIn) {
  EXPECT_EQ(text(call("page", R"({"Name":"vip"})")), "hãy đăng nhập trước");
  // The page name is checked before the session: signed out, an unknown page is called invalid
  // while a known one asks for a sign-in.
  EXPECT_EQ(text(call("page", R"({"Name":"shop"})")), "trang không hợp lệ");
  signIn();
  EXPECT_EQ(text(call("page", R"({"Name":"Vip"})")), "trang không hợp lệ");

  auto vip = call("page", R"({"name":"vip"})");
  auto home = call("page", R"({"Name":"home"})");
  ASSERT_FALSE(vip.err) << vip.err->text();
  ASSERT_FALSE(home.err) << home.err->text();
  const std::string vipURL(vip.value.as_object().at("url").as_string());
  const std::string homeURL(home.value.as_object().at("url").as_string());
  auto v = kt::parseURL(vipURL), h = kt::parseURL(homeURL);
  ASSERT_TRUE(v && h);
  // Both pages share the origin and the value of t, so they come from one proxy. Only p, the
  // percent-encoded path of the page, differs.
  EXPECT_EQ(v->origin(), h->origin());
  EXPECT_TRUE(v->origin().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(v->path, "/__enter");
  EXPECT_EQ(kt::firstQueryValue(v->rawQuery, "t"), kt::firstQueryValue(h->rawQuery, "t"));
  EXPECT_EQ(kt::firstQueryValue(v->rawQuery, "t")->size(), 48u);
  EXPECT_NE(v->rawQuery.find("p=%2Fwebshop%2Fvip.html"), std::string::npos) << vipURL;
  EXPECT_NE(h->rawQuery.find("p=%2F"), std::string::npos) << homeURL;
  EXPECT_EQ(fetch(vipURL), "303");

  // A new sign-in closes the proxy: the old URL stops working and a new proxy answers.
  signIn();
  EXPECT_NE(fetch(vipURL), "303");
  auto again = call("page", R"({"Name":"vip"})");
  ASSERT_FALSE(again.err) << again.err->text();
  const std::string againURL(again.value.as_object().at("url").as_string());
  // The new proxy has its own t value, so an address from the earlier sign-in cannot match it.
  EXPECT_NE(kt::firstQueryValue(kt::parseURL(againURL)->rawQuery, "t"),
            kt::firstQueryValue(v->rawQuery, "t"));
  EXPECT_EQ(fetch(againURL), "303");

  ASSERT_FALSE(call("logout").err);
  EXPECT_NE(fetch(againURL), "303");
  EXPECT_EQ(text(call("page", R"({"Name":"vip"})")), "hãy đăng nhập trước");
}

// Eight calls race to be the first that needs the proxy. The URL includes the proxy's port and t
// value, so eight equal URLs mean that one proxy served them all.
TEST_F(BackendTest, ConcurrentPagesShareOneProxy) {
  signIn();
  std::vector<std::future<callResult>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [this] { return call("page", R"({"Name":"pay"})"); }));
  std::string first;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_FALSE(r.err) << r.err->text();
    const std::string url(r.value.as_object().at("url").as_string());
    if (first.empty()) first = url;
    EXPECT_EQ(url, first);
  }
}

TEST_F(BackendTest, ProxyFailureIsWrapped) {
  signIn();
  // Replaces the starting of the proxy, so the failure does not depend on the machine's ports.
  b->startProxy = [](launcherBackend::clientPtr) -> kt::result<launcherBackend::proxyPtr> {
    return kt::fail("không mở được cổng");
  };
  auto r = call("page", R"({"Name":"home"})");
  EXPECT_EQ(text(r), "mở cổng trang web nội bộ: không mở được cổng");
  // The added prefix is only in the outer text; the original error stays reachable as the cause.
  ASSERT_TRUE(r.err->cause());
  EXPECT_EQ(r.err->cause()->text(), "không mở được cổng");
}

TEST_F(BackendTest, AccountAndTickets) {
  signIn();
  auto p = call("profile");
  ASSERT_FALSE(p.err) << p.err->text();
  EXPECT_EQ(kt::json::encode(p.value),
            R"({"Cash":250000,"Characters":[{"Name":"KiemKhach"}],"EmailMasked":"d***@example.com",)"
            R"("PhoneMasked":"09******68","VIP":2})");
  EXPECT_EQ(text(call("tickets")), R"((ok) {"hasCharacter":true,"tickets":[]})");

  // The lower-case title key is accepted, and the unknown key x is dropped without an error.
  EXPECT_EQ(text(call("ticket", R"({"title":" Mất đồ ","Content":"Tôi bị mất <kiếm>","x":1})")), "(ok) null");
  EXPECT_EQ(text(call("ticket", R"({"Title":"  ","Content":"x"})")), "Hãy nhập tiêu đề.");
  auto list = call("tickets");
  ASSERT_FALSE(list.err) << list.err->text();
  // t refers into list's value, so list must outlive it.
  const auto& t = list.value.as_object().at("tickets").as_array().at(0).as_object();
  const auto id = t.at("id").as_int64();
  // The title comes back trimmed although the recorded body below still has its spaces, so the
  // trimming is done by the server.
  EXPECT_EQ(t.at("title"), "Mất đồ");
  EXPECT_EQ(t.at("content"), "Tôi bị mất <kiếm>");
  EXPECT_EQ(t.at("status"), 2);
  EXPECT_EQ(t.at("replies").as_array().size(), 1u);

  EXPECT_EQ(text(call("ticketreply", kt::format(R"({"ID":%d,"Content":"cảm ơn"})", id))), "(ok) null");
  EXPECT_EQ(text(call("ticketreply", R"({"ID":999,"Content":"cảm ơn"})")), "Không tìm thấy yêu cầu hỗ trợ.");
  EXPECT_TRUE(call("ticketreply", R"({"ID":"1","Content":"x"})").err);
  auto after = call("tickets");
  const auto& replies =
      after.value.as_object().at("tickets").as_array().at(0).as_object().at("replies").as_array();
  // The new ticket already had one reply. The user's own lands at index 1, and one more follows
  // it.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1].as_object().at("content"), "cảm ơn");
  EXPECT_EQ(replies[1].as_object().at("fromAdmin"), false);

  // The bodies are the records as they are: declared order, untrimmed, nothing else.
  std::vector<std::string> bodies;
  for (const auto& req : srv->requests())
    if (req.path == "/api/launcher/ticket" || req.path == "/api/launcher/ticketreply")
      bodies.push_back(req.body);
  // In order of sending: the first ticket, the one with the blank title, then the reply to id. The
  // blank title did reach the server, so that refusal is the server's answer, and index 2 is the
  // reply.
  ASSERT_GE(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], R"({"Title":" Mất đồ ","Content":"Tôi bị mất \u003ckiếm\u003e"})");
  EXPECT_EQ(bodies[2], kt::format(R"({"ID":%d,"Content":"cảm ơn"})", id));
}

TEST_F(BackendTest, ObjectsDecodedBesideTheirErrors) {
  signIn();
  // status is the HTTP code and the body after it. An empty want asks for any error, since the
  // decoder's wording is not fixed. The value is null in each row, so no half-decoded object comes
  // with an error.
  struct row {
    std::string status, want, value;
  } rows[] = {
      {R"(500 {"error":"Lỗi máy chủ."})", "Lỗi máy chủ.", "null"},
      {"200 null", "(ok) null", "null"},
      {"200 [1]", "", "null"},  // not an object: the decoder's error
  };
  for (const char* cmd : {"profile", "tickets"}) {
    const std::string path = std::string(cmd) == "profile" ? "/api/webshop/account" : "/api/launcher/tickets";
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(cmd) + " " + r.status);
      sw("status:" + path, r.status);
      auto res = call(cmd);
      if (r.want.empty())
        EXPECT_TRUE(res.err);
      else
        EXPECT_EQ(text(res), r.want);
      EXPECT_EQ(kt::json::encode(res.value), r.value);
    }
    sw("status:" + path, "");
  }
}

TEST_F(BackendTest, NewAccountHasNoCharacter) {
  // The account has no character, and that alone makes the ticket below fail, as its title and
  // content are both filled in.
  ASSERT_TRUE(srv->addAccount("tanbinh", "bimat12", "tb@example.com"));
  ASSERT_FALSE(call("login", R"({"User":"tanbinh","Password":"bimat12"})").err);
  EXPECT_EQ(text(call("tickets")), R"((ok) {"hasCharacter":false,"tickets":[]})");
  EXPECT_EQ(text(call("ticket", R"({"Title":"a","Content":"b"})")),
            "Tài khoản chưa có nhân vật nên chưa gửi được yêu cầu hỗ trợ.");
}

// Spaces around a password are part of it, unlike those around a name: the new password is set and
// then used for sign-in with both spaces. "ngan" has four characters, below the minimum of six.
TEST_F(BackendTest, PasswordChangeChangesTheLogin) {
  signIn();
  EXPECT_EQ(text(call("password", R"({"Old":"sai","New":"matkhaumoi"})")), "Mật khẩu hiện tại không đúng.");
  EXPECT_EQ(text(call("password", R"({"Old":"matkhau123","New":"ngan"})")),
            "Mật khẩu mới cần từ 6 đến 64 ký tự.");
  EXPECT_EQ(text(call("password", R"({"Old":"matkhau123","New":" mật khẩu mới "})")), "(ok) null");
  EXPECT_EQ(text(call("login", R"({"User":"demo","Password":"matkhau123"})")),
            "máy chủ từ chối đăng nhập, hãy kiểm tra tài khoản và mật khẩu");
  EXPECT_EQ(text(call("login", R"({"User":"demo","Password":" mật khẩu mới "})")).substr(0, 4), "(ok)");

  // The old password given next is the right one, so the refusal can only come from this setting.
  sw("config", R"({"passwordEnabled":false})");
  EXPECT_EQ(text(call("password", R"({"Old":" mật khẩu mới ","New":"matkhau123"})")),
            "Đổi mật khẩu đang tạm tắt.");
}

TEST_F(BackendTest, ClearCache) {
  std::vector<std::string> servers;
  std::shared_ptr<listCache> cache;
  // Notes the server it was called with and runs the real clearing on a fresh list. Of the three
  // entries only the game server's own file may go; the cookie entry and the other host's page
  // must stay.
  b->clearCache = [&](std::string_view server) {
    servers.emplace_back(server);
    cache = std::make_shared<listCache>(std::vector<std::string>{
        srv->origin() + "/Resource/flash/Loading.swf", "Cookie:demo@127.0.0.1/", "https://example.com/x"});
    return clearGameCache(server, *cache, "");
  };
  signIn();
  ASSERT_FALSE(call("play").err);
  EXPECT_EQ(text(call("clearcache")), "Hãy đóng cửa sổ game trước khi xóa cache.");
  // The command was refused before clearCache was called, so a running game's files are not
  // touched.
  EXPECT_TRUE(servers.empty());

  leave();
  EXPECT_EQ(
      text(call("clearcache")),
      "(ok) \"Đã xóa cache game (1 tệp tải về, tài nguyên Flash đã lưu). Mở lại game để tải bản mới.\"");
  EXPECT_EQ(servers, std::vector<std::string>{srv->origin()});
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->removed, std::vector<std::string>{srv->origin() + "/Resource/flash/Loading.swf"});

  // The error's text reaches the caller without a prefix, unlike the proxy's error.
  b->clearCache = [](std::string_view) -> kt::result<std::string> {
    return kt::fail("không xóa được thư mục");
  };
  EXPECT_EQ(text(call("clearcache")), "không xóa được thư mục");
}

TEST_F(BackendTest, LogoutStopsTheGameAfterwards) {
  // Signed out, logout still succeeds and still stops the game.
  EXPECT_EQ(text(call("logout")), "(ok) null");
  EXPECT_EQ(stopped.load(), 1);
  signIn();
  // The page command answers that a sign-in is needed, which shows that the session is already
  // gone when stopGame is called.
  onStop = [this] {
    // Called with the lock released: another command can run meanwhile.
    auto r = call("page", R"({"Name":"home"})");
    std::lock_guard lock(mu);
    events.push_back(text(r));
  };
  EXPECT_EQ(text(call("logout")), "(ok) null");
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_EQ(text(call("profile")), "hãy đăng nhập trước");
  std::lock_guard lock(mu);
  EXPECT_EQ(events, std::vector<std::string>{"hãy đăng nhập trước"});
  // Logging out ends the session but keeps the remembered name.
  EXPECT_EQ(b->accounts.list(), std::vector<std::string>{"demo"});
}

TEST_F(BackendTest, ConcurrentCommands) {
  signIn();
  // login replaces the session and its proxy while the other commands use them. Neither play nor
  // logout is in the mix, so no command has a reason to fail and any error counts against the
  // test.
  const std::vector<std::pair<std::string, std::string>> mix = {
      {"info", ""},
      {"accounts", ""},
      {"servers", ""},
      {"config", ""},
      {"profile", ""},
      {"tickets", ""},
      {"page", R"({"Name":"home"})"},
      {"login", R"({"User":"demo","Password":"matkhau123"})"},
      {"clearcache", ""},
      {"link", R"({"Kind":"fanpage"})"},
  };
  b->clearCache = [](std::string_view) -> kt::result<std::string> { return std::string("đã xóa"); };
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        // Each thread starts one entry further on, so different commands overlap. Thread 7 begins
        // with login at index 7 and wraps round at i = 3, since (7 + 3) % 10 is 0. Twelve steps
        // cover all ten entries and repeat two.
        const auto& [m, a] = mix[static_cast<std::size_t>(t + i) % mix.size()];
        auto r = call(m, a);
        if (r.err) ++bad;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // After all the overlapping logins there must still be one whole session, and its name is
  // remembered once, not once per login.
  auto s = b->session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->second, "demo");
  EXPECT_EQ(b->accounts.list(), std::vector<std::string>{"demo"});
}

}  // namespace
}  // namespace launcher
