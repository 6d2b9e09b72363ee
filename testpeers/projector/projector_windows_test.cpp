#include "testpeers/projector/standin.hpp"

#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "testpeers/projector/testkit.hpp"

namespace standin {
namespace {

using namespace testkit;

// The rows require splitting on "&" before decoding: in the second one %26 stays inside the value
// and becomes the "&" of "a=1&b=2", while the raw "&key=k" ends it. Names are decoded too
// (con%66ig matches), a lone "%" is kept as it is, and whatever follows "#" is not part of the
// query.
TEST(standinParse, queryParam) {
  const struct {
    const char* url;
    std::optional<std::string> want;
  } rows[] = {
      {"http://h/m.swf?config=http://h/config.xml", "http://h/config.xml"},
      {"http://h/m.swf?user=a&config=http%3A%2F%2Fh%3A81%2Fc.xml%3Fa%3D1%26b%3D2&key=k", "http://h:81/c.xml?a=1&b=2"},
      {"http://h/m.swf?config=a+b%20c", "a b c"},
      {"http://h/m.swf?config=100%&x=1", "100%"},
      {"http://h/m.swf?con%66ig=x", "x"},
      {"http://h/m.swf?config=first&config=second", "first"},
      {"http://h/m.swf?config=x#config=y", "x"},
      {"http://h/m.swf?a=1#config=y", std::nullopt},
      {"http://h/m.swf?myconfig=x&configs=y", std::nullopt},
      {"http://h/config=x", std::nullopt},
      {"http://h/m.swf?config", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    // Both sides are optionals, so a parameter without "=" (an empty string) is told apart from
    // one that is missing (nullopt).
    EXPECT_EQ(queryParam(r.url, "config"), r.want);
  }
}

// The first server element directly under config wins; one inside a comment or a deeper element
// does not count. Character references are decoded, so "&#49;27.0.0.&#x31;" reads as 127.0.0.1.
// Ports run from 1 to 65535 with no sign or blank, and a document that declares its own entity is
// refused as invalid XML.
TEST(standinParse, gameConfig) {
  const struct {
    const char* xml;
    bool ok;
    const char* want;  // "host:port", or a part of the error
  } rows[] = {
      {"<config><server host=\"127.0.0.1\" port=\"5400\"/></config>", true, "127.0.0.1:5400"},
      {"<?xml version=\"1.0\"?>\n<config>\n <policy/>\n <server host=\"game.example\" port=\"1\"/>\n "
       "<server host=\"x\" port=\"2\"/></config>",
       true, "game.example:1"},
      {"<config><server host=\"h\" port=\"65535\"/></config>", true, "h:65535"},
      {"\xEF\xBB\xBF<!-- x --><config a='1'><!-- <server host=\"no\" port=\"9\"/> -->"
       "<server port = '7' host='&#49;27.0.0.&#x31;'></server><![CDATA[<server/>]]></config>\n",
       true, "127.0.0.1:7"},
      {"<config><server host=\"h\" port=\"65536\"/></config>", false, "cổng không hợp lệ: \"65536\""},
      {"<config><server host=\"h\" port=\"0\"/></config>", false, "cổng không hợp lệ: \"0\""},
      {"<config><server host=\"h\" port=\"-1\"/></config>", false, "cổng không hợp lệ"},
      {"<config><server host=\"h\" port=\" 80\"/></config>", false, "cổng không hợp lệ"},
      {"<config><server host=\"h\"/></config>", false, "cổng không hợp lệ: \"\""},
      {"<config><server port=\"80\"/></config>", false, "thiếu địa chỉ máy chủ"},
      {"<config><servers><server host=\"h\" port=\"80\"/></servers></config>", false, "thiếu phần tử <server>"},
      {"<settings><server host=\"h\" port=\"80\"/></settings>", false, "thiếu phần tử <config>"},
      {"<config><server host=\"h\" port=\"80\"></config>", false, "không phải XML hợp lệ"},
      {"", false, "không phải XML hợp lệ"},
      {"<config><server host=\"h\" port=\"80\"/></config><config/>", false, "không phải XML hợp lệ"},
      {"<config><server host=\"h\" port=\"80\"/></confi>", false, "không phải XML hợp lệ"},
      {"<config><server host=h port=\"80\"/></config>", false, "không phải XML hợp lệ"},
      {"<config><server host=\"h\" host=\"i\" port=\"80\"/></config>", false, "không phải XML hợp lệ"},
      {"<config><server host=\"a&bogus;\" port=\"80\"/></config>", false, "không phải XML hợp lệ"},
      {"<!DOCTYPE config [<!ENTITY e \"h\">]><config><server host=\"&e;\" port=\"80\"/></config>", false,
       "không phải XML hợp lệ"},
      {"junk<config><server host=\"h\" port=\"80\"/></config>", false, "không phải XML hợp lệ"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.xml);
    const auto got = parseGameConfig(r.xml);
    // Stops the test on a mismatch, because want means an endpoint in one case and an error
    // fragment in the other, and comparing the wrong kind would only mislead.
    ASSERT_EQ(got.has_value(), r.ok) << (got ? got->text() : got.error());
    const std::string text = got ? got->text() : got.error();
    if (r.ok) {
      EXPECT_EQ(text, r.want);
    } else {
      // Searched rather than compared, since several rows give only the start of the message,
      // without the quoted port.
      EXPECT_NE(text.find(r.want), std::string::npos) << text;
    }
  }
}

// How the game listener treats a connection: send the line back, close without reading, answer
// with a fixed other line, or read and then say nothing.
enum class game { echo, close, wrong, silent };

// A configuration server and a game service on loopback, both run by the test.
class projectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A listener whose socket could not be set up keeps port 0, so this stops the test before a
    // URL is built from it.
    ASSERT_NE(http_.port(), 0);
    ASSERT_NE(game_.port(), 0);
    // Tests that never call setConfig rely on this working default.
    setConfig(200, gameConfig("127.0.0.1", game_.port()));
  }

  // Status and body change under one lock, so the HTTP thread cannot pair a new status with an old
  // body.
  void setConfig(int status, std::string body) {
    const std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Needs no lock because the mode is a single atomic; the game thread reads it once per
  // connection, so a change affects later connections only.
  void setGame(game g) { gameMode_ = g; }
  std::string configURL(std::string_view path = "/config.xml") const {
    return "http://127.0.0.1:" + std::to_string(http_.port()) + std::string(path);
  }
  // Config is appended unescaped. The plain configURL() value has no "&" and survives that; a URL
  // with its own "&" must be escaped by the caller, or its tail becomes separate parameters.
  std::string movieURL(std::string_view config) const {
    return "http://127.0.0.1:" + std::to_string(http_.port()) + "/Resource/flash/Loading.swf?user=demo&key=k1&config=" +
           std::string(config);
  }
  std::string target() {
    const std::lock_guard lock(mu_);
    return target_;
  }
  std::string received() {
    const std::lock_guard lock(mu_);
    return received_;
  }

  // The returned child kills its process when destroyed, so hold it in a local for as long as the
  // process or its window is needed. Without show, the start-up information carries no show-window
  // value.
  child run(const std::string& url, const std::string& modes, std::optional<WORD> show = std::nullopt) {
    return child::start(projectorPath(), {toWide(url)},
                        {L"KT_PROJECTOR_REPORT=" + report_, L"KT_PROJECTOR_MODE=" + toWide(modes)}, nullptr, show);
  }

  // GoogleTest builds a new fixture for each test, so each gets its own report name.
  std::wstring report_ = reportPath();
  // Runs once the test body's locals are gone, so a child held there has already been ended when
  // its report is deleted.
  void TearDown() override { DeleteFileW(report_.c_str()); }

  // Guards status_, body_, target_ and received_, which the listener threads and the test thread
  // both use.
  std::mutex mu_;
  int status_ = 200;
  std::string body_, target_, received_;
  std::atomic<game> gameMode_{game::echo};

  // Both listeners must stay declared after the members their handlers use. Their threads start in
  // the constructor, when that state must exist, and are joined in the destructor, which runs
  // before the state is destroyed.
  listener http_{[this](SOCKET s) {
    const std::string request = readSome(s, 16 * 1024, "\r\n\r\n");
    std::string reply;
    {
      const std::lock_guard lock(mu_);
      const std::size_t sp = request.find(' ');
      // Takes what lies between the first two spaces: in "GET /config.xml HTTP/1.1" they are at 3
      // and 15, giving 11 characters from index 4. With no second space, substr stops at the end
      // of the request.
      target_ = sp == std::string::npos ? "" : request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
      reply = httpReply(status_, body_);
    }
    // Sent after the lock is released, so a slow reader cannot block setConfig or target().
    sendAll(s, reply);
  }};
  listener game_{[this](SOCKET s) {
    const game g = gameMode_;
    if (g == game::close) return;
    const std::string got = readSome(s, 4096, "\n");
    {
      // Stored before any answer goes out, so once a child has reported a successful exchange,
      // received() already holds its line.
      const std::lock_guard lock(mu_);
      received_ = got;
    }
    if (g == game::echo) sendAll(s, got);
    if (g == game::wrong) sendAll(s, "KORVI-HELLO 0000000000000000\n");
    if (g == game::silent) readSome(s, 1);  // until the projector gives up and closes
  }};
};

// The URL ends with a second config parameter pointing at port 9, so reaching the test's own
// server also proves that the first value is used.
TEST_F(projectorTest, fetchesConfigAndEchoesWithUnownedCaptionedWindow) {
  // An escaped configuration URL whose own query holds an escaped "&".
  const std::string url = movieURL("http%3A%2F%2F127.0.0.1%3A" + std::to_string(http_.port()) +
                                   "%2Fbridge%2F5%2Fconfig.xml%3Fa%3D1%26b%3D%C4%91") + "&config=http://127.0.0.1:9/x";
  const child c = run(url, "");
  ASSERT_TRUE(c.started()) << c.startError();

  // The lookups below read the report once, so they depend on the url, config and endpoint lines
  // being written before the exchange line.
  const auto exchange = awaitKey(report_, "exchange", c);
  ASSERT_TRUE(exchange);
  EXPECT_EQ(*exchange, "ok");
  const reportLines r = readReport(report_);
  EXPECT_EQ(lookup(r, "url"), url);
  EXPECT_EQ(lookup(r, "config"), configURL("/bridge/5/config.xml?a=1&b=\xC4\x91"));
  EXPECT_EQ(lookup(r, "endpoint"), "127.0.0.1:" + std::to_string(game_.port()));
  // The report shows the decoded URL with the raw bytes C4 91, while the request must carry them
  // percent-encoded again as %C4%91.
  EXPECT_EQ(target(), "/bridge/5/config.xml?a=1&b=%C4%91");
  EXPECT_TRUE(std::regex_match(received(), std::regex("KORVI-HELLO [0-9a-f]{16}\n"))) << received();

  const auto window = awaitKey(report_, "window", c);
  ASSERT_TRUE(window);
  const HWND found = findProjectorWindow(c.pid());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(handleText(found), *window);
  EXPECT_EQ(GetWindow(found, GW_OWNER), nullptr);
  // WS_CAPTION is two bits, so the masked value is compared with the whole constant; a nonzero
  // test would accept a window with just a border.
  EXPECT_EQ(GetWindowLongPtrW(found, GWL_STYLE) & WS_CAPTION, WS_CAPTION);
  EXPECT_TRUE(IsWindowVisible(found));
  EXPECT_TRUE(c.running());  // stays until its window is closed
}

TEST_F(projectorTest, failuresAreReportedInVietnamese) {
  // Borrows a port the system considers free, then stops listening, so that connecting to it finds
  // nobody.
  listener closed([](SOCKET) {});
  const std::uint16_t deadPort = closed.port();
  closed.stop();

  // The "too large" row pads well-formed XML with a comment of 70 * 1024 = 71680 bytes, above
  // maxConfigBytes (65536), so size is the only ground for refusing it.
  const struct {
    const char* name;
    std::string config;  // the movie URL's config value
    int status;
    std::string body;
    game mode;
    const char* want;
  } rows[] = {
      {"no config", "", 200, "", game::echo, "địa chỉ phim không có tham số config"},
      {"not http", "ftp://127.0.0.1/config.xml", 200, "", game::echo, "không phải http hay https"},
      {"status", configURL(), 404, "<config/>", game::echo, "tải cấu hình: máy chủ trả HTTP 404"},
      {"nobody at the config", "http://127.0.0.1:" + std::to_string(deadPort) + "/config.xml", 200, "", game::echo,
       "tải cấu hình: không kết nối được máy chủ"},
      {"too large", configURL(), 200,
       "<config><server host=\"127.0.0.1\" port=\"1\"/><!--" + std::string(70 * 1024, 'x') + "--></config>", game::echo,
       "lớn quá 65536 byte"},
      {"not xml", configURL(), 200, "<html>", game::echo, "không phải XML hợp lệ"},
      {"port 0", configURL(), 200, gameConfig("127.0.0.1", 0), game::echo, "cổng không hợp lệ: \"0\""},
      {"nobody at the game", configURL(), 200, gameConfig("127.0.0.1", deadPort), game::echo,
       "không kết nối được 127.0.0.1:"},
      {"game closes", configURL(), 200, gameConfig("127.0.0.1", game_.port()), game::close, "đóng kết nối"},
      {"game answers wrong", configURL(), 200, gameConfig("127.0.0.1", game_.port()), game::wrong,
       "trả lời sai: \"KORVI-HELLO 0000000000000000\\x0a\""},
      {"game silent", configURL(), 200, gameConfig("127.0.0.1", game_.port()), game::silent,
       "hết thời gian chờ trò chơi trả lời"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    setConfig(r.status, r.body);
    setGame(r.mode);
    // An empty config stands for a movie URL without the parameter at all, not for one with an
    // empty value.
    const std::string url = r.config.empty() ? "http://127.0.0.1/Loading.swf?user=demo" : movieURL(r.config);
    const child c = run(url, "nowindow,exit-after-exchange");
    ASSERT_TRUE(c.started());
    // The wait is longer than configTimeoutMs and exchangeTimeoutMs together (15 s + 10 s), so the
    // silent game can run into its timeout. A child still running yields nullopt, which fails the
    // comparison too.
    EXPECT_EQ(c.wait(40'000), 1u);
    const auto exchange = lookup(readReport(report_), "exchange");
    ASSERT_TRUE(exchange);
    EXPECT_TRUE(exchange->starts_with("error: ")) << *exchange;
    EXPECT_NE(exchange->find(r.want), std::string::npos) << *exchange;
  }
}

TEST_F(projectorTest, modesAndCommandLine) {
  const std::string url = movieURL(configURL());
  // Expected exit codes: 0 after a completed exchange, 3 for exit-early, and 2 for a wrong
  // argument count, an empty argument or a mode that cannot be understood. The hold row also shows
  // that a blank after the comma is accepted.
  const struct {
    const char* name;
    std::vector<std::wstring> args;
    const char* modes;
    DWORD code;
    bool contacted;  // whether the config and game servers were reached
  } rows[] = {
      {"exit-after-exchange", {toWide(url)}, "exit-after-exchange", 0, true},
      {"hold", {toWide(url)}, "nowindow, hold=2", 0, true},
      {"exit-early", {toWide(url)}, "exit-early", 3, false},
      {"unknown switch", {toWide(url)}, "nowindow,fast", 2, false},
      {"hang without a number", {toWide(url)}, "hang=", 2, false},
      {"hang with a word", {toWide(url)}, "hang-embedded=soon", 2, false},
      {"no argument", {}, "", 2, false},
      {"empty argument", {L""}, "", 2, false},
      {"two arguments", {toWide(url), L"-x"}, "", 2, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The counters run on through the whole test, so each row compares with the values from before
    // its own child.
    const int httpBefore = http_.accepted(), gameBefore = game_.accepted();
    // Bypasses run(), which passes exactly one argument, because the rows also need none and two.
    const child c = child::start(projectorPath(), r.args,
                                 {L"KT_PROJECTOR_REPORT=" + report_, L"KT_PROJECTOR_MODE=" + toWide(r.modes)});
    ASSERT_TRUE(c.started());
    EXPECT_EQ(c.wait(30'000), r.code);
    EXPECT_EQ(http_.accepted() > httpBefore && game_.accepted() > gameBefore, r.contacted);
    if (r.contacted) {
      EXPECT_EQ(lookup(readReport(report_), "exchange"), "ok");
    }
    DeleteFileW(report_.c_str());
  }
}

// Started the way the launcher starts it, the window exists but is not shown.
TEST_F(projectorTest, startedHiddenKeepsWindowHidden) {
  const child c = run(movieURL(configURL()), "", SW_HIDE);
  ASSERT_TRUE(c.started());
  const auto window = awaitKey(report_, "window", c);
  ASSERT_TRUE(window);
  // The search ignores visibility, so it finds the hidden window as well.
  const HWND found = findProjectorWindow(c.pid());
  EXPECT_EQ(handleText(found), *window);
  EXPECT_FALSE(IsWindowVisible(found));
  EXPECT_EQ(awaitKey(report_, "exchange", c), "ok");
}

TEST_F(projectorTest, nowindowStillExchanges) {
  const child c = run(movieURL(configURL()), "nowindow");
  ASSERT_TRUE(c.started());
  EXPECT_EQ(awaitKey(report_, "exchange", c), "ok");
  EXPECT_TRUE(c.running());
  // Checked after the exchange, while the process is still running, so the missing window is not
  // just a result of looking after it ended.
  EXPECT_EQ(findProjectorWindow(c.pid()), nullptr);
  EXPECT_FALSE(lookup(readReport(report_), "window"));
}

// The window first shown must be passed over; the real one follows it.
TEST_F(projectorTest, decoyWindowComesFirst) {
  const struct {
    const char* mode;
    bool owned;
  } rows[] = {{"owned", true}, {"captionless", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    const child c = run(movieURL(configURL()), r.mode);
    ASSERT_TRUE(c.started());
    const auto decoyText = awaitKey(report_, "decoy", c);
    ASSERT_TRUE(decoyText);
    const HWND decoy = parseHandle(*decoyText);
    // Owner, style and search result are all taken before the IsWindow check below. If the decoy
    // still exists then, it existed during these calls, so a null search result means it was
    // passed over rather than already gone.
    const HWND owner = GetWindow(decoy, GW_OWNER);
    const LONG_PTR style = GetWindowLongPtrW(decoy, GWL_STYLE);
    const HWND found = findProjectorWindow(c.pid());
    // The real window is made only after the decoy is gone.
    ASSERT_TRUE(IsWindow(decoy)) << "the decoy went before the test saw it";
    EXPECT_EQ(found, nullptr);
    if (r.owned) {
      EXPECT_NE(owner, nullptr);
      EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
    } else {
      EXPECT_EQ(owner, nullptr);
      // A window with only one of the two caption bits also counts as captionless here.
      EXPECT_NE(style & WS_CAPTION, WS_CAPTION);
    }

    const auto window = awaitKey(report_, "window", c);
    ASSERT_TRUE(window);
    EXPECT_EQ(handleText(findProjectorWindow(c.pid())), *window);
    EXPECT_NE(*window, *decoyText);
    EXPECT_FALSE(IsWindow(decoy));
    // awaitKey returns the first match, so a leftover decoy line would hand the next row the
    // handle of a destroyed window.
    DeleteFileW(report_.c_str());
  }
}

// Whether the window's thread handles a message within ms.
bool answers(HWND w, UINT ms) {
  DWORD_PTR r = 0;
  // WM_NULL does nothing, so this only probes the thread. The call returns 0 on timeout but also
  // for an invalid handle, which is why callers assert the window first.
  return SendMessageTimeoutW(w, WM_NULL, 0, 0, SMTO_NORMAL, ms, &r) != 0;
}

// The misbehaving stand-ins: a window thread that stops answering, at once or once the window
// has a parent, and a process that dies while its window is being embedded.
TEST_F(projectorTest, hangsAndDiesAsAskedTo) {
  {
    SCOPED_TRACE("hang for good");
    const child c = run(movieURL(configURL()), "hang");
    ASSERT_TRUE(awaitKey(report_, "window", c));
    const HWND w = findProjectorWindow(c.pid());
    ASSERT_TRUE(w);
    EXPECT_FALSE(answers(w, 1500));
    DeleteFileW(report_.c_str());
  }
  {
    SCOPED_TRACE("hang for a while");
    const child c = run(movieURL(configURL()), "hang=1500");
    ASSERT_TRUE(awaitKey(report_, "window", c));
    const HWND w = findProjectorWindow(c.pid());
    ASSERT_TRUE(w);
    // The short probe ends well within the 1500 ms hang; the next one allows 5000 ms, enough for
    // the thread to wake and handle its message.
    EXPECT_FALSE(answers(w, 200));
    EXPECT_TRUE(answers(w, 5000));
    DeleteFileW(report_.c_str());
  }
  {
    SCOPED_TRACE("hang once embedded");
    const HWND host = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
    {
      const child c = run(movieURL(configURL()), "hang-embedded");
      ASSERT_TRUE(awaitKey(report_, "window", c));
      const HWND w = findProjectorWindow(c.pid());
      ASSERT_TRUE(w);
      EXPECT_TRUE(answers(w, 5000));
      Sleep(600);
      EXPECT_FALSE(lookup(readReport(report_), "hung")) << "hung before it had a parent";
      // Gaining a parent is the event this mode waits for, so the window has to answer before this
      // call and stop answering after it.
      SetParent(w, host);
      EXPECT_EQ(awaitKey(report_, "hung", c), "1");
      EXPECT_FALSE(answers(w, 1000));
    }  // killed before its parent goes
    DestroyWindow(host);
    DeleteFileW(report_.c_str());
  }
  {
    SCOPED_TRACE("die during embedding");
    const child c = run(movieURL(configURL()), "die-embedding");
    ASSERT_TRUE(awaitKey(report_, "window", c));
    const HWND w = findProjectorWindow(c.pid());
    ASSERT_TRUE(w);
    SetWindowLongW(w, GWL_STYLE, GetWindowLongW(w, GWL_STYLE) & ~WS_CAPTION);
    EXPECT_EQ(c.wait(5000), 4u);
    EXPECT_EQ(lookup(readReport(report_), "died"), "1");
    DeleteFileW(report_.c_str());
  }
}

}  // namespace
}  // namespace standin
