// The web page proxy between a page and the development game server, both on loopback: the
// admission token and cookie, what is rewritten on the way to the server and back, the limits,
// streaming and closing.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fstream>
#include <unistd.h>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/launcher/engine/login.hpp"
#include "cmd/launcher/engine/proxy.hpp"
#include "lib/cookiejar.hpp"
#include "lib/formenc.hpp"
#include "lib/httpclient.hpp"
#include "lib/url.hpp"
#include "testpeers/devserver/server.hpp"
#include "testsupport/httpserver.hpp"
#include "testsupport/lookup.hpp"
#include "testsupport/sanitizers.hpp"
#include "testsupport/testdata.hpp"

namespace launcher {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A guard against hanging forever on a proxy that stopped answering; no test measures time.
constexpr auto ioGuard = 60s;

std::uint16_t portOf(const std::string& base) {
  return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

struct pageReply {
  std::string err;  // transport failure, empty when a response arrived
  unsigned status = 0;
  http::fields headers;
  std::string body;

  [[nodiscard]] std::string header(std::string_view name) const {
    auto it = headers.find(beast::string_view(name.data(), name.size()));
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  [[nodiscard]] bool has(std::string_view name) const {
    return headers.find(beast::string_view(name.data(), name.size())) != headers.end();
  }
};

using headerList = std::vector<std::pair<std::string, std::string>>;

// A page's side of the conversation: one keep-alive connection to a loopback port, opened again
// when the other side closes it.
class pageClient {
 public:
  explicit pageClient(std::uint16_t port) : port_(port) {}

  pageReply send(const std::string& method, const std::string& target, const headerList& headers = {},
                 std::string body = {}, bool chunked = false, unsigned version = 11) {
    http::request<http::string_body> req{http::string_to_verb(method), target, version};
    if (req.method() == http::verb::unknown) req.method_string(method);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    for (const auto& [k, v] : headers) {
      if (kt::equalFoldASCII(k, "Host")) req.set(http::field::host, v);
      else req.insert(k, v);
    }
    req.body() = std::move(body);
    if (chunked) req.chunked(true);
    else if (!req.body().empty() || method == "POST") req.prepare_payload();
    return exchange(req);
  }
  pageReply get(const std::string& target, const headerList& headers = {}) { return send("GET", target, headers); }

  [[nodiscard]] int connects() const { return connects_; }

 private:
  pageReply exchange(http::request<http::string_body>& req) {
    pageReply out;
    beast::error_code ec;
    if (!stream_) {
      stream_.emplace(ioc_);
      stream_->expires_after(ioGuard);
      stream_->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
      if (ec) {
        stream_.reset();
        out.err = ec.message();
        return out;
      }
      ++connects_;
    }
    stream_->expires_after(ioGuard);
    http::write(*stream_, req, ec);
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    if (req.method() == http::verb::head) p.skip(true);
    if (!ec) http::read(*stream_, buf_, p, ec);
    if (ec) {
      stream_.reset();
      buf_.clear();
      out.err = ec.message();
      return out;
    }
    const auto& res = p.get();
    out.status = res.result_int();
    out.headers = res.base();
    out.body = res.body();
    if (!res.keep_alive()) {
      stream_.reset();
      buf_.clear();
    }
    return out;
  }

  std::uint16_t port_;
  net::io_context ioc_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buf_;
  int connects_ = 0;
};

std::string header(const devserver::loggedRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (kt::equalFoldASCII(k, name)) return v;
  return {};
}

bool hasHeader(const devserver::loggedRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (kt::equalFoldASCII(k, name)) return true;
  return false;
}

// Where a browser goes after a redirect to loc, read against a page of http://proxyHost the way
// the URL standard parses it: C0 controls and spaces cut from both ends, tab and line breaks
// dropped everywhere, "\" read as "/", "//" starting an authority (any further slashes skipped),
// user information dropped. Gives "scheme://host" (with port) or "scheme:" for schemes that are
// not web addresses.
std::string browserTarget(std::string loc, const std::string& proxyHost) {
  auto lower = [](std::string_view s) { return kt::lowerASCII(s); };
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  while (!loc.empty() && static_cast<unsigned char>(loc.front()) <= 0x20) loc.erase(0, 1);
  while (!loc.empty() && static_cast<unsigned char>(loc.back()) <= 0x20) loc.pop_back();
  std::erase_if(loc, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  const std::string here = "http://" + proxyHost;

  std::string scheme = "http";
  std::string_view rest = loc;
  bool authority = false;
  std::size_t i = 0;
  const auto alpha = [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
  if (!loc.empty() && alpha(loc[0])) {
    i = 1;
    while (i < loc.size() && (alpha(loc[i]) || (loc[i] >= '0' && loc[i] <= '9') || loc[i] == '+' || loc[i] == '-' ||
                              loc[i] == '.'))
      ++i;
  }
  if (i > 0 && i < loc.size() && loc[i] == ':') {
    scheme = lower(loc.substr(0, i));
    rest = rest.substr(i + 1);
    if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss" && scheme != "ftp")
      return scheme + ":";
    // "http:x" against an http page is a relative reference.
    if (scheme == "http" && (rest.empty() || !slash(rest[0]))) return here;
    authority = true;
  } else if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
    authority = true;
  }
  if (!authority) return here;
  while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
  std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  return scheme + "://" + lower(host);
}

bool headerSafe(std::string_view v) {
  for (char c : v)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return false;
  return true;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = devserver::server::start({});
    ASSERT_TRUE(s) << s.error().text();
    srv = std::move(*s);
    client = signedIn(srv->origin());
    ASSERT_TRUE(client);
    proxy = started(client);
    ASSERT_TRUE(proxy);
  }
  void TearDown() override {
    proxy.reset();
    srv.reset();
  }

  std::shared_ptr<const serverClient> signedIn(const std::string& origin) {
    auto c = newServerClient(origin, false);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return nullptr;
    auto ok = (*c)->login(kt::background(), devserver::demoUser, devserver::demoPassword);
    EXPECT_TRUE(ok) << ok.error().text();
    return *c;
  }

  static std::unique_ptr<serverProxy> started(std::shared_ptr<const serverClient> c) {
    auto p = startServerProxy(std::move(c));
    EXPECT_TRUE(p) << p.error().text();
    return p ? std::move(*p) : nullptr;
  }

  [[nodiscard]] std::uint16_t port() const { return portOf(proxy->Base); }
  [[nodiscard]] std::string admitted() const { return "lt=" + proxy->token; }
  [[nodiscard]] headerList withCookie() const { return {{"Cookie", admitted()}}; }
  void sw(std::string_view name, std::string_view value) { ASSERT_TRUE(srv->setSwitch(name, value)); }

  [[nodiscard]] std::optional<devserver::loggedRequest> lastSeen(std::string_view path) const {
    auto log = srv->requests();
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->path == path) return *it;
    return std::nullopt;
  }

  [[nodiscard]] std::string sessionID() const {
    for (const auto& c : client->jar()->cookies(boost::urls::url_view(srv->origin() + "/")))
      if (c.name == devserver::sessionCookie) return c.value;
    return {};
  }

  std::unique_ptr<devserver::server> srv;
  std::shared_ptr<const serverClient> client;
  std::unique_ptr<serverProxy> proxy;
};

TEST_F(ProxyTest, TokenBaseAndEntry) {
  ASSERT_EQ(proxy->token.size(), 48u);
  EXPECT_EQ(proxy->token.find_first_not_of("0123456789abcdef"), std::string::npos) << proxy->token;
  EXPECT_TRUE(proxy->Base.starts_with("http://127.0.0.1:")) << proxy->Base;
  EXPECT_GT(port(), 0);
  EXPECT_EQ(proxy->entry("/webshop/vip.html"),
            proxy->Base + "/__enter?t=" + proxy->token + "&p=%2Fwebshop%2Fvip.html");
  EXPECT_EQ(proxy->entry("/a b?c=d&e"), proxy->Base + "/__enter?t=" + proxy->token + "&p=%2Fa+b%3Fc%3Dd%26e");
}

TEST_F(ProxyTest, EntryAdmitsTheFrameToTheSignedInPage) {
  pageClient page(port());
  const std::string entry = proxy->entry("/webshop/vip.html");
  auto in = page.get(entry.substr(proxy->Base.size()));
  ASSERT_EQ(in.status, 303u) << in.err << in.body;
  EXPECT_EQ(in.header("Location"), "/webshop/vip.html");
  EXPECT_EQ(in.header("Set-Cookie"), "lt=" + proxy->token + "; Path=/; HttpOnly; SameSite=Lax");

  auto shop = page.get("/webshop/vip.html", withCookie());
  ASSERT_EQ(shop.status, 200u) << shop.err << shop.body;
  EXPECT_NE(shop.body.find("Tài khoản: demo"), std::string::npos) << shop.body;
  EXPECT_EQ(shop.header("Content-Type"), "text/html; charset=utf-8");
  // One connection carried both.
  EXPECT_EQ(page.connects(), 1);
}

TEST_F(ProxyTest, Admission) {
  const std::string t = proxy->token;
  std::string wrong = t;
  wrong[47] = wrong[47] == '0' ? '1' : '0';
  struct row {
    const char* name;
    std::string query;
    bool cookie;
    unsigned status;
    std::string location;
  };
  const row rows[] = {
      {"path and query", "t=" + t + "&p=" + kt::queryEscape("/webshop/vip.html?x=1&y=%2F"), false, 303,
       "/webshop/vip.html?x=1&y=%2F"},
      {"p absent", "t=" + t, false, 303, "/"},
      {"p empty", "t=" + t + "&p=", false, 303, "/"},
      {"two slashes", "t=" + t + "&p=" + kt::queryEscape("//evil.example/x"), false, 303, "/"},
      {"backslash", "t=" + t + "&p=" + kt::queryEscape("/a\\b"), false, 303, "/"},
      {"slash backslash", "t=" + t + "&p=" + kt::queryEscape("/\\evil.example"), false, 303, "/"},
      {"no leading slash", "t=" + t + "&p=webshop/vip.html", false, 303, "/"},
      {"tab after slash", "t=" + t + "&p=/%09/evil.example", false, 303, "/"},
      {"line break", "t=" + t + "&p=/a%0D%0ASet-Cookie:%20x=1", false, 303, "/"},
      {"space", "t=" + t + "&p=/a+b", false, 303, "/"},
      {"dot segments", "t=" + t + "&p=" + kt::queryEscape("/webshop/./x/../vip.html"), false, 303, "/webshop/vip.html"},
      {"above the root", "t=" + t + "&p=" + kt::queryEscape("/../../webshop//vip.html"), false, 303,
       "/webshop/vip.html"},
      {"dots reaching two slashes", "t=" + t + "&p=" + kt::queryEscape("/.//evil.example"), false, 303,
       "/evil.example"},
      {"trailing slash kept", "t=" + t + "&p=" + kt::queryEscape("/webshop/"), false, 303, "/webshop/"},
      {"beyond ASCII", "t=" + t + "&p=" + kt::queryEscape("/trang/ví.html?q=ví"), false, 303,
       "/trang/v%C3%AD.html?q=v%C3%AD"},
      {"first t counts", "t=" + t + "&t=x&p=/a", false, 303, "/a"},
      {"wrong token", "t=" + wrong + "&p=/a", false, 403, ""},
      {"wrong token, valid cookie", "t=" + wrong + "&p=/a", true, 403, ""},
      {"token cut short", "t=" + t.substr(0, 47) + "&p=/a", true, 403, ""},
      {"token too long", "t=" + t + "0&p=/a", true, 403, ""},
      {"no token", "p=/a", true, 403, ""},
      {"first t wrong", "t=x&t=" + t + "&p=/a", false, 403, ""},
  };
  pageClient page(port());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = page.get("/__enter?" + r.query, r.cookie ? withCookie() : headerList{});
    ASSERT_EQ(res.status, r.status) << res.err << res.body;
    if (r.status == 303) {
      EXPECT_EQ(res.header("Location"), r.location);
      EXPECT_EQ(res.header("Set-Cookie"), "lt=" + t + "; Path=/; HttpOnly; SameSite=Lax");
    } else {
      EXPECT_EQ(res.body, "forbidden\n");
      EXPECT_FALSE(res.has("Set-Cookie"));
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Nothing of it reached the server.
  EXPECT_EQ(srv->requestCount("/__enter"), 0u);
}

TEST_F(ProxyTest, CookieAndMethodGate) {
  struct row {
    const char* name;
    const char* method;
    std::string cookie;  // empty: none
    unsigned status;
    const char* body;    // nullptr: the page's own
  };
  const std::string t = proxy->token;
  const row rows[] = {
      {"no cookie", "GET", "", 403, "forbidden\n"},
      {"wrong cookie", "GET", "lt=" + std::string(48, 'a'), 403, "forbidden\n"},
      {"first lt is wrong", "GET", "lt=x; lt=" + t, 403, "forbidden\n"},
      {"other cookies first", "GET", "a=1; lt=" + t + "; b=2", 200, nullptr},
      {"quoted", "GET", "lt=\"" + t + "\"", 200, nullptr},
      {"PUT admitted", "PUT", "lt=" + t, 405, "method not allowed\n"},
      {"DELETE admitted", "DELETE", "lt=" + t, 405, "method not allowed\n"},
      {"lower-case get admitted", "get", "lt=" + t, 405, "method not allowed\n"},
      {"PUT without cookie", "PUT", "", 403, "forbidden\n"},
      {"POST admitted", "POST", "lt=" + t, 200, nullptr},
  };
  pageClient page(port());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto before = srv->requestCount("/webshop/vip.html");
    auto res = page.send(r.method, "/webshop/vip.html", r.cookie.empty() ? headerList{} : headerList{{"Cookie", r.cookie}});
    ASSERT_EQ(res.status, r.status) << res.err << res.body;
    if (r.body) {
      EXPECT_EQ(res.body, r.body);
      EXPECT_EQ(srv->requestCount("/webshop/vip.html"), before);
    } else {
      EXPECT_NE(res.body.find("Tài khoản: demo"), std::string::npos);
    }
  }
}

TEST_F(ProxyTest, CookiesAndFramingHeaders) {
  // The server's page does send all three.
  pageClient direct(srv->port());
  auto plain = direct.get("/webshop/vip.html");
  ASSERT_EQ(plain.status, 200u) << plain.err;
  ASSERT_TRUE(plain.has("Set-Cookie") && plain.has("X-Frame-Options") && plain.has("Content-Security-Policy"));

  pageClient page(port());
  auto res = page.get("/webshop/vip.html", {{"Cookie", admitted() + "; page_own=1"},
                                            {"Cookie", std::string(devserver::sessionCookie) + "=forged"}});
  ASSERT_EQ(res.status, 200u) << res.err << res.body;
  EXPECT_FALSE(res.has("Set-Cookie"));
  EXPECT_FALSE(res.has("X-Frame-Options"));
  EXPECT_FALSE(res.has("Content-Security-Policy"));
  EXPECT_NE(res.body.find("Tài khoản: demo"), std::string::npos);

  auto seen = lastSeen("/webshop/vip.html");
  ASSERT_TRUE(seen);
  const std::string id = sessionID();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(header(*seen, "Cookie"), std::string(devserver::sessionCookie) + "=" + id);
  // The shop page's own cookie did not land in the client's jar either.
  for (const auto& c : client->jar()->cookies(boost::urls::url_view(srv->origin() + "/")))
    EXPECT_NE(c.name, "shop_seen");
}

TEST_F(ProxyTest, RequestHeadersRewritten) {
  pageClient page(port());
  const std::string self = proxy->Base;
  auto res = page.send("POST", "/webshop/echo?x=1",
                       {{"Cookie", admitted()},
                        {"Referer", self + "/webshop/vip.html"},
                        {"Origin", self},
                        {"X-Forwarded-For", "203.0.113.9"},
                        {"X-Forwarded-Host", "evil.example"},
                        {"Connection", "keep-alive, X-Private"},
                        {"X-Private", "1"},
                        {"Keep-Alive", "timeout=5"},
                        {"Proxy-Authorization", "Basic eDp5"},
                        {"Upgrade", "websocket"},
                        {"TE", "trailers"},
                        {"Content-Type", "application/x-www-form-urlencoded"},
                        {"X-Kept", "yes"}},
                       "a=1");
  ASSERT_EQ(res.status, 200u) << res.err << res.body;
  EXPECT_EQ(res.body, "a=1");
  auto seen = lastSeen("/webshop/echo");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->target, "/webshop/echo?x=1");
  EXPECT_EQ(header(*seen, "Host"), client->base().host);
  EXPECT_EQ(header(*seen, "Referer"), client->origin() + "/");
  EXPECT_EQ(header(*seen, "Origin"), client->origin());
  EXPECT_EQ(header(*seen, "X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(header(*seen, "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(header(*seen, "X-Kept"), "yes");
  for (const char* gone : {"X-Private", "Keep-Alive", "Proxy-Authorization", "Upgrade", "TE", "X-Forwarded-Host"})
    EXPECT_FALSE(hasHeader(*seen, gone)) << gone;
  EXPECT_FALSE(hasHeader(*seen, "Connection"));
  EXPECT_EQ(header(*seen, "Content-Length"), "3");

  // No Origin, or an empty one: none reaches the server.
  for (const headerList& h : {headerList{{"Cookie", admitted()}}, headerList{{"Cookie", admitted()}, {"Origin", ""}}}) {
    auto again = page.get("/webshop/vip.html", h);
    ASSERT_EQ(again.status, 200u) << again.err;
    auto s = lastSeen("/webshop/vip.html");
    ASSERT_TRUE(s);
    EXPECT_FALSE(hasHeader(*s, "Origin"));
    EXPECT_EQ(header(*s, "Referer"), client->origin() + "/");
  }
}

TEST_F(ProxyTest, RedirectsFromTheServer) {
  const std::string o = srv->origin();
  const std::string hostUpper = "HTTP://" + client->base().host;
  struct row {
    const char* name;
    std::string location;  // sent by the server
    unsigned status;
    std::string want;      // as the page receives it
  };
  const row rows[] = {
      {"own origin", o + "/webshop/vip.html?x=1", 302, "/webshop/vip.html?x=1"},
      {"own origin, no path", o, 302, "/"},
      {"scheme in capitals", hostUpper + "/a", 302, "/a"},
      {"fragment dropped", o + "/a#top", 302, "/a"},
      {"two slashes after the host", o + "//evil.example/x", 302, "/.//evil.example/x"},
      {"relative", "/webshop/vip.html", 302, "/webshop/vip.html"},
      {"relative, two slashes", "//evil.example/x", 302, "//evil.example/x"},
      {"another host", "http://127.0.0.2:" + std::to_string(srv->port()) + "/a", 302,
       "http://127.0.0.2:" + std::to_string(srv->port()) + "/a"},
      {"another port", "http://127.0.0.1:1/a", 302, "http://127.0.0.1:1/a"},
      {"other scheme", "https://" + client->base().host + "/a", 302, "https://" + client->base().host + "/a"},
      {"user information", "http://demo@" + client->base().host + "/a", 302, "http://demo@" + client->base().host + "/a"},
      {"a space, escaped", o + "/a b", 302, "/a%20b"},
      {"unparsable", o + "/a%zz", 302, o + "/a%zz"},
      {"control character", "/a\x01" "b", 502, ""},
  };
  pageClient page(port());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    sw("redirect:/webshop/go", "302 " + r.location);
    auto res = page.get("/webshop/go", withCookie());
    ASSERT_EQ(res.status, r.status) << res.err << res.body;
    if (r.status == 502) {
      EXPECT_EQ(res.body, "Không kết nối được máy chủ.\n");
      EXPECT_FALSE(res.has("Location"));
    } else {
      EXPECT_EQ(res.header("Location"), r.want);
    }
  }

  auto away = page.get("/webshop/go-away", withCookie());
  ASSERT_EQ(away.status, 302u) << away.err;
  EXPECT_EQ(away.header("Location"), "http://127.0.0.2:" + std::to_string(srv->port()) + "/webshop/vip.html");
}

TEST_F(ProxyTest, RedirectToTheOwnHostInCapitals) {
  // A host name with letters: the session of a client on "localhost".
  auto local = signedIn("http://localhost:" + std::to_string(srv->port()));
  ASSERT_TRUE(local);
  auto p = started(local);
  ASSERT_TRUE(p);
  pageClient page(portOf(p->Base));
  auto res = page.get("/webshop/go-upper", {{"Cookie", "lt=" + p->token}});
  ASSERT_EQ(res.status, 302u) << res.err << res.body;
  EXPECT_EQ(res.header("Location"), "/webshop/vip.html?from=upper");
  // What the server wrote, for the record.
  pageClient direct(srv->port());
  auto raw = direct.get("/webshop/go-upper", {{"Host", "localhost:" + std::to_string(srv->port())}});
  EXPECT_EQ(raw.header("Location"), "HTTP://LOCALHOST:" + std::to_string(srv->port()) + "/webshop/vip.html?from=upper");
}

TEST_F(ProxyTest, OpenRedirectPayloadsStayOnTheProxy) {
  std::ifstream in(kt::testing::testdataDir() / "proxy" / "Open-Redirect-payloads.txt", std::ios::binary);
  ASSERT_TRUE(in) << "testdata/proxy/Open-Redirect-payloads.txt";
  std::vector<std::string> payloads;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) payloads.push_back(line);
  ASSERT_GT(payloads.size(), 200u);

  const std::string host = "127.0.0.1:" + std::to_string(port());
  const std::string here = "http://" + host;
  // The reader itself tells the ways out from the ways in.
  for (const char* away : {"//evil.example", "/\\evil.example", "\\/evil.example", "/\t/evil.example", " //evil.example",
                           "http:\\\\evil.example", "https:evil.example", "http://x@evil.example/", "javascript:alert(1)"})
    EXPECT_NE(browserTarget(away, host), here) << away;
  for (const std::string& stay : {std::string("/a"), std::string("a"), std::string("http:a"), std::string("?x"),
                                  std::string("/.//evil.example"), std::string("/%2F%2Fevil.example"), here + "/x"})
    EXPECT_EQ(browserTarget(stay, host), here) << stay;
  pageClient page(port());
  int rewritten = 0;
  for (const auto& p : payloads) {
    SCOPED_TRACE(p);
    // As the admission target: decoded from an escaped value, and as written into the query.
    for (const std::string& q : {kt::queryEscape(p), p}) {
      auto res = page.get("/__enter?t=" + proxy->token + "&p=" + q);
      ASSERT_EQ(res.status, 303u) << res.err << res.body;
      const std::string loc = res.header("Location");
      EXPECT_TRUE(headerSafe(loc)) << loc;
      EXPECT_EQ(browserTarget(loc, host), here) << loc;
    }
    // As a server's Location, alone and after the server's own origin: what the proxy rewrote
    // must lead to the proxy.
    for (const std::string& loc : {p, srv->origin() + p}) {
      ASSERT_TRUE(srv->setSwitch("redirect:/webshop/go", "302 " + loc));
      auto res = page.get("/webshop/go", withCookie());
      ASSERT_EQ(res.status, 302u) << res.err << res.body;
      const std::string got = res.header("Location");
      if (got == loc) continue;
      ++rewritten;
      EXPECT_TRUE(headerSafe(got)) << got;
      EXPECT_EQ(browserTarget(got, host), here) << loc << " -> " << got;
    }
  }
  EXPECT_GT(rewritten, 50);
}

TEST_F(ProxyTest, RequestBodyLimit) {
  struct row {
    const char* name;
    std::size_t size;
    bool chunked;
    unsigned status;
  };
  const row rows[] = {
      {"at the limit", maxProxiedBody, false, 200},
      {"one byte over", maxProxiedBody + 1, false, 413},
      {"at the limit, chunked", maxProxiedBody, true, 200},
      {"one byte over, chunked", maxProxiedBody + 1, true, 413},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    pageClient page(port());
    std::string body(r.size, 'x');
    for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
    const auto before = srv->requestCount("/webshop/echo");
    auto res = page.send("POST", "/webshop/echo", withCookie(), body, r.chunked);
    ASSERT_EQ(res.status, r.status) << res.err;
    if (r.status == 200) {
      EXPECT_TRUE(res.body == body) << res.body.size();
      auto seen = lastSeen("/webshop/echo");
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->bodySize, r.size);
      EXPECT_EQ(header(*seen, "Content-Length"), std::to_string(r.size));
      EXPECT_FALSE(hasHeader(*seen, "Transfer-Encoding"));
    } else {
      EXPECT_EQ(res.body, "nội dung yêu cầu quá lớn\n");
      EXPECT_EQ(srv->requestCount("/webshop/echo"), before);
      EXPECT_EQ(res.header("Connection"), "close");
    }
  }
}

TEST_F(ProxyTest, KeepAliveHeadAndLargePage) {
  pageClient direct(srv->port());
  auto whole = direct.get("/webshop/big.html");
  ASSERT_EQ(whole.status, 200u) << whole.err;
  ASSERT_GT(whole.body.size(), 4u << 20);

  const auto accepted = srv->connectionsAccepted();
  pageClient page(port());
  auto head = page.send("HEAD", "/webshop/big.html", withCookie());
  ASSERT_EQ(head.status, 200u) << head.err;
  EXPECT_EQ(head.header("Content-Length"), std::to_string(whole.body.size()));
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(lastSeen("/webshop/big.html")->method, "HEAD");

  auto big = page.get("/webshop/big.html", withCookie());
  ASSERT_EQ(big.status, 200u) << big.err;
  EXPECT_EQ(big.header("Content-Length"), std::to_string(whole.body.size()));
  EXPECT_TRUE(big.body == whole.body);

  auto after = page.get("/", withCookie());
  ASSERT_EQ(after.status, 200u) << after.err;
  EXPECT_NE(after.body.find("Trang chủ"), std::string::npos);
  EXPECT_EQ(page.connects(), 1);
  // The page connection's requests went to the server on one connection too.
  EXPECT_EQ(srv->connectionsAccepted() - accepted, 1u);
}

TEST_F(ProxyTest, CloseEndsADownloadInFlight) {
  // The server sends the head and half of the page, then nothing more.
  sw("stall:/webshop/big.html", "1");
  net::io_context ioc;
  beast::tcp_stream s(ioc);
  s.expires_after(ioGuard);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port()));
  http::request<http::empty_body> req{http::verb::get, "/webshop/big.html", 11};
  req.set(http::field::host, proxy->Base.substr(7));
  req.set(http::field::cookie, admitted());
  http::write(s, req);

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> p;
  p.body_limit(boost::none);
  http::read_header(s, buf, p);
  ASSERT_EQ(p.get().result_int(), 200u);
  const std::uint64_t full = *p.content_length();
  ASSERT_GT(full, 4u << 20);

  // Pieces arrive while the server still owes the rest: the page is relayed, not collected.
  char piece[65536];
  std::uint64_t got = 0;
  beast::error_code ec;
  while (got < full / 4 && !ec) {
    p.get().body().data = piece;
    p.get().body().size = sizeof piece;
    http::read(s, buf, p, ec);
    if (ec == http::error::need_buffer) ec = {};
    got += sizeof piece - p.get().body().size;
  }
  ASSERT_FALSE(ec) << ec.message();

  proxy->Close();
  while (!ec) {
    p.get().body().data = piece;
    p.get().body().size = sizeof piece;
    http::read(s, buf, p, ec);
    if (ec == http::error::need_buffer) ec = {};
    got += sizeof piece - p.get().body().size;
  }
  EXPECT_NE(ec, beast::error::timeout);
  EXPECT_LT(got, full / 2 + 1);
  EXPECT_FALSE(p.is_done());

  // The listener is gone too; a second Close does nothing.
  tcp::socket again(ioc);
  again.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port()), ec);
  EXPECT_TRUE(ec);
  proxy->Close();
}

// A page's WebSocket through the proxy: the upgrade goes to the server under the same admission
// and cookie rules, and the bytes flow both ways until either side ends or the proxy closes.
TEST_F(ProxyTest, CarriesAWebSocket) {
  namespace websocket = beast::websocket;
  struct row {
    const char* name;
    std::string cookie;  // the page's
    std::string roadSwitch;
    unsigned status;  // of the handshake's answer
  } rows[] = {
      {"admitted", admitted(), "", 101},
      {"no admission cookie", "", "", 403},
      {"a wrong admission cookie", "lt=" + std::string(48, '0'), "", 403},
      {"the server refuses", admitted(), "refuse", 403},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    sw("road", r.roadSwitch);
    net::io_context ioc;
    websocket::stream<beast::tcp_stream> ws(ioc);
    beast::get_lowest_layer(ws).expires_after(ioGuard);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port()));
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      if (!r.cookie.empty()) req.set(http::field::cookie, r.cookie);
      req.set(http::field::origin, proxy->Base);
    }));
    websocket::response_type res;
    beast::error_code ec;
    ws.handshake(res, "127.0.0.1:" + std::to_string(port()), "/ws/road", ec);
    EXPECT_EQ(res.result_int(), r.status) << ec.message();
    if (r.status != 101) {
      EXPECT_TRUE(ec);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(res.count(http::field::set_cookie));
    const auto seen = lastSeen("/ws/road");
    ASSERT_TRUE(seen);
    EXPECT_EQ(header(*seen, "Cookie"), std::string(devserver::sessionCookie) + "=" + sessionID());
    EXPECT_EQ(header(*seen, "Origin"), client->origin());
    EXPECT_EQ(header(*seen, "X-Forwarded-For"), "127.0.0.1");

    // The game service echoes what the page sends, a large message too.
    ws.binary(true);
    for (const std::string& msg : {std::string("xin chào"), std::string(300000, 'g')}) {
      ws.write(net::buffer(msg));
      std::string got;
      while (got.size() < msg.size()) {
        beast::flat_buffer in;
        ws.read(in, ec);
        ASSERT_FALSE(ec) << ec.message();
        got += beast::buffers_to_string(in.data());
      }
      EXPECT_EQ(got, msg);
    }
  }
  sw("road", "");

  // Close ends an open one.
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).expires_after(ioGuard);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port()));
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set(http::field::cookie, admitted()); }));
  ws.handshake("127.0.0.1:" + std::to_string(port()), "/ws/road");
  proxy->Close();
  beast::flat_buffer in;
  beast::error_code ec;
  ws.read(in, ec);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, beast::error::timeout);
}

TEST(ProxyClose, DoesNotWaitForANameLookup) {
  kt::testing::heldLookup held;
  auto c = newServerClient("http://game.example:8080", true, {.resolve = held.func()});
  ASSERT_TRUE(c) << c.error().text();
  auto p = startServerProxy(*c);
  ASSERT_TRUE(p) << p.error().text();
  pageClient page(portOf((*p)->Base));
  auto res = std::async(std::launch::async,
                        [&] { return page.get("/webshop/vip.html", {{"Cookie", "lt=" + (*p)->token}}); });
  ASSERT_TRUE(held.waitFor(1));  // the forwarding hangs in its lookup
  auto closed = std::async(std::launch::async, [&] { (*p)->Close(); });
  EXPECT_EQ(closed.wait_for(kt::testing::waitLimit), std::future_status::ready);
  ASSERT_EQ(res.wait_for(kt::testing::waitLimit), std::future_status::ready);
  EXPECT_NE(res.get().status, 200u);
  EXPECT_EQ(held.waiting(), 1);
}

TEST_F(ProxyTest, ServerGoneGivesBadGateway) {
  srv->stop();
  pageClient page(port());
  auto res = page.get("/webshop/vip.html", withCookie());
  ASSERT_EQ(res.status, 502u) << res.err;
  EXPECT_EQ(res.body, "Không kết nối được máy chủ.\n");
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  auto head = page.send("HEAD", "/webshop/vip.html", withCookie());
  EXPECT_EQ(head.status, 502u) << head.err;
}

TEST_F(ProxyTest, NewProxyNewToken) {
  auto second = started(client);
  ASSERT_TRUE(second);
  EXPECT_NE(second->token, proxy->token);
  EXPECT_NE(second->Base, proxy->Base);
  const std::string old = admitted();
  proxy->Close();

  pageClient page(portOf(second->Base));
  auto res = page.get("/webshop/vip.html", {{"Cookie", old}});
  EXPECT_EQ(res.status, 403u) << res.err;
  auto enter = page.get("/__enter?t=" + proxy->token + "&p=/");
  EXPECT_EQ(enter.status, 403u) << enter.err;
  auto ok = page.get("/webshop/vip.html", {{"Cookie", "lt=" + second->token}});
  EXPECT_EQ(ok.status, 200u) << ok.err;
}

TEST(ProxyTLS, ForwardsToAnHTTPSServerWithItsCertificateChecked) {
  auto s = devserver::server::start({.tls = true});
  ASSERT_TRUE(s) << s.error().text();
  auto& srv = **s;
  auto c = newServerClient(srv.origin(), false, {.extraRootsPEM = srv.caPEM()});
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE((*c)->login(kt::background(), devserver::demoUser, devserver::demoPassword));

  auto trusted = startServerProxy(*c);
  ASSERT_TRUE(trusted) << trusted.error().text();
  // The same session, but a proxy that trusts only the system's roots.
  auto plain = std::make_shared<const serverClient>((*c)->base(), (*c)->jar(), std::make_shared<kt::http::client>());
  auto untrusted = startServerProxy(plain);
  ASSERT_TRUE(untrusted) << untrusted.error().text();

  pageClient a(portOf((*trusted)->Base));
  auto res = a.get("/webshop/account.html", {{"Cookie", "lt=" + (*trusted)->token}});
  EXPECT_EQ(res.status, 200u) << res.err << res.body;
  EXPECT_NE(res.body.find("Tài khoản: demo"), std::string::npos);

  pageClient b(portOf((*untrusted)->Base));
  auto refused = b.get("/webshop/account.html", {{"Cookie", "lt=" + (*untrusted)->token}});
  EXPECT_EQ(refused.status, 502u) << refused.err;
  EXPECT_EQ(refused.body, "Không kết nối được máy chủ.\n");
}

// A server that answers each request with fixed bytes and closes, for bodies without a length
// and bodies that break off.
kt::testing::testServer::handler rawReplies(std::map<std::string, std::string> replies) {
  return [replies = std::move(replies)](const kt::testing::seen& r) {
    auto it = replies.find(r.target);
    return kt::testing::reply{
        .close = true, .raw = it == replies.end() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n" : it->second};
  };
}

TEST(ProxyListener, FailureGivesTheSystemsReason) {
  auto srv = devserver::server::start({});
  ASSERT_TRUE(srv) << srv.error().text();
  if (kt::testing::addressSanitizer) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
  auto c = newServerClient((*srv)->origin(), false);
  ASSERT_TRUE(c);
  // Every descriptor in use: the listener's socket cannot be made.
  std::vector<int> held;
  for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
  const int err = errno;
  auto p = startServerProxy(*c);
  for (int fd : held) ::close(fd);
  ASSERT_EQ(err, EMFILE);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), boost::system::error_code(EMFILE, boost::system::system_category()).message());
}

// A proxy to a test server, with no one signed in.
std::unique_ptr<serverProxy> proxyFor(const kt::testing::testServer& up) {
  auto c = newServerClient(up.url(""), false);
  EXPECT_TRUE(c) << c.error().text();
  if (!c) return nullptr;
  auto p = startServerProxy(*c);
  EXPECT_TRUE(p) << p.error().text();
  return p ? std::move(*p) : nullptr;
}

// The server closes a kept connection when the next request arrives on it, unanswered: the
// proxy asks again on a new connection when the request may be repeated, and answers 502 for a
// POST that already went out.
TEST(ProxyLink, AKeptConnectionTheServerDropsIsDialledAgain) {
  std::mutex mu;
  std::map<int, int> perConnection;
  kt::testing::testServer up([&](const kt::testing::seen& r) {
    std::lock_guard lock(mu);
    if (++perConnection[r.connection] == 2) return kt::testing::reply{.drop = true};
    return kt::testing::reply{.body = "page " + r.method};
  });
  auto p = proxyFor(up);
  ASSERT_TRUE(p);
  const headerList cookie{{"Cookie", "lt=" + p->token}};
  pageClient page(portOf(p->Base));

  struct row {
    const char* method;
    unsigned status;
    std::string body;
    int connections;  // the server's, after the request
  };
  const row rows[] = {
      {"GET", 200, "page GET", 1},
      {"GET", 200, "page GET", 2},   // the first connection dropped it
      {"HEAD", 200, "", 3},          // and the second
      {"POST", 502, "Không kết nối được máy chủ.\n", 3},
      {"POST", 200, "page POST", 4},  // the link went with the failure
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method + std::string(" ") + std::to_string(r.connections));
    auto res = page.send(r.method, "/page", cookie);
    EXPECT_EQ(res.status, r.status) << res.err;
    EXPECT_EQ(res.body, r.body);
    EXPECT_EQ(up.connections(), r.connections);
  }
  EXPECT_EQ(page.connects(), 1);
}

TEST(ProxyBodies, WithoutLengthAndBrokenOff) {
  kt::testing::testServer up(rawReplies({
      {"/chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Frame-Options: DENY\r\n\r\n"
                   "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
      {"/until-close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nread to the end"},
      {"/cut", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"},
      {"/cut-chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
  }));
  auto p = proxyFor(up);
  ASSERT_TRUE(p);
  const headerList cookie{{"Cookie", "lt=" + p->token}};
  pageClient page(portOf(p->Base));

  struct row {
    const char* target;
    unsigned version;
    unsigned status;   // 0: the page's copy must break off
    std::string body;
  };
  const row rows[] = {
      {"/chunked", 11, 200, "hello world"},
      {"/chunked", 10, 200, "hello world"},
      {"/until-close", 11, 200, "read to the end"},
      {"/until-close", 10, 200, "read to the end"},
      // Held until the whole body or a buffer's worth arrived: nothing went out yet.
      {"/cut", 11, 502, "Không kết nối được máy chủ.\n"},
      // Relayed as it came: the head and "hello" went out.
      {"/cut-chunked", 11, 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.target) + " HTTP/1." + std::to_string(r.version % 10));
    auto res = page.send("GET", r.target, cookie, {}, false, r.version);
    if (r.status == 0) {
      EXPECT_FALSE(res.err.empty()) << res.status << " " << res.body;
      continue;
    }
    ASSERT_EQ(res.status, r.status) << res.err;
    if (r.status != 200) {
      EXPECT_EQ(res.body, r.body);
      continue;
    }
    EXPECT_EQ(res.body, r.body);
    EXPECT_FALSE(res.has("X-Frame-Options"));
    if (r.version == 11) EXPECT_EQ(res.header("Transfer-Encoding"), "chunked");
    else EXPECT_FALSE(res.has("Transfer-Encoding"));
  }
}

}  // namespace
}  // namespace launcher
