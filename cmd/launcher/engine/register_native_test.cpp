// Registration and password recovery against the development game server.
#include <gtest/gtest.h>

#include "cmd/launcher/engine/login.hpp"
#include "cmd/launcher/engine/register.hpp"
#include "testpeers/devserver/server.hpp"

namespace launcher {
namespace {

class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = devserver::server::start({});
    ASSERT_TRUE(s) << s.error().text();
    srv = std::move(*s);
  }
  std::shared_ptr<const registrationSession> session() {
    auto r = newRegistrationSession(srv->origin(), false);
    EXPECT_TRUE(r) << r.error().text();
    return *r;
  }
  void sw(std::string_view name, std::string_view value) { ASSERT_TRUE(srv->setSwitch(name, value)); }
  static std::string text(const kt::result<>& r) { return r ? "(ok)" : r.error().text(); }

  std::unique_ptr<devserver::server> srv;
};

TEST_F(RegisterTest, CaptchaPictures) {
  struct row {
    std::string mode, want;  // want empty: decoded
  } rows[] = {
      {"", ""},
      {"max", ""},
      {"at-limit", ""},
      {"wide", "ảnh CAPTCHA không hợp lệ"},
      {"tall", "ảnh CAPTCHA không hợp lệ"},
      {"not-png", "ảnh CAPTCHA không hợp lệ"},
      {"over-limit", "không đọc được phản hồi đăng ký"},
      // The header is read before its CRC is checked; the decoding refuses the picture.
      {"bad-crc", "ảnh PNG hỏng hoặc không đọc được"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    srv->resetSwitches();
    if (!r.mode.empty()) sw("captcha", r.mode);
    auto img = session()->captcha(kt::background());
    if (r.want.empty()) {
      ASSERT_TRUE(img) << img.error().text();
      EXPECT_GT(img->width, 0u);
      EXPECT_LE(img->width, captchaMaxWidth);
      EXPECT_LE(img->height, captchaMaxHeight);
      EXPECT_EQ(img->rgba.size(), std::size_t{img->width} * img->height * 4);
    } else {
      ASSERT_FALSE(img);
      EXPECT_EQ(img.error().text(), r.want);
    }
  }
}

TEST_F(RegisterTest, RegistrationReplies) {
  sw("captcha.code", "4321");
  const registrationForm form{"  nguoimoi ", " moi@game.vn ", "mật khẩu", "mật khẩu", " 4321 "};

  auto s = session();
  // The code is bound to the picture's cookies: a session that never fetched one is refused.
  EXPECT_EQ(text(session()->registerAccount(kt::background(), form)), "mã CAPTCHA sai hoặc đã hết hạn");

  ASSERT_TRUE(s->captcha(kt::background()));
  EXPECT_EQ(text(s->registerAccount(kt::background(), form)), "(ok)");
  // The account exists now, and signs in with the password as typed.
  ASSERT_TRUE(s->captcha(kt::background()));
  EXPECT_EQ(text(s->registerAccount(kt::background(), form)), "tài khoản đã tồn tại");
  auto c = newServerClient(srv->origin(), false);
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->login(kt::background(), "nguoimoi", "mật khẩu"));

  auto wrong = form;
  wrong.user = "khac";
  wrong.code = "1111";
  ASSERT_TRUE(s->captcha(kt::background()));
  EXPECT_EQ(text(s->registerAccount(kt::background(), wrong)), "mã CAPTCHA sai hoặc đã hết hạn");

  auto invalid = form;
  invalid.confirmation = "khác";
  const auto before = srv->requestCount("/auth/register.ashx");
  EXPECT_EQ(text(s->registerAccount(kt::background(), invalid)), "hai mật khẩu chưa khớp");
  EXPECT_EQ(srv->requestCount("/auth/register.ashx"), before);
}

TEST_F(RegisterTest, ForcedReplies) {
  const registrationForm form{"ai", "a@b.vn", "123456", "123456", "1"};
  struct row {
    std::string sw, value, want;
  } rows[] = {
      {"register", "OK", "máy chủ từ chối đăng ký"},
      {"register", " exit ", "tài khoản đã tồn tại"},
      {"register", "Sai mã bảo mật!", "mã CAPTCHA sai hoặc đã hết hạn"},
      {"register", "ok", "(ok)"},
      {"status:/auth/register.ashx", "503", "máy chủ trả HTTP 503"},
      {"body-size:/auth/register.ashx", "4097", "không đọc được phản hồi đăng ký"},
      {"redirect:/auth/register.ashx", "/", "máy chủ trả HTTP 302"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sw + "=" + r.value);
    srv->resetSwitches();
    sw(r.sw, r.value);
    EXPECT_EQ(text(session()->registerAccount(kt::background(), form)), r.want);
  }
}

TEST_F(RegisterTest, NoReply) {
  auto s = session();
  srv->stop();
  auto got = s->captcha(kt::background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "không nhận được phản hồi từ máy chủ");
}

TEST_F(RegisterTest, Forgot) {
  sw("captcha.code", "77");
  auto s = session();
  ASSERT_TRUE(s->captcha(kt::background()));
  auto ok = s->forgot(kt::background(), " demo ", " demo@example.com ", " 77 ");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_FALSE(ok->empty());

  auto wrong = s->forgot(kt::background(), "demo", "demo@example.com", "99");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "Mã bảo mật không đúng hoặc đã hết hạn.");

  sw("forgot", "non-json");
  auto nonJSON = s->forgot(kt::background(), "demo", "demo@example.com", "77");
  ASSERT_TRUE(nonJSON) << nonJSON.error().text();
  EXPECT_EQ(*nonJSON, "");

  srv->resetSwitches();
  sw("status:/api/launcher/forgot", "502 <html>");
  auto status = s->forgot(kt::background(), "demo", "demo@example.com", "77");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "máy chủ trả HTTP 502");

  // The request is compact JSON with the keys in this order and the text made HTML-safe.
  bool seen = false;
  for (const auto& r : srv->requests())
    if (r.path == "/api/launcher/forgot" && r.body.find("<") == std::string::npos) seen = true;
  EXPECT_TRUE(seen);
}

TEST_F(RegisterTest, ForgotBodyIsEncodedInKeyOrder) {
  auto s = session();
  (void)s->forgot(kt::background(), "a<b>", "e&f", "c");
  const auto reqs = srv->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().body, R"({"Account":"a\u003cb\u003e","Code":"c","Email":"e\u0026f"})");
}

}  // namespace
}  // namespace launcher
