#include "cmd/launcher/web/bindings.hpp"
#include "cmd/launcher/web/commands.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "lib/json.hpp"
#include "testsupport/sockets.hpp"

namespace launcher {
namespace {

const std::string page = "http://127.0.0.1:43117";

// Handlers that record what they were asked, as text.
struct recorder {
  std::vector<std::string> seen;
  std::optional<kt::error> fail;  // what the window handlers answer

  kt::result<> done(std::string what) {
    seen.push_back(std::move(what));
    if (fail) return kt::fail(*fail);
    return {};
  }

  bindingHandlers handlers() {
    bindingHandlers h;
    h.init = [this] {
      seen.push_back("init");
      return boost::json::value{{"server", "https://máy-chủ"}, {"user", ""}, {"accounts", boost::json::array{}}};
    };
    h.call = [this](std::int64_t id, std::string method, std::string args) {
      seen.push_back("call " + std::to_string(id) + " " + method + " " + args);
    };
    h.mode = [this](const std::string& m) { return done("mode " + m); };
    h.menu = [this](bool slim) { return done(slim ? "menu true" : "menu false"); };
    h.gameShow = [this](bool show) { return done(show ? "show true" : "show false"); };
    h.minimize = [this] { return done("minimize"); };
    h.close = [this] { return done("close"); };
    h.drag = [this] { return done("drag"); };
    return h;
  }
};

std::string msg(int seq, std::string_view name, std::string_view args) {
  return R"({"seq":)" + std::to_string(seq) + R"(,"name":")" + std::string(name) + R"(","args":)" +
         std::string(args) + "}";
}

TEST(Bindings, ArgumentsPerBinding) {
  struct row {
    const char* name;
    const char* args;
    const char* answer;  // the settle call's arguments after the sequence number
    const char* seen;    // what the handler was asked; "" when it must not run
  };
  const row rows[] = {
      {"kt_init", "[]", R"(true,{"accounts":[],"server":"https://máy-chủ","user":""})", "init"},
      {"kt_init", "[1]", R"(false,"kt_init: cần 0 tham số, nhận được 1")", ""},
      {"kt_call", R"([1,"login","{\"User\":\"a\"}"])", "true,null", R"(call 1 login {"User":"a"})"},
      {"kt_call", R"([9007199254740991,"x",""])", "true,null", "call 9007199254740991 x "},
      {"kt_call", R"([2.0,"x","{}"])", "true,null", "call 2 x {}"},
      {"kt_call", R"(["1","login","{}"])", R"(false,"kt_call: tham số thứ 1 phải là một số nguyên")", ""},
      {"kt_call", R"([1.5,"login","{}"])", R"(false,"kt_call: tham số thứ 1 phải là một số nguyên")", ""},
      {"kt_call", R"([null,"login","{}"])", R"(false,"kt_call: tham số thứ 1 phải là một số nguyên")", ""},
      {"kt_call", R"([true,"login","{}"])", R"(false,"kt_call: tham số thứ 1 phải là một số nguyên")", ""},
      {"kt_call", R"([9007199254740992,"x",""])", R"(false,"kt_call: tham số thứ 1 phải là một số nguyên")", ""},
      {"kt_call", R"([1,"login",{}])", R"(false,"kt_call: tham số thứ 3 phải là một chuỗi")", ""},
      {"kt_call", R"([1,2,"{}"])", R"(false,"kt_call: tham số thứ 2 phải là một chuỗi")", ""},
      {"kt_call", R"([1,"login"])", R"(false,"kt_call: cần 3 tham số, nhận được 2")", ""},
      {"kt_call", R"([1,"login","{}",4])", R"(false,"kt_call: cần 3 tham số, nhận được 4")", ""},
      {"kt_mode", R"(["main"])", "true,null", "mode main"},
      {"kt_mode", R"(["Main"])", "true,null", "mode Main"},
      {"kt_mode", "[1]", R"(false,"kt_mode: tham số thứ 1 phải là một chuỗi")", ""},
      {"kt_mode", "[]", R"(false,"kt_mode: cần 1 tham số, nhận được 0")", ""},
      {"kt_menu", "[true]", "true,null", "menu true"},
      {"kt_menu", "[false]", "true,null", "menu false"},
      {"kt_menu", R"(["true"])", R"(false,"kt_menu: tham số thứ 1 phải là true hoặc false")", ""},
      {"kt_game_show", "[false]", "true,null", "show false"},
      {"kt_game_show", "[0]", R"(false,"kt_game_show: tham số thứ 1 phải là true hoặc false")", ""},
      {"kt_minimize", "[]", "true,null", "minimize"},
      {"kt_close", "[]", "true,null", "close"},
      {"kt_close", "[null]", R"(false,"kt_close: cần 0 tham số, nhận được 1")", ""},
      {"kt_drag", "[]", "true,null", "drag"},
      {"kt_nothing", "[]", R"(false,"không có hàm kt_nothing")", ""},
      {"KT_CLOSE", "[]", R"(false,"không có hàm KT_CLOSE")", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + r.args);
    recorder rec;
    bindingDispatcher d(page, rec.handlers());
    EXPECT_EQ(d.handle(msg(7, r.name, r.args), page + "/"), std::string("window.__ktSettle(7,") + r.answer + ");");
    if (*r.seen)
      EXPECT_EQ(rec.seen, std::vector<std::string>{r.seen});
    else
      EXPECT_TRUE(rec.seen.empty());
  }
}

TEST(Bindings, MessagesThatAreIgnoredOrRejected) {
  struct row {
    const char* name;
    std::string message;
    std::string source;
    std::string answer;  // "" when ignored
  };
  const row rows[] = {
      {"another origin", msg(1, "kt_close", "[]"), "http://127.0.0.1:43118/", ""},
      {"another host", msg(1, "kt_close", "[]"), "http://localhost:43117/", ""},
      {"another scheme", msg(1, "kt_close", "[]"), "https://127.0.0.1:43117/", ""},
      {"a user name", msg(1, "kt_close", "[]"), "http://x@127.0.0.1:43117/", ""},
      {"no source", msg(1, "kt_close", "[]"), "", ""},
      {"opaque source", msg(1, "kt_close", "[]"), "null", ""},
      {"a frame of the proxy", msg(1, "kt_close", "[]"), "http://127.0.0.1:5000/__enter", ""},
      {"not JSON", "{seq:1", page, ""},
      {"not an object", "[1,2]", page, ""},
      {"no number", R"({"name":"kt_close","args":[]})", page, ""},
      {"number as text", R"({"seq":"1","name":"kt_close","args":[]})", page, ""},
      {"oversized", msg(1, "kt_mode", "[\"" + std::string(maxBindingMessage, 'a') + "\"]"), page, ""},
      {"no name", R"({"seq":3,"args":[]})", page, R"(window.__ktSettle(3,false,"lời gọi không hợp lệ");)"},
      {"args not an array", R"({"seq":3,"name":"kt_close","args":{}})", page,
       R"(window.__ktSettle(3,false,"lời gọi không hợp lệ");)"},
      // A transport that hands over the message as JSON gives the posted text as a JSON string.
      {"wrapped in a string", kt::json::encode(boost::json::value(msg(4, "kt_close", "[]"))), page,
       "window.__ktSettle(4,true,null);"},
      {"the page's own path", msg(5, "kt_close", "[]"), page + "/index.html?x#y", "window.__ktSettle(5,true,null);"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    recorder rec;
    bindingDispatcher d(page, rec.handlers());
    EXPECT_EQ(d.handle(r.message, r.source), r.answer);
    if (r.answer.empty() || r.answer.find("false") != std::string::npos) {
      EXPECT_TRUE(rec.seen.empty());
    }
  }
}

TEST(Bindings, HandlerErrorsAndMissingHandlersReject) {
  recorder rec;
  rec.fail = kt::error("không thu nhỏ được");
  bindingDispatcher d(page, rec.handlers());
  EXPECT_EQ(d.handle(msg(2, "kt_minimize", "[]"), page), R"(window.__ktSettle(2,false,"không thu nhỏ được");)");

  bindingDispatcher none(page, {});
  for (const char* name : {"kt_init", "kt_minimize", "kt_drag"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(none.handle(msg(3, name, "[]"), page), R"(window.__ktSettle(3,false,")" + errNoWindow.text() + "\");");
  }
}

TEST(Bindings, AnswersStaySafeInsideAScript) {
  // A result that holds a closing script tag, the line separators that end a script line in older
  // engines, and bytes that are not UTF-8.
  const std::string nasty = "</script><script>alert(1)</script>\xe2\x80\xa8\xe2\x80\xa9 & \xff\xfe end";
  bindingHandlers h;
  h.init = [&] { return boost::json::value{{"t", nasty}}; };
  h.mode = [&](const std::string&) -> kt::result<> { return kt::fail(nasty); };
  bindingDispatcher d(page, h);
  const std::string scripts[] = {d.handle(msg(1, "kt_init", "[]"), page), d.handle(msg(2, "kt_mode", "[\"x\"]"), page),
                                 eventScript(resultEvent(3, callResult{boost::json::value(nasty), kt::error(nasty)}))};
  for (const auto& s : scripts) {
    SCOPED_TRACE(s);
    for (const char* bad : {"</", "<script", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xff", "&"})
      EXPECT_EQ(s.find(bad), std::string::npos) << bad;
    EXPECT_NE(s.find(R"(\u003c/script\u003e)"), std::string::npos);
    EXPECT_NE(s.find(R"(\u2028\u2029 \u0026 )"), std::string::npos);
    EXPECT_NE(s.find(R"(\ufffd\ufffd end)"), std::string::npos);  // U+FFFD for the bad bytes
    // The parsed value gives back the text (less the bad bytes).
    const auto open = s.find('(') + 1;
    EXPECT_TRUE(kt::json::parse("[" + s.substr(open, s.size() - open - 2) + "]")) << s;
  }
}

TEST(Bindings, EventsAndTheScript) {
  EXPECT_EQ(eventScript(resultEvent(12, callResult{boost::json::value{{"user", "demo"}}, std::nullopt})),
            R"(window.onGo({"data":{"user":"demo"},"id":12,"type":"result"});)");
  EXPECT_EQ(eventScript(resultEvent(13, callResult{nullptr, kt::error("sai mật khẩu")})),
            R"(window.onGo({"data":null,"error":"sai mật khẩu","id":13,"type":"result"});)");
  EXPECT_EQ(eventScript(boost::json::object{{"type", "left"}}), R"(window.onGo({"type":"left"});)");

  const std::string script = bindingScript("window.__post");
  EXPECT_NE(script.find("var post = (window.__post);"), std::string::npos);
  for (auto name : bindingNames) EXPECT_NE(script.find("bind(\"" + std::string(name) + "\");"), std::string::npos);
  EXPECT_NE(bindingScript().find("window.chrome.webview.postMessage(m)"), std::string::npos);
}

// A UI thread's queue, run by the test.
struct uiQueue {
  std::mutex mu;
  std::deque<std::function<void()>> q;
  void post(std::function<void()> f) {
    std::lock_guard lock(mu);
    q.push_back(std::move(f));
  }
  std::size_t runAll() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mu);
      now.swap(q);
    }
    for (auto& f : now) f();
    return now.size();
  }
};

// The shell of a window whose UI thread is the test's: queued work waits for runAll.
struct queuedShell final : launcherShell {
  uiQueue ui;
  std::vector<std::string> events;
  void dispatch(std::function<void()> f) override { ui.post(std::move(f)); }
  void emit(const boost::json::object& ev) override { events.push_back(eventScript(ev)); }
  kt::result<> openURL(const std::string&) override { return kt::fail(errNoWindow); }
  kt::result<> openGame(const std::string&) override { return kt::fail(errNoWindow); }
  void stopGame() override {}
};

TEST(Bindings, RunningCommandsHandTheirResultsToTheUIThread) {
  queuedShell shell;
  auto& ui = shell.ui;
  auto& events = shell.events;
  auto b = newLauncherBackend(launcherConfig{"https://127.0.0.1:1", false, ""}, "khách", shell);
  b->accounts = newAccountStore("");
  {
    runningCommands calls(*b);
    calls.start(1, "info", "");
    calls.start(2, "Info", "");
    ASSERT_TRUE(kt::testing::eventually([&] { return calls.running() == 0; }));
    // Nothing reaches the page until the UI thread runs its queue.
    EXPECT_TRUE(events.empty());
  }
  EXPECT_EQ(ui.runAll(), 2u);
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"(window.onGo({"data":null,"error":"yêu cầu không hỗ trợ: Info","id":2,"type":"result"});)",
                        R"(window.onGo({"data":{"accounts":[],"server":"https://127.0.0.1:1","user":"khách"},"id":1,"type":"result"});)"}));
}

}  // namespace
}  // namespace launcher
