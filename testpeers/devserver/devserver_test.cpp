// The development server does what the launcher relies on, spoken to over real loopback
// connections.
#include "testpeers/devserver/server.hpp"
#include "testpeers/devserver/http.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <spng.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn in the last test so that the child inherits this process's environment;
// POSIX leaves the declaration to the program.
extern char** environ;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using namespace std::chrono_literals;

// Sign-in takes this digest in the password field, so the tests post it and not the clear text.
constexpr std::string_view demoPasswordMD5 = "1a83060145130ae7350b26b78af102ec";  // MD5 of "matkhau123"

// The outcome of one request. When err is set by a failed connect, write or read, the rest keeps
// its defaults, so a check of status then sees 0 and fails too.
struct exchange {
  std::string err;  // transport failure, empty on success
  unsigned status = 0;
  std::string body;
  std::vector<std::string> setCookies;
  // A field that is absent gives the empty string, because Beast's lookup returns an empty view
  // for it.
  std::string header(http::field f) const { return std::string(headers[f]); }
  http::fields headers;
};

// A minimal HTTP/1.1 client on one keep-alive connection (reopened when the server closes it),
// with a cookie store of name to value.
class testClient {
 public:
  // The scheme of the server's origin decides whether to speak TLS. Leaving caPEM out gives a
  // client that trusts no root, which tlsNeedsTheTestRoot depends on.
  explicit testClient(const devserver::server& srv, std::string caPEM = {})
      : testClient(srv.port(), srv.origin().starts_with("https:"), std::move(caPEM)) {}

  testClient(std::uint16_t port, bool tls, std::string caPEM = {}) : port_(port), tls_(tls) {
    boost::system::error_code ec;
    if (!caPEM.empty()) tlsCtx_.add_certificate_authority(net::buffer(caPEM), ec);
    // An Asio context does not verify the peer unless told to; without this line a client lacking
    // the root would connect just as well.
    tlsCtx_.set_verify_mode(ssl::verify_peer, ec);
  }

  // Kept across reconnects, so a session outlives its connection. A later Set-Cookie of the same
  // name replaces the value; attributes such as Path are not stored or applied.
  std::map<std::string, std::string> cookies;

  exchange get(std::string target) { return send(http::verb::get, std::move(target), {}, {}); }
  exchange post(std::string target, std::string body, std::string type = "application/x-www-form-urlencoded") {
    return send(http::verb::post, std::move(target), std::move(body), std::move(type));
  }

  // Sends one request and waits for the whole reply. It connects on demand, and after a transport
  // failure the next call starts on a new connection.
  exchange send(http::verb method, std::string target, std::string body, std::string type) {
    exchange ex;
    // The short circuit keeps an open connection in use; the sign-in test counts on this when it
    // expects a single accepted connection.
    if (!open_ && !(ex.err = connect()).empty()) return ex;
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    std::string jar;
    for (const auto& [k, v] : cookies) jar += (jar.empty() ? "" : "; ") + k + "=" + v;
    if (!jar.empty()) req.set(http::field::cookie, jar);
    if (!type.empty()) req.set(http::field::content_type, type);
    req.body() = std::move(body);
    // Derives Content-Length from the body, so it has to come after the body is set.
    req.prepare_payload();

    http::response_parser<http::string_body> parser;
    // Well above Beast's default for responses, leaving room for replies that a switch has padded.
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    // The plain and the TLS stream are different types, hence the generic lambda. Capturing locals
    // by reference works because withStream returns after the handlers have run.
    withStream([&](auto& s) {
      // One deadline for the write and the read together: it is not set again between them.
      beast::get_lowest_layer(s).expires_after(10s);
      http::async_write(s, req, [&](boost::system::error_code e, std::size_t) {
        // Assigns and tests in one go; after a failed write no read is started and that error is
        // what the caller gets.
        if ((ec = e)) return;
        // buf_ is a member because a read can take in bytes beyond this reply, and they belong to
        // the next one on the same connection.
        http::async_read(s, buf_, parser, [&](boost::system::error_code e2, std::size_t) { ec = e2; });
      });
    });
    if (ec) {
      open_ = false;
      ex.err = ec.message();
      return ex;
    }
    auto res = parser.release();
    ex.status = res.result_int();
    ex.body = res.body();
    ex.headers = res.base();
    // Walks all the fields because Set-Cookie may occur more than once, and a lookup by name would
    // find just the first.
    for (const auto& f : res)
      if (f.name() == http::field::set_cookie) {
        ex.setCookies.emplace_back(f.value());
        std::string_view c = f.value();
        // Cuts off the attributes, then splits at the first equals sign: "id=ab=c; Path=/" is
        // stored as id with the value "ab=c".
        c = c.substr(0, c.find(';'));
        auto eq = c.find('=');
        cookies[std::string(c.substr(0, eq))] = std::string(c.substr(eq + 1));
      }
    // The server announced that it will close, so the next send must connect again.
    if (!res.keep_alive()) open_ = false;
    return ex;
  }

  // Sends a GET and reads only the head of the reply, leaving the body on the connection.
  std::string sendAndReadHead(std::string target, http::response_parser<http::string_body>& parser) {
    // Connects afresh on every call and sends no cookies. The caller owns the parser, since
    // readRest has to go on with the same one.
    if (std::string err = connect(); !err.empty()) return err;
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    boost::system::error_code ec;
    withStream([&](auto& s) {
      beast::get_lowest_layer(s).expires_after(10s);
      http::async_write(s, req, [&](boost::system::error_code e, std::size_t) {
        if ((ec = e)) return;
        http::async_read_header(s, buf_, parser, [&](boost::system::error_code e2, std::size_t) { ec = e2; });
      });
    });
    return ec ? ec.message() : std::string();
  }

  // Reads the rest of the reply within limit; the error that ended the read.
  boost::system::error_code readRest(http::response_parser<http::string_body>& parser, std::chrono::milliseconds limit) {
    boost::system::error_code ec;
    withStream([&](auto& s) {
      // Replaces the ten seconds set for the head. A body that is still incomplete when limit runs
      // out ends the read with beast::error::timeout.
      beast::get_lowest_layer(s).expires_after(limit);
      http::async_read(s, buf_, parser, [&](boost::system::error_code e, std::size_t) { ec = e; });
    });
    return ec;
  }

 private:
  // Makes the asynchronous calls look synchronous: f merely starts an operation, and run() carries
  // it and whatever its handlers start through to the end. Deadlines on the stream work with
  // asynchronous operations, which is why blocking calls are not used.
  template <class F>
  void withStream(F f) {
    if (tls_)
      f(*secure_);
    else
      f(*plain_);
    // A context that has run out of work counts as stopped, and without the restart the next run()
    // would return at once.
    ioc_.restart();
    ioc_.run();
  }

  std::string connect() {
    // Bytes left from the previous connection would otherwise be parsed as the start of the new
    // one's first reply.
    buf_.clear();
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port_);
    boost::system::error_code ec;
    plain_.emplace(ioc_);
    plain_->expires_after(10s);
    plain_->async_connect(ep, [&](boost::system::error_code e) { ec = e; });
    ioc_.restart();
    ioc_.run();
    if (ec) return ec.message();
    if (tls_) {
      // The connected TCP stream moves into the TLS stream, so from here on plain_ is a moved-from
      // object until the next connect replaces it.
      secure_.emplace(std::move(*plain_), tlsCtx_);
      // Ties the certificate to the address dialled; checking the chain alone would accept
      // whatever the root has signed. It must be set before the handshake, where verification
      // takes place.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(secure_->native_handle()), "127.0.0.1");
      secure_->next_layer().expires_after(10s);
      secure_->async_handshake(ssl::stream_base::client, [&](boost::system::error_code e) { ec = e; });
      ioc_.restart();
      ioc_.run();
      if (ec) return ec.message();
    }
    // Reached after TCP and, where used, TLS have both succeeded, so a half-made connection is not
    // reused.
    open_ = true;
    return {};
  }

  std::uint16_t port_;
  bool tls_;
  bool open_ = false;
  // Declared ahead of the streams so that it is destroyed after them; they hold on to its
  // executor.
  net::io_context ioc_;
  ssl::context tlsCtx_{ssl::context::tls_client};
  std::optional<beast::tcp_stream> plain_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure_;
  beast::flat_buffer buf_;
};

// Null when the start failed, with the failure already recorded. ASSERT macros need a void
// function, so callers follow up with ASSERT_TRUE on the pointer.
std::unique_ptr<devserver::server> startServer(bool tls = false) {
  auto srv = devserver::server::start({.tls = tls});
  if (!srv) ADD_FAILURE() << srv.error().text();
  return srv ? std::move(*srv) : nullptr;
}

// Puts the values in unescaped, so it suits names without characters that are special in a form.
std::string loginForm(std::string_view user, std::string_view md5) {
  return "password=" + std::string(md5) + "&username=" + std::string(user);
}

// The ticket's path and query, after checking that it lies on origin.
std::string ticketTarget(const std::string& ticket, const std::string& origin) {
  EXPECT_TRUE(ticket.starts_with(origin + "/playgame.aspx?user=demo&key=")) << ticket;
  // The bound by the ticket's own length keeps substr from throwing when the ticket is shorter
  // than origin; the check above has then failed already.
  return ticket.substr(std::min(origin.size(), ticket.size()));
}

TEST(devserver, signInTicketAndEntryPageOverOneTLSConnection) {
  auto srv = startServer(true);
  ASSERT_TRUE(srv);
  const std::string& o = srv->origin();
  ASSERT_TRUE(o.starts_with("https://127.0.0.1:")) << o;
  testClient c(*srv, srv->caPEM());

  auto wrong = c.post("/checkuser.ashx", loginForm("demo", "00000000000000000000000000000000"));
  ASSERT_EQ(wrong.err, "");
  EXPECT_NE(wrong.body, "ok");
  EXPECT_TRUE(wrong.setCookies.empty());
  EXPECT_EQ(c.get("/LoginGame.aspx").status, 403u) << "no ticket without a session";

  auto login = c.post("/checkuser.ashx", loginForm("demo", demoPasswordMD5));
  EXPECT_EQ(login.status, 200u);
  EXPECT_EQ(login.body, "ok");
  ASSERT_EQ(login.setCookies.size(), 1u);
  EXPECT_NE(login.setCookies[0].find("HttpOnly"), std::string::npos);
  EXPECT_NE(login.setCookies[0].find("Path=/"), std::string::npos);
  EXPECT_NE(login.setCookies[0].find("Secure"), std::string::npos);

  auto ticket = c.get("/LoginGame.aspx");
  ASSERT_EQ(ticket.status, 200u);
  std::string target = ticketTarget(ticket.body, o);
  // The 4 skips "key=" itself, leaving the key that ends the ticket.
  std::string key = ticket.body.substr(ticket.body.find("key=") + 4);
  EXPECT_EQ(key.size(), 32u);

  auto page = c.get(target);
  ASSERT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("<param name=\"movie\" value=\"" + o + "/Resource/flash/Loading.swf?user=demo&amp;key=" + key +
                           "&amp;config=" + o + "/config.xml\">"),
            std::string::npos)
      << page.body;
  EXPECT_EQ(c.get("/Resource/flash/Loading.swf").body.substr(0, 3), "FWS");
  EXPECT_NE(c.get("/config.xml").body.find("<server host=\"127.0.0.1\" port=\""), std::string::npos);

  // Read before the second client connects, which would raise both counts to 2.
  EXPECT_EQ(srv->connectionsAccepted(), 1u);
  EXPECT_EQ(srv->tlsHandshakes(), 1u);
  EXPECT_EQ(srv->requestCount("/checkuser.ashx"), 2u);
  auto log = srv->requests();
  ASSERT_GE(log.size(), 4u);
  // The log is in order of arrival: 0 the wrong sign-in, 1 the refused ticket, 2 the good sign-in,
  // 3 the ticket. A request added above shifts these indexes.
  const auto& form = log[2];
  EXPECT_EQ(form.method, "POST");
  EXPECT_EQ(form.body, loginForm("demo", demoPasswordMD5));
  const auto& sent = log[3];
  EXPECT_EQ(sent.target, "/LoginGame.aspx");
  bool carriedCookie = false;
  for (const auto& [name, value] : sent.headers) carriedCookie |= name == "Cookie" && value.find("ASP.NET_SessionId=") == 0;
  EXPECT_TRUE(carriedCookie);

  // A ticket belongs to the session that asked for it.
  testClient stranger(*srv, srv->caPEM());
  // Signed in as the same user, so the refusal that follows cannot be put down to a missing
  // session.
  ASSERT_EQ(stranger.post("/checkuser.ashx", loginForm("demo", demoPasswordMD5)).body, "ok");
  EXPECT_EQ(stranger.get(target).status, 403u);
}

TEST(devserver, tlsNeedsTheTestRoot) {
  auto srv = startServer(true);
  ASSERT_TRUE(srv);
  testClient untrusting(*srv);
  EXPECT_NE(untrusting.get("/config.xml").err, "");
  // The client gives up on the certificate before its side of the handshake is complete, so the
  // server has none to count.
  EXPECT_EQ(srv->tlsHandshakes(), 0u);
}

// spng reports success as 0, and -1 marks a step that was not reached. Width and height stay 0
// when the header could not be read.
struct pngInfo {
  int headerRC = -1, decodeRC = -1;
  std::uint32_t width = 0, height = 0;
};

// Header and picture are judged separately, because a damaged data chunk still lets the header be
// read.
pngInfo decodePNG(const std::string& data) {
  pngInfo info;
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  // spng reads straight from data without taking a copy, so data has to outlive the context.
  spng_set_png_buffer(ctx.get(), data.data(), data.size());
  spng_ihdr ihdr{};
  if ((info.headerRC = spng_get_ihdr(ctx.get(), &ihdr)) != 0) return info;
  info.width = ihdr.width;
  info.height = ihdr.height;
  std::size_t n = 0;
  // Four bytes a pixel in RGBA8: a picture of 100 by 32 needs 12800.
  if ((info.decodeRC = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &n)) != 0) return info;
  std::vector<unsigned char> px(n);
  info.decodeRC = spng_decode_image(ctx.get(), px.data(), n, SPNG_FMT_RGBA8, 0);
  return info;
}

TEST(devserver, captchaPictures) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  testClient c(*srv);
  auto first = c.get("/auth/validatecode.ashx");
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.header(http::field::content_type), "image/png");
  ASSERT_EQ(first.setCookies.size(), 1u) << "the code is bound to a new session";
  auto info = decodePNG(first.body);
  EXPECT_EQ(info.decodeRC, 0);
  EXPECT_LE(info.width, 512u);
  EXPECT_LE(info.height, 128u);
  EXPECT_LE(first.body.size(), 262'144u);
  auto second = c.get("/auth/validatecode.ashx");
  EXPECT_TRUE(second.setCookies.empty()) << "the session's cookie is kept";
  EXPECT_NE(second.body, first.body);

  struct row {
    const char* mode;
    std::uint32_t width, height;  // 0: no header expected
    bool decodes;
    std::size_t size;             // 0: any
  };
  // The rows sit on and just past the bounds checked above: 512 and 513 wide, 128 and 129 high,
  // 262144 and 262145 bytes. The last two are damaged pictures.
  const row rows[] = {
      {"wide", 513, 100, true, 0},
      {"tall", 100, 129, true, 0},
      {"max", 512, 128, true, 0},
      {"at-limit", 100, 32, true, 262'144},
      {"over-limit", 100, 32, true, 262'145},
      {"bad-crc", 100, 32, false, 0},  // the header reads, the picture does not
      {"not-png", 0, 0, false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    ASSERT_TRUE(srv->setSwitch("captcha", r.mode));
    auto pic = c.get("/auth/validatecode.ashx");
    ASSERT_EQ(pic.status, 200u);
    auto got = decodePNG(pic.body);
    EXPECT_EQ(got.headerRC == 0, r.width != 0);
    EXPECT_EQ(got.width, r.width);
    EXPECT_EQ(got.height, r.height);
    EXPECT_EQ(got.decodeRC == 0, r.decodes);
    if (r.size) {
      EXPECT_EQ(pic.body.size(), r.size);
    }
  }
}

TEST(devserver, registrationAndRecoveryCheckTheCode) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  // Pins the code so that the test can type it without reading the picture.
  ASSERT_TRUE(srv->setSwitch("captcha.code", "24680"));
  // Percent-encoded UTF-8 with plus signs for spaces, as a form sends it. The code is left out so
  // that each post can put its own in front.
  const std::string form = "email=moi%40example.com&password=m%E1%BA%ADt+kh%E1%BA%A9u+m%E1%BB%9Bi"
                           "&repassword=m%E1%BA%ADt+kh%E1%BA%A9u+m%E1%BB%9Bi&username=nguoimoi";

  // Even the right code is refused here, since this client's session has not fetched a picture.
  testClient noPicture(*srv);
  EXPECT_EQ(noPicture.post("/auth/register.ashx", "code=24680&" + form).body, "Sai mã bảo mật!");

  testClient c(*srv);
  ASSERT_EQ(c.get("/auth/validatecode.ashx").status, 200u);
  EXPECT_EQ(c.post("/auth/register.ashx", "code=11111&" + form).body, "Sai mã bảo mật!");
  EXPECT_EQ(c.post("/auth/register.ashx", "code=24680&" + form).body, "ok") << "a miss keeps the picture's code";
  EXPECT_EQ(c.post("/auth/register.ashx", "code=24680&" + form).body, "Sai mã bảo mật!") << "a code serves once";
  // The successful registration used up the code, so a further attempt needs a new picture.
  ASSERT_EQ(c.get("/auth/validatecode.ashx").status, 200u);
  std::string again = form;
  // Differs from the registered name in case alone, and is still expected to count as taken.
  again.replace(again.find("nguoimoi"), 8, "NguoiMoi");
  EXPECT_EQ(c.post("/auth/register.ashx", "code=24680&" + again).body, "exit");

  // A client without cookies, so the sign-in can succeed through the stored account and not
  // through c's session.
  testClient login(*srv);
  EXPECT_EQ(login.post("/checkuser.ashx", loginForm("nguoimoi", "d31ec8cf14df750d97306e123a0a0e53")).body, "ok");

  auto recovery = [&](std::string_view code) {
    boost::json::object o{{"Account", "nguoimoi"}, {"Code", code}, {"Email", "moi@example.com"}};
    return c.post("/api/launcher/forgot", boost::json::serialize(o), "application/json");
  };
  ASSERT_EQ(c.get("/auth/validatecode.ashx").status, 200u);
  // The miss comes first on purpose: it leaves the code in place for the accepted call below.
  auto refused = recovery("99999");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_TRUE(boost::json::parse(refused.body).as_object().at("error").is_string()) << refused.body;
  auto accepted = recovery("24680");
  EXPECT_EQ(accepted.status, 200u);
  EXPECT_TRUE(boost::json::parse(accepted.body).as_object().at("Message").is_string()) << accepted.body;

  ASSERT_TRUE(srv->setSwitch("forgot", "non-json"));
  auto broken = recovery("24680");
  EXPECT_EQ(broken.status, 200u);
  // With an error_code the parser reports bad input there; the overload used above would throw.
  boost::system::error_code ec;
  (void)boost::json::parse(broken.body, ec);
  EXPECT_TRUE(ec) << broken.body;
}

TEST(devserver, switches) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  testClient c(*srv);
  const std::string login = loginForm("demo", demoPasswordMD5);

  ASSERT_TRUE(srv->setSwitch("body-size:/checkuser.ashx", "2097152"));
  auto padded = c.post("/checkuser.ashx", login);
  // The size covers the whole body, so "ok" is followed by filler that begins with a space. A
  // client comparing for equality with "ok" would not match.
  EXPECT_EQ(padded.body.size(), 2'097'152u);
  EXPECT_EQ(padded.body.substr(0, 3), "ok ");
  ASSERT_TRUE(srv->setSwitch("body-size:/checkuser.ashx", ""));

  // Switches set over HTTP, as tests in another process do.
  EXPECT_EQ(c.post("/__dev/switch", "name=redirect%3A%2FLoginGame.aspx&value=https%3A%2F%2Felsewhere.test%2F").body, "ok");
  // The test client does not follow redirects, which is what makes the 302 and its Location
  // visible.
  auto moved = c.get("/LoginGame.aspx");
  EXPECT_EQ(moved.status, 302u);
  EXPECT_EQ(moved.header(http::field::location), "https://elsewhere.test/");
  auto refused = c.post("/__dev/switch", "name=no-such-switch&value=1");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_NE(refused.body.find("no-such-switch"), std::string::npos);
  EXPECT_FALSE(srv->setSwitch("captcha", "huge"));
  EXPECT_EQ(c.post("/__dev/reset", "").body, "ok");
  EXPECT_EQ(c.get("/LoginGame.aspx").status, 200u) << "signed in by the padded reply, no longer redirected";

  ASSERT_TRUE(srv->setSwitch("status:/config.xml", "503"));
  EXPECT_EQ(c.get("/config.xml").status, 503u);
  srv->resetSwitches();

  // Entry-page variants, over one signed-in session.
  ASSERT_EQ(c.post("/checkuser.ashx", login).body, "ok");
  const std::string o = srv->origin();
  // A non-empty ticketHas ends the row at the ticket. Otherwise the page is fetched, and an empty
  // pageHas means that the movie parameter must be absent.
  struct row {
    const char* name;
    const char* value;
    std::string ticketHas, pageHas;
  };
  const row rows[] = {
      {"ticket", "empty-key", "&key=", ""},
      {"ticket", "other-port", "http://127.0.0.1:" + std::to_string(srv->port() + 1) + "/playgame.aspx?", ""},
      {"page", "capitals", "", "<PARAM\r\n    NAME=\"MOVIE\"\n\t  VALUE=\"" + o + "/Resource/flash/Loading.swf?user=demo&amp;key="},
      {"page", "raw-amp", "", "Loading.swf?user=demo&key="},
      {"page", "missing", "", ""},
      {"movie", "config-escaped", "", "&amp;config=http%3A%2F%2F127.0.0.1%3A" + std::to_string(srv->port()) + "%2Fconfig.xml\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + "=" + r.value);
    ASSERT_TRUE(srv->setSwitch(r.name, r.value));
    auto ticket = c.get("/LoginGame.aspx");
    if (!r.ticketHas.empty()) {
      EXPECT_NE(ticket.body.find(r.ticketHas), std::string::npos) << ticket.body;
      // An ordinary ticket contains "&key=" as well; it is the text ending there that shows the
      // key to be empty.
      if (std::string_view(r.value) == "empty-key") {
        EXPECT_TRUE(ticket.body.ends_with("&key="));
      }
    } else {
      auto page = c.get(ticketTarget(ticket.body, o));
      EXPECT_EQ(page.status, 200u);
      if (r.pageHas.empty()) {
        EXPECT_EQ(page.body.find("\"movie\""), std::string::npos) << page.body;
      } else {
        EXPECT_NE(page.body.find(r.pageHas), std::string::npos) << page.body;
      }
    }
    // Clears the row's switch, so that a variant does not carry over into the next row.
    srv->resetSwitches();
  }

  // A stall: the head arrives, the body never ends.
  ASSERT_TRUE(srv->setSwitch("stall:/config.xml", "1"));
  // A client of its own, because its connection is left with a half-read reply.
  testClient staller(*srv);
  http::response_parser<http::string_body> parser;
  ASSERT_EQ(staller.sendAndReadHead("/config.xml", parser), "");
  EXPECT_EQ(parser.get().result_int(), 200u);
  // A timeout tells a stall from a closed connection, which would end the read with a different
  // error.
  EXPECT_EQ(staller.readRest(parser, 300ms), beast::error::timeout);
}

// The program as the Windows tests start it: origin on the first line, the root written out,
// a clean end on SIGTERM.
TEST(devserver, programAnnouncesItselfAndStopsOnSIGTERM) {
  // The process id keeps test runs that share a temporary directory apart.
  std::string caFile = ::testing::TempDir() + "devserver-ca-" + std::to_string(getpid()) + ".pem";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe, from which the announcement is read below.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = DEVSERVER_PROGRAM;
  std::vector<std::string> args = {program, "--tls", "--ca-out", caFile};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn; argv
  // itself has to end with a null.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the read below would not see the end of the pipe if the
  // child died early.
  close(out[1]);

  std::string text;
  // Collects output until both lines, origin and account, are complete. A read may return part of
  // a line or several, and the ten seconds apply to each wait, not to the total.
  while (std::count(text.begin(), text.end(), '\n') < 2) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 10'000) != 1) break;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  std::istringstream lines(text);
  std::string origin, account;
  std::getline(lines, origin);
  std::getline(lines, account);
  EXPECT_TRUE(origin.starts_with("https://127.0.0.1:")) << text;
  EXPECT_NE(account.find("demo"), std::string::npos);
  EXPECT_NE(account.find("matkhau123"), std::string::npos);

  std::ifstream f(caFile);
  std::string ca((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(ca.starts_with("-----BEGIN CERTIFICATE-----")) << ca;
  if (origin.size() > 18) {
    auto port = devserver::parseNumber(origin.substr(origin.rfind(':') + 1));
    ASSERT_TRUE(port);
    // Trusting the root read from the file proves that it is the one behind the running server's
    // certificate.
    testClient c(static_cast<std::uint16_t>(*port), true, ca);
    auto r = c.post("/checkuser.ashx", loginForm("demo", demoPasswordMD5));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.body, "ok");
  }

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Death by the signal itself would make WIFEXITED false, so this passes when the program handles
  // SIGTERM and exits with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::remove(caFile.c_str());
}

}  // namespace
