// Accounts: the account check, the game ticket, registration and password recovery.
#include <algorithm>

#include "lib/unicode.hpp"
#include "testpeers/devserver/router.hpp"

namespace devserver {
namespace {

constexpr std::string_view wrongCode = "Sai mã bảo mật!";

bool secureOrigin(const serverState& st) { return st.origin.starts_with("https:"); }

// Form password goes to checkPassword as it came, while changePassword passes an MD5 digest to the
// same check, so the client is expected to send the digest and not the plain password.
reply checkUser(const incoming& in, serverState& st) {
  auto f = in.form();
  std::string user = first(f, "username");
  bool right = !user.empty() && st.data.checkPassword(user, first(f, "password"));
  reply r = reply::text(right ? "ok" : "Sai tài khoản hoặc mật khẩu.");
  if (right) r.headers.emplace_back("Set-Cookie", sessionCookieHeader(st.data.newSession(user), secureOrigin(st)));
  // Replaces only the text. The cookie above still follows the real check, so a forced "ok" after
  // a wrong password leaves the client signed out.
  if (auto forced = st.switches.get("checkuser")) r.body = *forced;
  return r;
}

// Builds the game address, with mode choosing one deviation from the normal form. A mode that
// matches none of the names here changes nothing in this function beyond what alter does with it.
std::string ticketURL(const incoming& in, std::string user, std::string key, std::string_view mode) {
  originParts o = originParts::parse(in.selfOrigin);
  o.alter(mode);
  std::string path = "/playgame.aspx";
  bool withKey = true;
  if (mode == "other-path") path = "/playgame2.aspx";
  if (mode == "path-case") path = "/PlayGame.aspx";
  if (mode == "other-user") user += "x";
  if (mode == "user-case") user = swapCase(user);
  // An empty key still yields "&key=" with nothing after it, whereas "no-key" drops the whole
  // parameter.
  if (mode == "empty-key") key.clear();
  if (mode == "no-key") withKey = false;

  std::string origin = o.text();
  // Rebuilt from the parts after alter has run, because the user name has to stand between the
  // scheme and the host.
  if (mode == "userinfo") origin = o.scheme + "://" + std::string(demoUser) + "@" + o.host + ":" + std::to_string(o.port);
  // Without an origin the result starts at the path, as in "/playgame.aspx?user=...".
  if (mode == "relative") origin.clear();
  std::string url = origin + path + "?user=" + kt::queryEscape(user);
  if (withKey) url += "&key=" + kt::queryEscape(key);
  return url;
}

// signedInUser also hands back the session id, so that the ticket is made for this user and this
// session together.
reply loginGame(const incoming& in, serverState& st) {
  std::string id;
  std::string user = signedInUser(in, st, &id);
  if (user.empty()) return reply::error(403, "Hãy đăng nhập trước.");
  std::string key = st.data.newTicket(user, id);
  return reply::text(ticketURL(in, user, key, st.switches.value("ticket")));
}

bool hasControl(std::string_view s) {
  // The cast matters for UTF-8 text: where char is signed, bytes from 0x80 up are negative and
  // would count as below 0x20, refusing every accented name.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool plausibleEmail(std::string_view e) {
  auto at = e.find('@');
  if (at == std::string_view::npos || at == 0 || e.find('@', at + 1) != std::string_view::npos) return false;
  std::string_view domain = e.substr(at + 1);
  if (domain.find('.') == std::string_view::npos) return false;
  return e.find_first_of(" \t\r\n") == std::string_view::npos;
}

// What is wrong with a registration form, or the empty text.
std::string registrationProblem(const std::string& user, const std::string& email, const std::string& password,
                                const std::string& repeated) {
  // The limit of 200 counts bytes, so accented names reach it with fewer characters; the password
  // below is counted in characters.
  if (user.empty() || user.size() > 200 || hasControl(user)) return "Tên tài khoản không hợp lệ.";
  if (!plausibleEmail(email)) return "Email không hợp lệ.";
  if (kt::unicode::runeCount(password) < 6) return "Mật khẩu cần ít nhất 6 ký tự.";
  if (password != repeated) return "Hai mật khẩu không khớp.";
  return {};
}

reply registerAccount(const incoming& in, serverState& st) {
  // A forced answer comes before everything else, so it adds no account and leaves the captcha
  // code untouched.
  if (auto forced = st.switches.get("register")) return reply::text(*forced);
  auto f = in.form();
  std::string id = in.cookie(sessionCookie);
  // Passing false keeps the code valid, so a user who mistypes another field can send the form
  // again with the same picture. The code is used up only after the account has been added.
  if (st.data.checkCaptcha(id, first(f, "code"), false) != captchaCheck::ok) return reply::text(std::string(wrongCode));

  std::string user = trimSpace(first(f, "username")), email = trimSpace(first(f, "email"));
  // Unlike the name and the address, the password is not trimmed; blanks at its ends are part of
  // it.
  std::string password = first(f, "password");
  if (auto problem = registrationProblem(user, email, password, first(f, "repassword")); !problem.empty())
    return reply::text(problem);
  switch (st.data.addAccount(user, password, email)) {
    case store::added::exists:
      return reply::text("exit");
    case store::added::full:
      return reply::text("Máy chủ không nhận thêm tài khoản.");
    case store::added::ok:
      break;
  }
  (void)st.data.checkCaptcha(id, first(f, "code"), true);  // a code serves one registration
  return reply::text("ok");
}

// A text member of o whose name matches without regard to case.
std::string member(const boost::json::object& o, std::string_view name) {
  for (const auto& kv : o) {
    std::string_view k(kv.key().data(), kv.key().size());
    if (kt::unicode::equalFold(k, name) && kv.value().is_string()) return std::string(kv.value().get_string());
  }
  return {};
}

reply forgotError(std::string text) { return reply::json({{"error", std::move(text)}}, 400); }

reply forgot(const incoming& in, serverState& st) {
  if (st.switches.value("forgot") == "non-json") return reply::text("<html><body>Đã nhận yêu cầu.</body></html>");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(in.body(), ec);
  if (ec || !v.is_object()) return forgotError("Yêu cầu không hợp lệ.");
  const auto& o = v.get_object();
  std::string account = trimSpace(member(o, "Account")), email = trimSpace(member(o, "Email"));
  std::string code = trimSpace(member(o, "Code"));
  if (account.empty() || email.empty() || code.empty()) return forgotError("Hãy nhập đủ tài khoản, email và mã bảo mật.");
  // Passing true uses the code up here, so each further request needs a new picture. The
  // empty-field test comes first and costs no code.
  if (st.data.checkCaptcha(in.cookie(sessionCookie), code, true) != captchaCheck::ok)
    return forgotError("Mã bảo mật không đúng hoặc đã hết hạn.");
  // The same answer whether or not the account and address match, so that nobody learns which
  // accounts exist. No mail leaves this server.
  return reply::json({{"Message", "Nếu tài khoản và email khớp, hướng dẫn đặt lại mật khẩu đã được gửi tới email."}});
}

}  // namespace

// Gives an empty name when there is no cookie or no such session, and callers take that as signed
// out. sessionID is written only when a session was found.
std::string signedInUser(const incoming& in, serverState& st, std::string* sessionID) {
  std::string id = in.cookie(sessionCookie);
  if (id.empty()) return {};
  auto s = st.data.findSession(id);
  if (!s) return {};
  if (sessionID) *sessionID = id;
  return s->user;
}

// The handlers are local to this source, so they are reached through these entries; signedInUser
// stays outside because the API handlers call it too.
void addAccountRoutes(router& r) {
  r.add("/checkuser.ashx", {"POST"}, checkUser);
  r.add("/LoginGame.aspx", {"GET"}, loginGame);
  r.add("/auth/register.ashx", {"POST"}, registerAccount);
  r.add("/api/launcher/forgot", {"POST"}, forgot);
}

}  // namespace devserver
