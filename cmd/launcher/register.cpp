/*
 * Checks a filled-in registration form field by field on this machine, in a fixed order, and
 * answers with a message the player can act on.
 */
#include "cmd/launcher/register.hpp"

#include "lib/fileio.hpp"
#include "lib/unicode.hpp"

namespace launcher {
namespace {

bool validEmail(std::string_view email) {
  if (email.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  const auto at = email.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = email.substr(at + 1);
  return domain.find('.') != std::string_view::npos && domain.find('@') == std::string_view::npos;
}

}  // namespace

kt::result<> registrationForm::validate() const {
  const std::string_view name = kt::trimSpace(user);
  if (name.empty() || name.size() > 200) return kt::fail("hãy nhập tên tài khoản hợp lệ");
  if (!validEmail(kt::trimSpace(email))) return kt::fail("hãy nhập email hợp lệ");
  // Counts runes of the untrimmed password, whereas the limit of 200 above is in bytes.
  if (kt::unicode::runeCount(password) < 6) return kt::fail("mật khẩu cần ít nhất 6 ký tự");
  if (confirmation != password) return kt::fail("hai mật khẩu chưa khớp");
  if (kt::trimSpace(code).empty()) return kt::fail("hãy nhập mã CAPTCHA");
  return {};
}

}  // namespace launcher
