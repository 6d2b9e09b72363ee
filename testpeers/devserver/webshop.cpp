// The web pages that the launcher shows in its frames through the page proxy: the home page and
// the shop and account pages. Like the real ones they set a cookie of their own and forbid being
// framed, and they show the signed-in account when the session cookie arrived. Beside them: an
// echo of posted bodies, redirects to this host written in capitals and to another host, and a
// large page.
#include "testpeers/devserver/router.hpp"

namespace devserver {
namespace {

// The large page's size; the "body-size:/webshop/big.html" switch changes it.
constexpr std::size_t bigPageSize = 6 * 1024 * 1024;

struct shopPage {
  const char* path;
  const char* title;
};

constexpr shopPage shopPages[] = {
    {"/", "Trang chủ"},
    {"/webshop/napthe.html", "Nạp thẻ"},
    {"/webshop/changemoney.html", "Đổi tiền"},
    {"/webshop/vip.html", "VIP"},
    {"/webshop/history.html", "Lịch sử giao dịch"},
    {"/webshop/account.html", "Tài khoản"},
};

reply html(std::string body) {
  reply r = reply::text(std::move(body));
  r.contentType = "text/html; charset=utf-8";
  return r;
}

reply shop(const incoming& in, serverState& st, const char* title) {
  const std::string user = signedInUser(in, st);
  const std::string who = user.empty() ? "<p id=\"guest\">Bạn chưa đăng nhập.</p>"
                                       : "<p id=\"user\">Tài khoản: " + htmlEscape(user) + "</p>";
  reply r = html("<!DOCTYPE html>\n<html lang=\"vi\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + std::string(title) +
                 "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n" + who + "\n</body>\n</html>\n");
  r.headers.emplace_back("Set-Cookie", "shop_seen=1; Path=/");
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
  return r;
}

reply echo(const incoming& in, serverState&) {
  reply r = reply::text(in.body());
  if (std::string type = in.header("Content-Type"); !type.empty()) r.contentType = type;
  return r;
}

reply redirectTo(std::string location) {
  reply r = reply::text("Đã chuyển tới " + location, 302);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// This host, scheme and name in capitals.
reply goUpper(const incoming& in, serverState&) {
  originParts o = originParts::parse(in.selfOrigin);
  o.alter("host-case");
  for (char& c : o.scheme) c = static_cast<char>(c - 'a' + 'A');
  return redirectTo(o.text() + "/webshop/vip.html?from=upper");
}

reply goAway(const incoming& in, serverState&) {
  originParts o = originParts::parse(in.selfOrigin);
  o.alter("other-host");
  return redirectTo(o.text() + "/webshop/vip.html");
}

// Numbered lines, so that a lost or repeated piece shows.
reply big(const incoming&, serverState&) {
  static const std::string body = [] {
    std::string s;
    s.reserve(bigPageSize + 64);
    for (std::size_t line = 0; s.size() < bigPageSize; ++line) s += "Dòng " + std::to_string(line) + " của trang lớn.\n";
    s.resize(bigPageSize);
    return s;
  }();
  return reply::text(body);
}

}  // namespace

void addWebshopRoutes(router& r) {
  for (const auto& p : shopPages)
    r.add(p.path, {"GET", "HEAD", "POST"}, [title = p.title](const incoming& in, serverState& st) { return shop(in, st, title); });
  r.add("/webshop/echo", {"POST"}, echo);
  r.add("/webshop/go-upper", {"GET", "HEAD"}, goUpper);
  r.add("/webshop/go-away", {"GET", "HEAD"}, goAway);
  r.add("/webshop/big.html", {"GET", "HEAD"}, big);
}

}  // namespace devserver
