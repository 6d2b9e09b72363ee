/*
 * Runs the HTTP client against servers on the loopback interface and checks both ends of each
 * exchange. A test typically gives testServer a handler that turns a seen request into a reply,
 * sends through a client, then compares the result with what the server recorded and with the
 * client's connection and handshake counters. Several tests depend on the order of their requests,
 * because a kept-alive connection, a cookie or a counter left by one request decides what the next
 * one should do. Handlers that share changing state with the test body or with other connections
 * take a mutex. Where the outcome depends on timing, the test waits for an observed event before
 * it goes on.
 */
#include "lib/httpclient.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "testsupport/bytes.hpp"
#include "testsupport/httpserver.hpp"
#include "testsupport/lookup.hpp"
#include "testsupport/sockets.hpp"
#include "testsupport/testca.hpp"

namespace kt::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto tok = asio::as_tuple(asio::use_awaitable);
using kt::testing::pattern;
using kt::testing::reply;
using kt::testing::seen;
using kt::testing::testServer;

// A context that is cancelled after a long while: an exchange that a broken time limit fails to
// end comes back with errCanceled instead of hanging the test.
class watchdog {
 public:
  // The thread starts in the constructor's body, when the mutex, the condition variable and the
  // flag it uses already exist. wait_for returns false only if 20 s pass with over_ still unset,
  // so only then does the thread cancel the context.
  watchdog() : c_(withCancel(background())) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, 20s, [this] { return over_; })) c_.cancel();
    });
  }
  // The flag is set under the lock so that the change cannot fall between the thread's test of it
  // and its going to sleep, which would lose the wake-up. The join comes before the members are
  // destroyed, and the last cancel runs when the thread can no longer touch the context.
  ~watchdog() {
    {
      std::lock_guard lock(mu_);
      over_ = true;
    }
    cv_.notify_all();
    thread_.join();
    c_.cancel();
  }
  const context& ctx() const { return c_.ctx; }

 private:
  cancelableContext c_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_. It also covers a destructor that runs before the thread has begun to wait: the
  // predicate is then true at once and no wake-up is needed.
  bool over_ = false;
  std::thread thread_;
};

reply ok(std::string body = "ok") { return reply{.body = std::move(body)}; }

request get(std::string url) { return request{.url = std::move(url)}; }

// Builds a complete raw response: each piece becomes a size line, the data and a CRLF, and a
// zero-size chunk ends the body. {"ba"} gives "2\r\nba\r\n0\r\n\r\n" after the header. Pieces must
// not be empty, since an empty one would write a zero size and end the body early. extraHeaders is
// pasted in just before the blank line, so each header in it must bring its own CRLF.
std::string chunked(const std::vector<std::string>& pieces, const std::string& extraHeaders = "") {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + extraHeaders + "\r\n";
  for (const auto& p : pieces) {
    char size[32];
    // Chunk sizes are hexadecimal and count bytes, not letters: a piece of 16 bytes is announced
    // as "10", and an accented letter counts once for each of its UTF-8 bytes.
    std::snprintf(size, sizeof size, "%zx\r\n", p.size());
    out += size + p + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(HttpClient, StatusHeadersAndBodyPassThrough) {
  testServer srv([](const seen& r) {
    if (r.target == "/missing") return reply{.status = 404, .body = "không có"};
    if (r.target == "/moved") return reply{.status = 302, .headers = {{"Location", "/elsewhere"}}, .body = "đi"};
    if (r.target == "/empty") return reply{.status = 204};
    return reply{.status = 200, .headers = {{"X-Kind", "một"}, {"X-Kind", "hai"}}, .body = "xin chào"};
  });
  // With default options there is no redirect rule, so the 302 of "/moved" must come back as the
  // final response with its own body and an unchanged URL.
  client c;
  struct row {
    const char* path;
    int status;
    const char* statusText;
    const char* body;
  } rows[] = {
      {"/", 200, "200 OK", "xin chào"},
      {"/missing", 404, "404 Not Found", "không có"},
      {"/moved", 302, "302 Found", "đi"},
      {"/empty", 204, "204 No Content", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto res = c.send(background(), get(srv.url(r.path)), 1024);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, r.status);
    EXPECT_EQ(res->statusText(), r.statusText);
    EXPECT_EQ(res->body, r.body);
    EXPECT_FALSE(res->truncated);
    EXPECT_EQ(res->url, srv.url(r.path));
  }
  auto res = c.send(background(), get(srv.url("/")), 1024);
  ASSERT_TRUE(res);
  // The server sends X-Kind twice. get() gives the first value and values() gives both in arrival
  // order; the differing letter case shows that names are compared without regard to it.
  EXPECT_EQ(res->get("x-kind"), "một");
  EXPECT_EQ(res->values("X-KIND"), (std::vector<std::string>{"một", "hai"}));
  // The redirect was handed over, not followed.
  for (const auto& r : srv.requests()) EXPECT_NE(r.target, "/elsewhere");
}

// The POST row passes a Content-Length of 999, which must be replaced by 7, the length of
// "a=1&b=2". An empty POST still announces 0, while GET and HEAD announce nothing.
TEST(HttpClient, SendsOnlyItsOwnFewHeaders) {
  testServer srv([](const seen&) { return ok(); });
  client c;
  struct row {
    const char* name;
    request req;
    const char* wantLength;  // nullptr: no Content-Length
    const char* wantBody;
  } rows[] = {
      {"get", get(srv.url("/a?x=1&y=%20#frag")), nullptr, ""},
      {"post with body",
       {.method = "POST",
        .url = srv.url("/form"),
        .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Length", "999"}},
        .body = "a=1&b=2"},
       "7",
       "a=1&b=2"},
      {"post without body", {.method = "POST", .url = srv.url("/form")}, "0", ""},
      {"head", {.method = "HEAD", .url = srv.url("/h")}, nullptr, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = c.send(background(), r.req, 1024);
    ASSERT_TRUE(res) << res.error().text();
    // The sends run one after another, so the last recorded request belongs to this row.
    const seen got = srv.requests().back();
    EXPECT_EQ(got.method, r.req.method);
    EXPECT_EQ(got.body, r.wantBody);
    EXPECT_EQ(got.get("Host"), srv.url("").substr(std::string_view("http://").size()));
    EXPECT_EQ(got.has("Content-Length"), r.wantLength != nullptr);
    if (r.wantLength) {
      EXPECT_EQ(got.get("Content-Length"), r.wantLength);
    }
    for (const auto& h : got.headers) {
      // A received header passes if it is one of the client's own two or if this row's caller set
      // it; a name from anywhere else fails the test.
      const bool own = beast::iequals(h.name, "Host") || beast::iequals(h.name, "Content-Length");
      const bool callers = std::any_of(r.req.headers.begin(), r.req.headers.end(),
                                       [&](const header& c) { return beast::iequals(c.name, h.name); });
      EXPECT_TRUE(own || callers) << "unexpected header " << h.name;
    }
  }
  // The fragment stays with the client and is not sent, while the escape %20 goes out exactly as
  // the caller wrote it.
  EXPECT_EQ(srv.requests()[0].target, "/a?x=1&y=%20");
}

// Targets without a rule of their own echo method, target and body, so the response text shows
// what the client sent after a redirect. The relative "next?q=1" also tests resolution: against
// "/start" it becomes "/next?q=1".
TEST(HttpClient, RedirectRule) {
  testServer srv([](const seen& r) {
    if (r.target == "/start") return reply{.status = 303, .headers = {{"Location", "next?q=1"}}};
    if (r.target == "/temp") return reply{.status = 307, .headers = {{"Location", "/next?q=1"}}};
    if (r.target == "/upper") return reply{.status = 302, .headers = {{"Location", "HTTP://LocalHost:1/x"}}};
    if (r.target == "/idn") return reply{.status = 302, .headers = {{"Location", "https://Máy-Chủ.example/ả b?n=ễ"}}};
    if (r.target == "/ftp") return reply{.status = 302, .headers = {{"Location", "ftp://127.0.0.1/x"}}};
    return reply{.body = r.method + " " + r.target + " " + r.body};
  });
  std::vector<std::string> asked;
  const error refusal("máy chủ chuyển hướng sang địa chỉ khác");
  bool refuse = false;
  // The rule records the target before it decides, so refused targets are recorded too. It reads
  // `refuse` at the time of the call, which lets one client serve both halves of the test. The
  // captured variables are declared before the client and so outlive it. The text is copied
  // because a url_view does not own its characters.
  client c({.redirect = [&](boost::urls::url_view u) -> result<> {
    asked.emplace_back(u.buffer());
    if (refuse) return fail(refusal);
    return {};
  }});

  // 303 turns the POST into a GET without the body; 307 keeps both.
  auto res = c.send(background(), {.method = "POST", .url = srv.url("/start"), .body = "x=1"}, 1024);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  // Nothing follows the last space, which shows that the body "x=1" was dropped along with the
  // POST method.
  EXPECT_EQ(res->body, "GET /next?q=1 ");
  EXPECT_EQ(res->url, srv.url("/next?q=1"));
  EXPECT_EQ(asked, (std::vector<std::string>{srv.url("/next?q=1")}));
  res = c.send(background(), {.method = "POST", .url = srv.url("/temp"), .body = "x=1"}, 1024);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "POST /next?q=1 x=1");

  refuse = true;
  asked.clear();
  res = c.send(background(), get(srv.url("/upper")), 1024);
  ASSERT_FALSE(res);
  // The scheme arrives in lower case but the host keeps the server's spelling. The refusal ends
  // the exchange here, so nothing needs to listen on port 1.
  EXPECT_EQ(asked, (std::vector<std::string>{"http://LocalHost:1/x"}));
  // The rule sees the host in its ASCII form, the rest escaped; and targets the client could not
  // follow, so that the refusal is its own.
  asked.clear();
  res = c.send(background(), get(srv.url("/idn")), 1024);
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), refusal));
  res = c.send(background(), get(srv.url("/ftp")), 1024);
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), refusal));
  // Two targets are expected because `asked` was last cleared before "/idn". The host is in its
  // "xn--" form, and the space and accented letters of the path and query are percent-escaped as
  // UTF-8, so "ả" becomes %E1%BA%A3.
  EXPECT_EQ(asked, (std::vector<std::string>{"https://xn--my-ch-xqa0294c.example/%E1%BA%A3%20b?n=%E1%BB%85",
                                             "ftp://127.0.0.1/x"}));
  const auto before = srv.requests().size();
  res = c.send(background(), get(srv.url("/start")), 1024);
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), refusal));
  // Only the request for "/start" reached the server: a refused target must not be contacted.
  EXPECT_EQ(srv.requests().size(), before + 1);
}

// The caller's credentials stop at the first origin's host (and its subdomains), scheme and port;
// the jar's cookies follow the jar's own rules (host-only, any port, not Secure).
TEST(HttpClient, RedirectKeepsCredentialsToTheFirstOrigin) {
  const auto ca = kt::testing::makeTestCA();
  // Guards `location`, which the test body rewrites for each row and the handler reads while it
  // answers.
  std::mutex mu;
  std::string location;
  const auto answer = [&](const seen& r) {
    if (r.target != "/go") return ok();
    std::lock_guard lock(mu);
    return reply{.status = 302, .headers = {{"Location", location}}};
  };
  testServer first(answer, ca.leafCertPEM, ca.leafKeyPEM, true);  // TLS and plain on one port
  testServer other(answer);
  const std::string p1 = std::to_string(first.port()), p2 = std::to_string(other.port());
  auto jar = std::make_shared<cookieJar>();
  jar->setCookies(boost::urls::url_view("http://127.0.0.1:" + p1 + "/"), {"jar=1; Path=/"});
  client c({.jar = jar, .redirect = [](boost::urls::url_view) -> result<> { return {}; }, .extraRootsPEM = ca.caCertPEM});

  // Each row after the first changes one part of the origin, so a failure points to the part that
  // was compared wrongly. The scheme row can keep its port because `first` speaks both TLS and
  // plain HTTP there. `lands` names the server whose record shows the redirected request.
  struct row {
    const char* name;
    std::string start, to;
    testServer* lands;
    bool credentials;  // Authorization and the caller's Cookie
    bool jarCookie;
  } rows[] = {
      {"same host", "http://127.0.0.1:" + p1 + "/go", "/next", &first, true, true},
      {"another host", "http://127.0.0.1:" + p1 + "/go", "http://localhost:" + p1 + "/next", &first, false, false},
      {"another port", "http://127.0.0.1:" + p1 + "/go", "http://127.0.0.1:" + p2 + "/next", &other, false, true},
      {"another scheme", "https://127.0.0.1:" + p1 + "/go", "http://127.0.0.1:" + p1 + "/next", &first, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    {
      std::lock_guard lock(mu);
      location = r.to;
    }
    auto res = c.send(background(),
                      {.url = r.start, .headers = {{"Authorization", "Basic dTpw"}, {"Cookie", "who=me"}}}, 1024);
    ASSERT_TRUE(res) << res.error().text();
    ASSERT_EQ(res->status, 200);
    const auto seenThere = r.lands->requests();
    ASSERT_FALSE(seenThere.empty());
    const seen& last = seenThere.back();
    ASSERT_EQ(last.target, "/next");
    EXPECT_EQ(last.has("Authorization"), r.credentials);
    const std::string cookie = last.get("Cookie");
    // The caller's cookie and the jar's share one Cookie header, so each is looked for on its own.
    // After a change of port, for example, "who=me" must be gone while "jar=1" is still there.
    EXPECT_EQ(cookie.find("who=me") != std::string::npos, r.credentials) << cookie;
    EXPECT_EQ(cookie.find("jar=1") != std::string::npos, r.jarCookie) << cookie;
  }
}

TEST(HttpClient, BodyBounds) {
  testServer srv([](const seen& r) {
    // The number after the last slash is the body's size. "/chunked/11" gives 11 bytes split into
    // chunks of 5 and 6, so that reading up to the limit has to cross a chunk border.
    const std::size_t n = std::stoul(r.target.substr(r.target.rfind('/') + 1));
    const std::string body = pattern(n);
    if (r.target.starts_with("/chunked/")) return reply{.raw = chunked({body.substr(0, n / 2), body.substr(n / 2)})};
    return ok(pattern(n));
  });
  client c;
  // The rows sit on either side of the limit: 10 bytes with limit 10 is complete, while 11 bytes
  // with limit 10 gives 10 bytes and sets truncated. Limit 0 must still tell an empty body from
  // one with a single byte left.
  struct row {
    const char* path;
    std::size_t limit;
    bool truncated;
    std::size_t got;
  } rows[] = {
      {"/plain/10", 10, false, 10},       {"/plain/11", 10, true, 10},   {"/plain/0", 0, false, 0},
      {"/plain/1", 0, true, 0},           {"/chunked/10", 10, false, 10}, {"/chunked/11", 10, true, 10},
      {"/plain/300000", 300000, false, 300000}, {"/chunked/300001", 300000, true, 300000},
      {"/plain/5", unlimited, false, 5},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.path) + " limit " + std::to_string(r.limit));
    auto res = c.send(background(), get(srv.url(r.path)), r.limit);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->truncated, r.truncated);
    EXPECT_EQ(res->body.size(), r.got);
    EXPECT_TRUE(res->body == pattern(r.got));

    // The same through readBody, which takes what came with the header on the caller's thread
    // and the rest from the network.
    auto o = c.open(background(), get(srv.url(r.path)));
    ASSERT_TRUE(o) << o.error().text();
    // Starts as the opposite of the expected answer, so the check below passes only if readBody
    // really sets it, also when the answer is false.
    bool truncated = !r.truncated;
    auto body = readBody(o->body, r.limit, truncated);
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(truncated, r.truncated);
    EXPECT_EQ(body->size(), r.got);
    EXPECT_TRUE(*body == pattern(r.got));
  }
}

TEST(HttpClient, ChunkedBodyIsJoined) {
  // The pieces must come back as one string, with no size lines or chunk borders in it, and the
  // additional header must survive beside Transfer-Encoding.
  testServer srv([](const seen&) { return reply{.raw = chunked({"một ", "hai ", "ba"}, "X-A: 1\r\n")}; });
  client c;
  auto res = c.send(background(), get(srv.url("/")), 1024);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "một hai ba");
  EXPECT_EQ(res->get("X-A"), "1");
}

TEST(HttpClient, StreamedBodyComesInPiecesAndFreesTheConnection) {
  const std::string big = pattern(1 << 20);
  testServer srv([&](const seen& r) {
    // The border after 1000 bytes falls inside the first 4096-byte buffer. To fill it, a read must
    // take those 1000 bytes and 3096 from the next chunk.
    if (r.target == "/chunked") return reply{.raw = chunked({big.substr(0, 1000), big.substr(1000)})};
    return ok(big);
  });
  client c;
  for (const char* path : {"/plain", "/chunked"}) {
    SCOPED_TRACE(path);
    auto o = c.open(background(), get(srv.url(path)));
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->head.status, 200);
    EXPECT_TRUE(o->head.body.empty());
    std::string got;
    char buf[4096];
    // The body is 1048576 bytes, exactly 256 buffers, so even the last piece of data can fill the
    // buffer. The end may then be known at once or only after a further read that gives 0; the
    // loop accepts both.
    while (!o->body.finished()) {
      auto n = o->body.read(buf);
      ASSERT_TRUE(n) << n.error().text();
      ASSERT_LE(*n, sizeof buf);
      // A short read is allowed only when it reached the end of the body, which is why finished()
      // is asked again after the read.
      if (!o->body.finished()) {
        EXPECT_EQ(*n, sizeof buf) << "a blocking read fills its buffer";
      }
      got.append(buf, *n);
      // Without this, a read that gave 0 but left the body unfinished would repeat for ever. The
      // checks after the loop report that case.
      if (*n == 0) break;
    }
    EXPECT_TRUE(o->body.finished());
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    // Reading past the end is not an error: it gives 0 again.
    auto again = o->body.read(buf);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
  }
  // Both bodies were read to their end, so the second path went over the connection the first one
  // had opened.
  EXPECT_EQ(c.stats().connections, 1u);

  // A body left unread closes its connection.
  {
    // This takes up the idle connection and reads at most 100 bytes of a 1 MiB body. Leaving the
    // scope destroys the reader, which must close the connection because the unread rest would
    // stand in the way of the next response.
    auto o = c.open(background(), get(srv.url("/plain")));
    ASSERT_TRUE(o);
    char buf[100];
    ASSERT_TRUE(o->body.read(buf));
  }
  EXPECT_TRUE(kt::testing::eventually([&] { return srv.ended() == 1; })) << "the connection was left open";
  auto res = c.send(background(), get(srv.url("/plain")), unlimited);
  ASSERT_TRUE(res);
  // The first connection was given up with its unread body, so this request had to open the
  // second.
  EXPECT_EQ(c.stats().connections, 2u);
}

TEST(HttpClient, TimeLimitAbortsStalledExchange) {
  // One path stalls before any answer, the other after the header and 10 of the 100 promised
  // bytes, so the limit is tested both while waiting for the header and while reading the body.
  testServer srv([](const seen& r) {
    if (r.target == "/no-answer") return reply{.stall = true};
    if (r.target == "/half-body")
      return reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", .stall = true};
    return ok();
  });
  client c({.timeout = 200ms});
  const watchdog dog;
  // waitLeft takes a running total, so the count goes up by one for each exchange that is expected
  // to drop its connection: 1 and 2 in the loop, 3 for the streamed body.
  int stalled = 0;
  for (const char* path : {"/no-answer", "/half-body"}) {
    SCOPED_TRACE(path);
    auto res = c.send(dog.ctx(), get(srv.url(path)), 1024);
    ASSERT_FALSE(res);
    EXPECT_TRUE(is(res.error(), errTimeout)) << res.error().text();
    EXPECT_EQ(res.error().text(), "hết thời gian chờ máy chủ");
    EXPECT_TRUE(srv.waitLeft(++stalled)) << "the connection was left open";
  }

  // The limit covers the body read by a streaming caller, too.
  auto o = c.open(dog.ctx(), get(srv.url("/half-body")));
  // Opening succeeds because the header arrives complete; the stall is met only by the reads that
  // follow.
  ASSERT_TRUE(o) << o.error().text();
  char buf[64];
  result<std::size_t> n = 0;
  // The loop ends on a failure or on the end of the body. The 10 bytes that did arrive may come
  // first as a success, with the time limit reported by a later read, so the test looks at the
  // last result only.
  while ((n = o->body.read(buf)) && *n > 0) {
  }
  ASSERT_FALSE(n);
  EXPECT_TRUE(is(n.error(), errTimeout)) << n.error().text();
  EXPECT_TRUE(srv.waitLeft(++stalled));

  // The client still works afterwards.
  auto res = c.send(background(), get(srv.url("/")), 1024);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "ok");
}

// A name lookup that never answers is left behind at once by the exchange's time limit and by a
// cancelled context, and lookups run side by side.
TEST(HttpClient, NameLookupHonoursLimitsAndCancellation) {
  struct row {
    const char* name;
    std::chrono::milliseconds timeout;
    bool cancel;
    const error* want;
  } rows[] = {
      {"time limit", 200ms, false, &errTimeout},
      {"cancelled", 0ms, true, &errCanceled},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    kt::testing::heldLookup held;
    client c({.timeout = r.timeout, .resolve = held.func()});
    auto ctx = withCancel(background());
    // The task uses the client and the context by reference. The future is declared after them
    // because the destructor of a std::async future waits for its task, which must end before they
    // are destroyed.
    auto pending = std::async(std::launch::async, [&] { return c.send(ctx.ctx, get("http://game.example/"), 1024); });
    // Makes sure the lookup has begun, so that the cancel below interrupts the lookup itself and
    // not an exchange that has yet to reach it.
    ASSERT_TRUE(held.waitFor(1));
    if (r.cancel) ctx.cancel();
    ASSERT_EQ(pending.wait_for(kt::testing::waitLimit), std::future_status::ready);
    auto res = pending.get();
    ASSERT_FALSE(res);
    EXPECT_TRUE(is(res.error(), *r.want)) << res.error().text();
    EXPECT_EQ(held.waiting(), 1);  // the lookup itself still hangs
    ctx.cancel();
  }

  kt::testing::heldLookup held;
  client c({.resolve = held.func()});
  auto ctx = withCancel(background());
  auto first = std::async(std::launch::async, [&] { return c.send(ctx.ctx, get("http://one.example/"), 1024); });
  auto second = std::async(std::launch::async, [&] { return c.send(ctx.ctx, get("http://two.example/"), 1024); });
  // Neither lookup returns by itself, so two can be waiting at once only if the second did not
  // queue behind the first. The single cancel afterwards ends both exchanges, as they share the
  // context.
  EXPECT_TRUE(held.waitFor(2));
  ctx.cancel();
  ASSERT_EQ(first.wait_for(kt::testing::waitLimit), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kt::testing::waitLimit), std::future_status::ready);
}

TEST(HttpClient, CancellationAbortsExchangeInFlight) {
  testServer srv([](const seen&) { return reply{.stall = true}; });
  client c;
  struct row {
    const char* name;
    // A function rather than a ready context, so that the 150 ms deadline starts with its own row
    // and not while the table is being built.
    std::function<cancelableContext()> make;
    bool cancel;
    const error* want;
  } rows[] = {
      {"cancelled", [] { return withCancel(background()); }, true, &errCanceled},
      {"caller's deadline", [] { return withTimeout(background(), 150ms); }, false, &errTimeout},
  };
  int stalled = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto ctx = r.make();
    // The server keeps the requests of earlier rows, so the arrival of this row's request is
    // recognised by growth beyond this count.
    const auto before = srv.requests().size();
    auto pending = std::async(std::launch::async, [&] { return c.send(ctx.ctx, get(srv.url("/")), 1024); });
    if (r.cancel) {
      // Once the request has arrived and waits for its answer.
      ASSERT_TRUE(kt::testing::eventually([&] { return srv.requests().size() > before; }));
      ctx.cancel();
    }
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto res = pending.get();
    ctx.cancel();
    ASSERT_FALSE(res);
    // The two ways a context ends must stay distinct: a cancel gives errCanceled, while a deadline
    // that passes gives errTimeout, just as the client's own limit does.
    EXPECT_TRUE(is(res.error(), *r.want)) << res.error().text();
    EXPECT_TRUE(srv.waitLeft(++stalled));
  }
  EXPECT_EQ(errCanceled.text(), "đã hủy");
}

TEST(HttpClient, KeepAliveReusesOneConnection) {
  const auto ca = testing::makeTestCA();
  testServer plain([](const seen&) { return ok(); });
  testServer tls([](const seen&) { return ok(); }, ca.leafCertPEM, ca.leafKeyPEM);
  testServer closing([](const seen&) { return reply{.body = "bye", .close = true}; });
  struct row {
    const char* name;
    testServer& srv;
    std::uint64_t connections, handshakes;
  } rows[] = {
      {"plain", plain, 1, 0},
      {"tls", tls, 1, 1},
      {"server closes", closing, 3, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new client for each row starts with no idle connections and with counters at zero. Three
    // requests then need one connection if the server keeps it open, and three if each reply
    // closes it.
    client c({.extraRootsPEM = ca.caCertPEM});
    for (int i = 0; i < 3; ++i) {
      auto res = c.send(background(), get(r.srv.url(kt::format("/%d", i))), 1024);
      ASSERT_TRUE(res) << res.error().text();
    }
    EXPECT_EQ(c.stats().connections, r.connections);
    EXPECT_EQ(c.stats().handshakes, r.handshakes);
    // The server's own count must agree with the client's. This works because each server is used
    // by one row only.
    EXPECT_EQ(r.srv.connections(), static_cast<int>(r.connections));
  }
}

TEST(HttpClient, ServerClosedIdleConnectionIsNotReused) {
  // The reply says nothing of closing, but the server closes right after it.
  testServer srv([](const seen&) { return reply{.close = true, .raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}; });
  client c;
  int served = 0;
  for (const char* method : {"GET", "POST"}) {
    auto res = c.send(background(), {.method = method, .url = srv.url("/")}, 1024);
    ASSERT_TRUE(res) << method << ": " << res.error().text();
    ++served;
    // The next request must not start before the server has closed, or it could still find the
    // connection open. The POST gives the test its force: once sent, it may not be repeated, so it
    // succeeds only if the client notices the closed connection beforehand and opens another.
    ASSERT_TRUE(kt::testing::eventually([&] { return srv.ended() >= served; }));  // the server has closed
  }
  EXPECT_EQ(c.stats().connections, 2u);
}

TEST(HttpClient, StaleConnectionIsRetriedOnlyWhenSafe) {
  // Every connection answers its first request and drops the second without a word, as a server
  // does that closes an idle connection just as the next request arrives.
  std::mutex mu;
  std::map<int, int> perConnection;
  testServer srv([&](const seen& r) {
    std::lock_guard lock(mu);
    // Counts requests per connection: the first gets 1 and is answered, the second gets 2 and is
    // dropped without a reply.
    if (++perConnection[r.connection] > 1) return reply{.drop = true};
    return ok(r.method);
  });
  client c;
  ASSERT_TRUE(c.send(background(), get(srv.url("/")), 1024));
  // This goes out as the second request on connection 1 and is dropped. GET may be repeated, so
  // the client sends it again on connection 2, where it is the first request and is answered.
  auto res = c.send(background(), get(srv.url("/")), 1024);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "GET");
  EXPECT_EQ(c.stats().connections, 2u);

  // The POST is the second request on connection 2 and is dropped as well. The server may already
  // have acted on it, so the client must report the broken connection and not try again; the count
  // stays at 2.
  res = c.send(background(), {.method = "POST", .url = srv.url("/"), .body = "x"}, 1024);
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), errConnectionBroken)) << res.error().text();
  EXPECT_EQ(c.stats().connections, 2u);
}

TEST(HttpClient, CertificateChecks) {
  const auto ca = testing::makeTestCA();
  // Signed by the trusted test CA but issued for other names, so the chain is good and only the
  // host check can refuse it.
  const auto otherHost = testing::makeLeaf(ca, {"other.example", "10.1.2.3"});
  const auto selfSigned = testing::makeSelfSignedLeaf();
  // Its validity ran from 48 to 24 hours ago. The names and the issuer are right, which leaves the
  // dates as the only reason for refusal.
  const auto expired = testing::makeLeaf(ca, testing::loopbackNames, -48h, -24h);
  struct row {
    const char* name;
    std::string cert, key;
    const char* host;
    const error* want;  // nullptr: accepted
  } rows[] = {
      {"trusted, by address", ca.leafCertPEM, ca.leafKeyPEM, "127.0.0.1", nullptr},
      {"trusted, by name", ca.leafCertPEM, ca.leafKeyPEM, "localhost", nullptr},
      {"self-signed", selfSigned.certPEM, selfSigned.keyPEM, "127.0.0.1", &errCertUntrusted},
      {"expired", expired.certPEM, expired.keyPEM, "127.0.0.1", &errCertUntrusted},
      {"another address", otherHost.certPEM, otherHost.keyPEM, "127.0.0.1", &errCertWrongHost},
      {"another name", otherHost.certPEM, otherHost.keyPEM, "localhost", &errCertWrongHost},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testServer srv([](const seen&) { return ok(); }, r.cert, r.key);
    client c({.extraRootsPEM = ca.caCertPEM});
    auto res = c.send(background(), get(srv.url("/", r.host)), 1024);
    if (!r.want) {
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->body, "ok");
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_TRUE(is(res.error(), *r.want)) << res.error().text();
    // The certificate must be refused before the request is sent, so the server's handler has seen
    // nothing.
    EXPECT_TRUE(srv.requests().empty());
  }

  // Without the test root, the test CA's own leaf is not trusted.
  testServer srv([](const seen&) { return ok(); }, ca.leafCertPEM, ca.leafKeyPEM);
  // A default client has no additional roots. The same kind of certificate that passed above is
  // now refused, which shows that extraRootsPEM was what made it acceptable.
  auto res = client().send(background(), get(srv.url("/")), 1024);
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), errCertUntrusted)) << res.error().text();
}

TEST(HttpClient, CookiesGoBackToTheirHostOnly) {
  testServer srv([](const seen& r) {
    if (r.target == "/login")
      return reply{.status = 302, .headers = {{"Set-Cookie", "phien=abc; Path=/"}, {"Location", "/home"}}};
    if (r.target == "/more") return reply{.headers = {{"Set-Cookie", "them=1"}}, .body = "ok"};
    return ok();
  });
  auto jar = std::make_shared<cookieJar>();
  client c({.jar = jar});
  // The client does not follow the 302, yet it must store the cookie that came with it. The four
  // requests counted below also confirm that "/home" was not fetched.
  ASSERT_TRUE(c.send(background(), get(srv.url("/login")), 1024));
  ASSERT_TRUE(c.send(background(), get(srv.url("/more")), 1024));
  ASSERT_TRUE(c.send(background(), {.url = srv.url("/next"), .headers = {{"Cookie", "rieng=x"}}}, 1024));
  ASSERT_TRUE(c.send(background(), get(srv.url("/next", "localhost")), 1024));
  const auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_FALSE(reqs[0].has("Cookie"));
  EXPECT_EQ(reqs[1].get("Cookie"), "phien=abc");
  // The caller's own cookie comes first, then the jar's in the order they were set, all in one
  // header. The cookie from "/more" is absent from that request itself and appears from the next
  // one on.
  EXPECT_EQ(reqs[2].get("Cookie"), "rieng=x; phien=abc; them=1");
  // "localhost" reaches the same server, but to the jar it is a different host from 127.0.0.1.
  EXPECT_FALSE(reqs[3].has("Cookie")) << "sent to another host";
}

TEST(HttpClient, RefusesRequestsItCannotSendSafely) {
  testServer srv([](const seen&) { return ok(); });
  client c;
  // The NUL row gives the string's length explicitly, because construction from the literal alone
  // would stop at the NUL. The control-character URL is written as two literals, since "\x01b"
  // would be read as a single hexadecimal escape.
  struct row {
    const char* name;
    request req;
    const error* want;
  } rows[] = {
      {"CR LF in value", {.url = srv.url("/"), .headers = {{"X-A", "1\r\nX-Injected: 1"}}}, &errBadHeader},
      {"LF in value", {.url = srv.url("/"), .headers = {{"X-A", "1\nb"}}}, &errBadHeader},
      {"NUL in value", {.url = srv.url("/"), .headers = {{"X-A", std::string("a\0b", 3)}}}, &errBadHeader},
      {"colon in name", {.url = srv.url("/"), .headers = {{"X-A: b", "1"}}}, &errBadHeader},
      {"empty name", {.url = srv.url("/"), .headers = {{"", "1"}}}, &errBadHeader},
      {"method with space", {.method = "GET /x", .url = srv.url("/")}, &errBadMethod},
      {"empty method", {.method = "", .url = srv.url("/")}, &errBadMethod},
      {"relative URL", {.url = "/login"}, &errBadURL},
      {"other scheme", {.url = "ftp://127.0.0.1/"}, &errBadURL},
      {"no host", {.url = "http:///x"}, &errBadURL},
      {"bad port", {.url = "http://127.0.0.1:99999/"}, &errBadURL},
      {"control character in URL", {.url = "http://127.0.0.1/a\x01" "b"}, &errBadURL},
      {"malformed escape in URL", {.url = "http://127.0.0.1/a%zz"}, &errBadURL},
      {"escaped host", {.url = "http://127.0.0.1%2Fevil/"}, &errBadURL},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // checkRequest and send are both tried, so a caller that checks ahead gets the same verdict as
    // one that simply sends.
    EXPECT_FALSE(checkRequest(r.req));
    auto res = c.send(background(), r.req, 1024);
    ASSERT_FALSE(res);
    EXPECT_TRUE(is(res.error(), *r.want)) << res.error().text();
  }
  // None of the refused requests caused a connection, so the refusal comes before any network
  // work.
  EXPECT_EQ(srv.connections(), 0);
  // Tab is the one control character allowed in a value, and it must arrive unchanged.
  auto res = c.send(background(), {.url = srv.url("/"), .headers = {{"X-A", "tab\tis fine"}}}, 1024);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(srv.requests().back().get("X-A"), "tab\tis fine");
  auto bad = checkRequest({.url = srv.url("/"), .headers = {{"X-Bad", "\r"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "tiêu đề yêu cầu không hợp lệ \"X-Bad\"");
}

TEST(HttpClient, TransportFailures) {
  unsigned short closedPort;
  {
    // Port 0 makes the system choose a free port. The acceptor is closed at the end of this scope,
    // so nothing listens on the noted port and a connection to it is refused.
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = a.local_endpoint().port();
  }
  testServer srv([](const seen& r) {
    if (r.target == "/garbage") return reply{.raw = "NOT HTTP AT ALL\r\n\r\n"};
    if (r.target == "/cut") return reply{.close = true, .raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"};
    // The value alone is as long as the whole header block may be, so the status line and the name
    // push the block over the limit.
    if (r.target == "/huge-header")
      return reply{.raw = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(maxHeaderBytes, 'a') + "\r\n\r\n"};
    // The chunk's size line goes on for 1 MiB without a line end. The client must give up with
    // errBadResponse and not go on collecting the line.
    if (r.target == "/endless-chunk-line")
      return reply{.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=" + std::string(1 << 20, 'a')};
    return reply{.drop = true};
  });
  client c({.timeout = 10s});  // a regression fails instead of hanging
  struct row {
    const char* name;
    std::string url;
    const error* want;
  } rows[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/", &errConnectionRefused},
      {"not HTTP", srv.url("/garbage"), &errBadResponse},
      {"header too large", srv.url("/huge-header"), &errBadResponse},
      {"cut short", srv.url("/cut"), &errConnectionBroken},
      {"endless chunk line", srv.url("/endless-chunk-line"), &errBadResponse},
      {"closed without answer", srv.url("/drop"), &errConnectionBroken},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = c.send(background(), get(r.url), 1024);
    ASSERT_FALSE(res);
    EXPECT_TRUE(is(res.error(), *r.want)) << res.error().text();
  }
}

TEST(HttpClient, RequestErrorNamesTheRequest) {
  EXPECT_EQ(requestError("GET", "https://máy.vn/download/flashplayer.exe", errTimeout).text(),
            "Get \"https://máy.vn/download/flashplayer.exe\": hết thời gian chờ máy chủ");
  // Only the first letter of the method stays a capital, and quotes inside the URL are escaped so
  // that the quoted form stays unambiguous.
  const error e = requestError("POST", "http://a/\"x\"", errConnectionRefused);
  EXPECT_EQ(e.text(), "Post \"http://a/\\\"x\\\"\": máy chủ từ chối kết nối");
  // The cause stays recognisable inside the longer text, so callers can still test for the bare
  // error.
  EXPECT_TRUE(is(e, errConnectionRefused));
}

TEST(HttpClient, ConcurrentUseOfOneClient) {
  const auto ca = testing::makeTestCA();
  testServer srv([](const seen& r) { return ok(r.target); }, ca.leafCertPEM, ca.leafKeyPEM);
  client c({.extraRootsPEM = ca.caCertPEM});
  std::vector<std::future<int>> workers;
  for (int t = 0; t < 8; ++t)
    workers.push_back(std::async(std::launch::async, [&, t] {
      int good = 0;
      for (int i = 0; i < 10; ++i) {
        // Each of the 80 requests has a path of its own and the server echoes it, so a response
        // handed to the wrong task would show up as a mismatch.
        const std::string path = kt::format("/%d/%d", t, i);
        auto res = c.send(background(), get(srv.url(path)), 1024);
        // Adds 1 for a right answer and 0 otherwise. The worker returns the sum and the test
        // thread makes the check.
        good += res && res->body == path;
      }
      return good;
    }));
  for (auto& w : workers) EXPECT_EQ(w.get(), 10);
  // Connections were shared out, not opened per request.
  EXPECT_LT(c.stats().handshakes, 80u);
  // Equal counts mean that each opened connection completed one handshake, so none was opened and
  // then abandoned before use.
  EXPECT_EQ(c.stats().handshakes, c.stats().connections);
}


}  // namespace
}  // namespace kt::http
