#include "cmd/launcher/engine/register.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(RegistrationForm, Validate) {
  const registrationForm good{"nguoichoi", "a@b.vn", "matkhau", "matkhau", "1234"};
  auto with = [&](auto change) {
    registrationForm f = good;
    change(f);
    return f;
  };
  const std::string viet100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "đ";  // two bytes each
    return s;
  }();
  struct row {
    const char* name;
    registrationForm form;
    const char* err;  // nullptr: passes
  } rows[] = {
      {"good", good, nullptr},
      {"name of 200 bytes", with([](auto& f) { f.user = std::string(200, 'a'); }), nullptr},
      {"name of 201 bytes", with([](auto& f) { f.user = std::string(201, 'a'); }), "hãy nhập tên tài khoản hợp lệ"},
      {"100 two-byte letters", with([&](auto& f) { f.user = viet100; }), nullptr},
      {"101 two-byte letters", with([&](auto& f) { f.user = viet100 + "đ"; }), "hãy nhập tên tài khoản hợp lệ"},
      {"blank name", with([](auto& f) { f.user = " \t "; }), "hãy nhập tên tài khoản hợp lệ"},
      {"name checked before email", with([](auto& f) { f.user = ""; f.email = "x"; }), "hãy nhập tên tài khoản hợp lệ"},
      {"domain without dot", with([](auto& f) { f.email = "a@b"; }), "hãy nhập email hợp lệ"},
      {"two at signs", with([](auto& f) { f.email = "a@b@c.vn"; }), "hãy nhập email hợp lệ"},
      {"blank inside", with([](auto& f) { f.email = "a b@c.vn"; }), "hãy nhập email hợp lệ"},
      {"nothing before at", with([](auto& f) { f.email = "@c.vn"; }), "hãy nhập email hợp lệ"},
      {"no at", with([](auto& f) { f.email = "a.vn"; }), "hãy nhập email hợp lệ"},
      {"blanks around email", with([](auto& f) { f.email = "  a@b.vn \n"; }), nullptr},
      {"six vietnamese letters", with([](auto& f) { f.password = f.confirmation = "mậtkhẩ"; }), nullptr},
      {"five letters", with([](auto& f) { f.password = f.confirmation = "mậtkh"; }), "mật khẩu cần ít nhất 6 ký tự"},
      {"blanks count", with([](auto& f) { f.password = f.confirmation = "   ab "; }), nullptr},
      {"confirmation with trailing blank", with([](auto& f) { f.confirmation = "matkhau "; }), "hai mật khẩu chưa khớp"},
      {"blank code", with([](auto& f) { f.code = "  "; }), "hãy nhập mã CAPTCHA"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto got = r.form.validate();
    if (r.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), r.err);
    } else {
      EXPECT_TRUE(got) << got.error().text();
    }
  }
}

}  // namespace
}  // namespace launcher
