// The sign-in and game entry against the development game server.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "cmd/launcher/engine/login.hpp"
#include "lib/context.hpp"
#include "lib/cookiejar.hpp"
#include "testpeers/devserver/server.hpp"
#include "testsupport/sockets.hpp"

namespace launcher {
namespace {

using devserver::demoPassword;
using devserver::demoUser;

std::string header(const devserver::loggedRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (kt::equalFoldASCII(k, name)) return v;
  return {};
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override { start(false); }
  void start(bool tls) {
    srv.reset();
    auto s = devserver::server::start({.tls = tls});
    ASSERT_TRUE(s) << s.error().text();
    srv = std::move(*s);
    settings = {.extraRootsPEM = srv->caPEM()};
    noBridge();
  }
  // The bridge and its roads have tests of their own; here the server offers none.
  void noBridge() { ASSERT_TRUE(srv->setSwitch("bridge", "404")); }
  void TearDown() override { srv.reset(); }
  std::shared_ptr<const serverClient> client() {
    auto c = newServerClient(srv->origin(), false, settings);
    EXPECT_TRUE(c) << c.error().text();
    return *c;
  }
  void sw(std::string_view name, std::string_view value) { ASSERT_TRUE(srv->setSwitch(name, value)); }
  std::string errText(const kt::result<std::string>& r) { return r ? "(ok) " + *r : r.error().text(); }

  std::unique_ptr<devserver::server> srv;
  serverSettings settings;  // trusts the server's CA
};

TEST_F(LoginTest, SignInGivesTheMovieURL) {
  auto movie = loadingURL(kt::background(), srv->origin(), demoUser, demoPassword, false);
  ASSERT_TRUE(movie) << movie.error().text();
  const auto u = kt::parseURL(*movie);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->origin(), srv->origin());
  EXPECT_EQ(u->path, "/Resource/flash/Loading.swf");
  EXPECT_EQ(kt::firstQueryValue(u->rawQuery, "user"), std::string(demoUser));
  EXPECT_EQ(kt::firstQueryValue(u->rawQuery, "config"), srv->origin() + "/config.xml");

  // The account check sends the MD5 of the password, never the password.
  bool sawCheck = false;
  for (const auto& r : srv->requests()) {
    if (r.path != "/checkuser.ashx") continue;
    sawCheck = true;
    EXPECT_EQ(r.body, "password=1a24b2c4b17016486c67773b974181bc&username=demo");
    EXPECT_EQ(header(r, "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(header(r, "User-Agent"), "");
  }
  EXPECT_TRUE(sawCheck);
}

TEST_F(LoginTest, SessionCookiesTravelOnlyToTheServer) {
  auto c = client();
  ASSERT_TRUE(c->login(kt::background(), demoUser, demoPassword));
  ASSERT_TRUE(c->movie(kt::background(), demoUser));
  int withCookie = 0;
  for (const auto& r : srv->requests())
    if (r.path == "/LoginGame.aspx" || r.path == "/playgame.aspx") {
      EXPECT_NE(header(r, "Cookie").find(devserver::sessionCookie), std::string::npos) << r.path;
      ++withCookie;
    }
  EXPECT_EQ(withCookie, 2);
  // The jar hands them to the server's host and to no other.
  EXPECT_FALSE(c->jar()->cookies(boost::urls::url_view(srv->origin() + "/")).empty());
  EXPECT_TRUE(c->jar()->cookies(boost::urls::url_view("http://localhost:" + std::to_string(srv->port()) + "/")).empty());
}

TEST_F(LoginTest, LoginFailures) {
  struct row {
    const char* name;
    std::string sw, value;
    std::string user, password;
    std::string want;
  } rows[] = {
      {"wrong password", "", "", "demo", "sai", "máy chủ từ chối đăng nhập, hãy kiểm tra tài khoản và mật khẩu"},
      {"password blanks count", "", "", "demo", " matkhau123", "máy chủ từ chối đăng nhập, hãy kiểm tra tài khoản và mật khẩu"},
      {"reply in capitals", "checkuser", "OK", "demo", "matkhau123", "máy chủ từ chối đăng nhập, hãy kiểm tra tài khoản và mật khẩu"},
      {"redirect is not followed", "redirect:/checkuser.ashx", "/elsewhere", "demo", "matkhau123",
       "xác thực tài khoản: máy chủ trả HTTP 302"},
      {"server error", "status:/checkuser.ashx", "500", "demo", "matkhau123", "xác thực tài khoản: máy chủ trả HTTP 500"},
      {"2,097,153 bytes", "body-size:/checkuser.ashx", "2097153", "demo", "matkhau123",
       "xác thực tài khoản: phản hồi máy chủ quá lớn"},
      // "ok" padded with blanks to exactly 2,097,152 bytes is read whole.
      {"2,097,152 bytes", "body-size:/checkuser.ashx", "2097152", "demo", "matkhau123", "(ok)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    srv->resetSwitches();
    noBridge();
    if (!r.sw.empty()) sw(r.sw, r.value);
    auto c = client();
    auto got = c->login(kt::background(), r.user, r.password);
    EXPECT_EQ(got ? std::string("(ok)") : got.error().text(), r.want);
  }
  EXPECT_EQ(srv->requestCount("/elsewhere"), 0u);
}

TEST_F(LoginTest, OkFollowedByLineBreakIsAccepted) {
  sw("checkuser", "ok\r\n");
  EXPECT_TRUE(client()->login(kt::background(), demoUser, demoPassword));
}

TEST_F(LoginTest, TicketAndMovieChecks) {
  const std::string badTicket = "máy chủ trả về vé vào game không hợp lệ";
  const std::string badMovie = "đường dẫn Flash từ máy chủ không hợp lệ";
  struct row {
    std::string sw, value, want;  // want empty: accepted
  } rows[] = {
      {"ticket", "host-case", ""},
      {"ticket", "other-scheme", badTicket},
      {"ticket", "other-port", badTicket},
      {"ticket", "other-host", badTicket},
      {"ticket", "userinfo", badTicket},
      {"ticket", "other-path", badTicket},
      {"ticket", "path-case", badTicket},
      {"ticket", "user-case", badTicket},
      {"ticket", "empty-key", badTicket},
      {"ticket", "no-key", badTicket},
      {"ticket", "relative", badTicket},
      {"status:/LoginGame.aspx", "403", "lấy vé vào game: máy chủ trả HTTP 403"},
      {"status:/playgame.aspx", "404", "đọc trang vào game: máy chủ trả HTTP 404"},
      {"page", "missing", "trang vào game thiếu đường dẫn Flash"},
      {"page", "name-after-value", "trang vào game thiếu đường dẫn Flash"},
      {"page", "capitals", ""},
      {"page", "raw-amp", ""},
      {"movie", "host-case", ""},
      {"movie", "other-scheme", badMovie},
      {"movie", "other-port", badMovie},
      {"movie", "other-host", badMovie},
      {"movie", "other-path", badMovie},
      {"movie", "user-case", badMovie},
      {"movie", "other-key", badMovie},
      {"movie", "empty-key", badMovie},
      {"movie", "other-config", badMovie},
      {"movie", "config-slash", badMovie},
      {"movie", "config-other-host", badMovie},
      {"movie", "config-escaped", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sw + "=" + r.value);
    srv->resetSwitches();
    noBridge();
    sw(r.sw, r.value);
    auto got = loadingURL(kt::background(), srv->origin(), demoUser, demoPassword, false);
    if (r.want.empty())
      EXPECT_TRUE(got) << got.error().text();
    else
      EXPECT_EQ(errText(got), r.want);
  }
}

TEST_F(LoginTest, TimeLimitAbortsAStalledReply) {
  settings.timeout = std::chrono::milliseconds(300);
  sw("stall:/checkuser.ashx", "1");
  auto got = client()->login(kt::background(), demoUser, demoPassword);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "xác thực tài khoản: hết thời gian chờ máy chủ");
}

TEST_F(LoginTest, CancelledContextAbortsARequestInFlight) {
  struct row {
    const char* name;
    std::string path;  // held back by the server until the caller gives up
    std::string prefix;
    std::function<kt::result<std::string>(const kt::context&)> call;
  } rows[] = {
      {"the account check", "/checkuser.ashx", "xác thực tài khoản: ",
       [this](const kt::context& ctx) -> kt::result<std::string> {
         if (auto r = client()->login(ctx, demoUser, demoPassword); !r) return kt::fail(r.error());
         return std::string();
       }},
      {"the ticket, once signed in", "/LoginGame.aspx", "lấy vé vào game: ",
       [this](const kt::context& ctx) { return loadingURL(ctx, srv->origin(), demoUser, demoPassword, false); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    srv->resetSwitches();
    noBridge();
    srv->clearCounters();
    sw("delay:" + r.path, "5000");
    auto [ctx, cancel] = kt::withCancel(kt::background());
    std::thread t([cancel = cancel, this, &r] {
      // Once the request is on its way.
      (void)kt::testing::eventually([&] {
        const auto log = srv->requests();
        return std::any_of(log.begin(), log.end(), [&](const auto& q) { return q.path == r.path; });
      });
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto got = r.call(ctx);
    t.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(is(got.error(), kt::errCanceled)) << got.error().text();
    EXPECT_TRUE(got.error().text().starts_with(r.prefix)) << got.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
}

// A context that has ended before a step starts fails it in the client's words, naming the step;
// nothing reaches the server.
TEST_F(LoginTest, EndedContextFailsEachStepInItsWords) {
  auto c = client();
  ASSERT_TRUE(c->login(kt::background(), demoUser, demoPassword));
  const auto before = srv->requests().size();
  auto [cancelled, cancel] = kt::withCancel(kt::background());
  cancel();
  auto [expired, stop] = kt::withTimeout(kt::background(), std::chrono::milliseconds(0));
  const std::string canceled = kt::errCanceled.text(), timeout = "hết thời gian chờ máy chủ";
  struct row {
    const char* name;
    const kt::context& ctx;
    std::string login, movie;
  } rows[] = {
      {"cancelled", cancelled, "xác thực tài khoản: " + canceled, "lấy vé vào game: " + canceled},
      {"past its deadline", expired, "xác thực tài khoản: " + timeout, "lấy vé vào game: " + timeout},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto in = c->login(r.ctx, demoUser, demoPassword);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().text(), r.login);
    auto movie = c->movie(r.ctx, demoUser);
    ASSERT_FALSE(movie);
    EXPECT_EQ(movie.error().text(), r.movie);
    EXPECT_EQ(errText(loadingURL(r.ctx, srv->origin(), demoUser, demoPassword, false)), r.login);
  }
  EXPECT_EQ(srv->requests().size(), before);
  stop();
}

TEST_F(LoginTest, HTTPSReusesOneConnection) {
  start(true);
  const auto before = srv->connectionsAccepted();
  auto c = client();
  ASSERT_TRUE(c->login(kt::background(), demoUser, demoPassword));
  auto movie = c->movie(kt::background(), demoUser);
  ASSERT_TRUE(movie) << movie.error().text();
  EXPECT_EQ(srv->connectionsAccepted() - before, 1u);
  EXPECT_EQ(srv->tlsHandshakes(), 1u);
}

TEST_F(LoginTest, UntrustedCertificateIsRefused) {
  start(true);
  settings.extraRootsPEM.clear();
  auto got = client()->login(kt::background(), demoUser, demoPassword);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "xác thực tài khoản: chứng chỉ của máy chủ không đáng tin cậy");
}

struct apiOut {
  std::string Message;
};

TEST_F(LoginTest, APIJSONErrors) {
  auto c = client();
  struct row {
    const char* name;
    std::string sw, value, want;
  } rows[] = {
      {"error member", "status:/api/launcher/forgot", R"(400 {"error":"Email không khớp"})", "Email không khớp"},
      {"not json", "status:/api/launcher/forgot", "500 <html>", "máy chủ trả HTTP 500"},
      {"empty error member", "status:/api/launcher/forgot", R"(400 {"Error":""})", "máy chủ trả HTTP 400"},
      {"error of another type", "status:/api/launcher/forgot", R"(400 {"Error":5})", "máy chủ trả HTTP 400"},
      {"200 any body without out", "status:/api/launcher/forgot", "200 not json", "(ok)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    srv->resetSwitches();
    sw(r.sw, r.value);
    auto got = c->apiJSON(kt::background(), "POST", "/api/launcher/forgot", noJSON, noJSONOut);
    EXPECT_EQ(got ? std::string("(ok)") : got.error().text(), r.want);
  }
}

}  // namespace
}  // namespace launcher
