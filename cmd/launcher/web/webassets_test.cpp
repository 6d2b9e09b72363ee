/*
 * Checks the page server over real loopback connections: its answers, the bounds on what it reads,
 * and its stop. The fixture starts a fresh server for each test and takes the port from its page
 * address. Ordinary requests go through get() and the HTTP client, while dial() gives a bare
 * socket for pipelined, oversized and idle connections. Except on Windows, a last test repeats the
 * main answers with curl.
 */
#include "cmd/launcher/web/webassets.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "lib/httpclient.hpp"
#include "lib/url.hpp"
#include "testsupport/sockets.hpp"

namespace launcher {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class WebAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = serveWebAssets();
    ASSERT_TRUE(s) << s.error().text();
    srv = std::move(*s);
    auto u = kt::parseURL(srv.pageURL);
    ASSERT_TRUE(u);
    port = static_cast<unsigned short>(std::stoi(u->port));
  }
  // Runs also when SetUp has failed, and then stop may be empty.
  void TearDown() override {
    if (srv.stop) srv.stop();
  }

  // The page address already ends in a slash, so the path loses its first one: "//art.png" still
  // arrives with both. A failed request is recorded as a test failure and gives an empty response,
  // so the caller's checks go on.
  kt::http::response get(const std::string& method, const std::string& path, const std::string& body = "") {
    kt::http::request req{method, srv.pageURL + path.substr(1), {}, body};
    auto limit = kt::withTimeout(kt::background(), kt::testing::waitLimit);
    auto r = client.send(limit.ctx, req, 1 << 20);
    limit.cancel();
    EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().text());
    return r ? *r : kt::http::response{};
  }

  // A raw connection to the server.
  tcp::socket dial() {
    tcp::socket s(kt::runtime::io());
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
  }

  webAssetServer srv;
  unsigned short port = 0;
  kt::http::client client;
  asio::io_context io;
};

TEST_F(WebAssetsTest, ServesThePageThePictureAndNothingElse) {
  EXPECT_TRUE(srv.pageURL.starts_with("http://127.0.0.1:")) << srv.pageURL;
  EXPECT_TRUE(srv.pageURL.ends_with("/")) << srv.pageURL;

  struct row {
    const char *method, *path;
    int status;
    const char *type, *cache, *location;
  };
  // The server compares the path exactly once the query is cut, so another letter case, a doubled
  // slash or a trailing one gives 404. The 301 row needs a client that does not follow redirects.
  const row rows[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "no-store", ""},
      {"GET", "/?from=start", 200, "text/html; charset=utf-8", "no-store", ""},
      {"GET", "/art.png", 200, "image/png", "no-store", ""},
      {"GET", "/index.html", 301, "", "no-store", "/"},
      {"GET", "/web/index.html", 404, "text/plain; charset=utf-8", "", ""},
      {"GET", "/favicon.ico", 404, "text/plain; charset=utf-8", "", ""},
      {"GET", "/ART.PNG", 404, "text/plain; charset=utf-8", "", ""},
      {"GET", "//art.png", 404, "text/plain; charset=utf-8", "", ""},
      {"GET", "/art.png/", 404, "text/plain; charset=utf-8", "", ""},
      {"GET", "/../index.html", 404, "text/plain; charset=utf-8", "", ""},
      {"POST", "/", 404, "text/plain; charset=utf-8", "", ""},
      {"PUT", "/art.png", 404, "text/plain; charset=utf-8", "", ""},
      {"OPTIONS", "/", 404, "text/plain; charset=utf-8", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    // The three-byte POST body is within the bound, so the server reads it and keeps the
    // connection for the next row; the connection count at the end depends on this.
    auto res = get(r.method, r.path, r.method == std::string("POST") ? "a=1" : "");
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.get("Content-Type"), r.type);
    EXPECT_EQ(res.get("Cache-Control"), r.cache);
    EXPECT_EQ(res.get("Location"), r.location);
    if (r.status == 404) {
      EXPECT_EQ(res.body, "404 page not found");
    }
  }

  auto page = get("GET", "/");
  EXPECT_TRUE(page.body.starts_with("<!DOCTYPE html>")) << page.body.substr(0, 40);
  EXPECT_NE(page.body.find("<title>Korvina</title>"), std::string::npos);
  auto art = get("GET", "/art.png");
  // Signature 8, chunk length 4, chunk type 4, width 4 and height 4 make 24 bytes; a shorter body
  // must stop the test before the reads below pass its end.
  ASSERT_GE(art.body.size(), 24u);
  EXPECT_EQ(art.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Big-endian, as PNG stores its numbers: bytes 00 00 01 C2 give 256 + 194 = 450. The casts keep
  // a byte such as C2 from turning negative where char is signed.
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(art.body[at]) << 24) | (static_cast<unsigned char>(art.body[at + 1]) << 16) |
           (static_cast<unsigned char>(art.body[at + 2]) << 8) | static_cast<unsigned char>(art.body[at + 3]);
  };
  EXPECT_EQ(be32(16), 450);
  EXPECT_EQ(be32(20), 490);

  // Every one of these went over one kept-alive connection.
  EXPECT_EQ(client.stats().connections, 1u);
}

TEST_F(WebAssetsTest, HeadIsNotFoundWithoutABody) {
  auto s = dial();
  // Both requests go out in one write, so the second may already be in the server's buffer while
  // it answers the first. Its "Connection: close" lets the reading below come to an end.
  const std::string req = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET /art.png HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req));
  auto got = kt::testing::readFrom(s);
  EXPECT_TRUE(got.data.starts_with("HTTP/1.1 404 Not Found\r\n")) << got.data.substr(0, 200);
  // The HEAD answer ends at its blank line, and the next answer follows at once.
  const auto next = got.data.find("\r\n\r\nHTTP/1.1 200 OK\r\n");
  EXPECT_NE(next, std::string::npos) << got.data.substr(0, 400);
  EXPECT_EQ(got.data.find("404 page not found"), std::string::npos);
}

TEST_F(WebAssetsTest, RequestReadingIsBounded) {
  {
    // A header block over the limit gets no page, and the connection ends.
    auto s = dial();
    // The padding alone is 8192 bytes, the whole limit, so the request line and the other headers
    // put the block over it.
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(maxAssetRequestHeader, 'a') + "\r\n\r\n";
    boost::system::error_code ec;
    // The server may close before it has taken everything, so a write error is allowed.
    asio::write(s, asio::buffer(req), ec);
    auto got = kt::testing::readFrom(s);
    // A timeout would mean that the server left the connection open; end of file and reset both
    // pass.
    EXPECT_NE(got.end, asio::error::timed_out);
    EXPECT_EQ(got.data.find("200 OK"), std::string::npos);
  }
  {
    // A body over its limit is not read: the answer comes and the connection ends.
    auto s = dial();
    // 65537 bytes are declared and three sent, so a server that waited for the rest would not
    // answer in time.
    const std::string req = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(maxAssetRequestBody + 1) +
                            "\r\n\r\nabc";
    asio::write(s, asio::buffer(req));
    auto got = kt::testing::readFrom(s);
    EXPECT_NE(got.end, asio::error::timed_out);
    EXPECT_TRUE(got.data.starts_with("HTTP/1.1 404 Not Found\r\n")) << got.data.substr(0, 200);
  }
}

TEST_F(WebAssetsTest, StopClosesListenerAndOpenConnectionsAtOnce) {
  auto idle = dial();
  auto busy = dial();
  asio::write(busy, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  // The kept-alive connection has had its answer and waits for the next request.
  ASSERT_TRUE(kt::testing::eventually([&] { return busy.available() > 0; }));

  const auto before = std::chrono::steady_clock::now();
  srv.stop();
  // Half of 60 seconds: a stop that waited for the connections to idle out would take longer.
  EXPECT_LT(std::chrono::steady_clock::now() - before, assetIdleTimeout / 2);

  auto a = kt::testing::readFrom(idle);
  EXPECT_EQ(a.end, asio::error::eof);
  EXPECT_TRUE(a.data.empty());
  auto b = kt::testing::readFrom(busy);
  EXPECT_EQ(b.end, asio::error::eof);

  tcp::socket again(io);
  boost::system::error_code ec;
  again.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec);
  srv.stop();  // a second stop does nothing
}

#ifndef _WIN32
// What curl, an independent client, gets.
std::string curl(const std::string& args) {
  std::string out;
  // The arguments pass through the shell, which takes off their quotes. Error text is merged into
  // the output so that a failing check shows it, and the time limit ends a request that hangs.
  FILE* p = ::popen(("curl -s -S --max-time 20 " + args + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(WebAssetsTest, Curl) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto page = curl("-D - -o /dev/null " + base + "/");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(page.find("Cache-Control: no-store\r\n"), std::string::npos) << page;
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << page;

  EXPECT_EQ(curl("-L " + base + "/index.html"), curl(base + "/"));
  auto redirect = curl("-D - -o /dev/null " + base + "/index.html");
  EXPECT_TRUE(redirect.starts_with("HTTP/1.1 301 Moved Permanently\r\n")) << redirect;
  EXPECT_NE(redirect.find("Location: /\r\n"), std::string::npos) << redirect;

  // The -w text follows the body, hence the page's text, a space and the code.
  EXPECT_EQ(curl("-w ' %{http_code}' " + base + "/favicon.ico"), "404 page not found 404");
  EXPECT_EQ(curl("-w ' %{http_code}' --data x=1 " + base + "/"), "404 page not found 404");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -I " + base + "/"), "404");
  EXPECT_EQ(curl("-w '%{http_code} %{content_type}' -o /dev/null " + base + "/art.png"), "200 image/png");
}
#endif

}  // namespace
}  // namespace launcher
