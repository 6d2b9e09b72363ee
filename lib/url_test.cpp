#include "lib/url.hpp"

#include <gtest/gtest.h>

namespace kt {
namespace {

TEST(URL, Parse) {
  struct row {
    const char* in;
    std::string scheme, host, hostname, path, query;
    bool userinfo;
  } rows[] = {
      {"HTTPS://Game.VN:8443/", "https", "Game.VN:8443", "Game.VN", "/", "", false},
      {"http://[::1]:8080", "http", "[::1]:8080", "::1", "", "", false},
      {"http://[::1]", "http", "[::1]", "::1", "", "", false},
      {"127.0.0.1", "", "", "", "127.0.0.1", "", false},
      {"https://u:p@h/x?a=1&b=%20", "https", "h", "h", "/x", "a=1&b=%20", true},
      {"/playgame.aspx?user=a&key=b", "", "", "", "/playgame.aspx", "user=a&key=b", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    const auto u = parseURL(r.in);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, r.scheme);
    EXPECT_EQ(u->host, r.host);
    EXPECT_EQ(u->hostname, r.hostname);
    EXPECT_EQ(u->path, r.path);
    EXPECT_EQ(u->rawQuery, r.query);
    EXPECT_EQ(u->hasUserinfo, r.userinfo);
  }
  EXPECT_FALSE(parseURL("http://a b/"));
  EXPECT_FALSE(parseURL("http://h/\x01"));
  EXPECT_FALSE(parseURL("http://h:80x/"));
  EXPECT_FALSE(parseURL("http://h:port"));
}

TEST(URL, WriteOut) {
  struct row {
    const char* in;
    std::string str, requestURI;
  } rows[] = {
      {"HTTPS://Game.VN/Resource/flash/Loading.swf?user=a&key=b", "https://Game.VN/Resource/flash/Loading.swf?user=a&key=b",
       "/Resource/flash/Loading.swf?user=a&key=b"},
      {"http://h:81", "http://h:81", "/"},
      {"http://h/?", "http://h/", "/"},
      {"http://h/a#f", "http://h/a#f", "/a"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    const auto u = parseURL(r.in);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->string(), r.str);
    EXPECT_EQ(u->requestURI(), r.requestURI);
  }
}

}  // namespace
}  // namespace kt
