/*
 * Checks parseURL and the writers of parsedURL against tables: the parts a URL is cut into, the
 * inputs taken and refused, the ASCII form of host names, and the escaped text written out. Rows
 * are independent of each other, and SCOPED_TRACE puts the input into a failure's message. Where
 * the parsed parts are read, ASSERT_TRUE comes first, because an empty result must not be
 * dereferenced.
 */
#include "lib/url.hpp"

#include <gtest/gtest.h>

namespace kt {
namespace {

// The port has no column of its own and shows only as the tail of host. The query "a=1&b=%20" is
// expected with its escape intact, since parsing checks escapes but does not decode them.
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
    // Ends the whole test, so rows after one that fails to parse are not tried; the EXPECT lines
    // below let the remaining fields be compared.
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, r.scheme);
    EXPECT_EQ(u->host, r.host);
    EXPECT_EQ(u->hostname, r.hostname);
    EXPECT_EQ(u->path, r.path);
    EXPECT_EQ(u->rawQuery, r.query);
    EXPECT_EQ(u->hasUserinfo, r.userinfo);
  }
}

// What a standard parser takes and what it refuses.
TEST(URL, Leniency) {
  // The literal written in two pieces, "\xff\xfe" "b/", keeps the "b" out of the escape: a hex
  // escape in C++ takes all the hex digits that follow it. "ho%41st" is refused although "%41" is
  // a plain "A", because an escaped ASCII byte is not allowed in a host.
  struct row {
    const char* in;
    bool ok;
  } rows[] = {
      {"https://h/Loading.swf?user=nguyễn&key=k", true},
      {"https://h/a[1]/b?x=[y]", true},
      {"http://h/a b?c d", true},
      {"http://h/\"<>^`{|}", true},
      {"https://máy-chủ.example", true},
      {"https://m%C3%A1y-ch%E1%BB%A7.example/", true},
      {"mailto:x@y", true},
      {"http:host/path", true},
      {"//h/p", true},
      {"http://a b/", false},
      {"http://h/\x01", false},
      {"http://h/\x7f", false},
      {"http://h/a%zz", false},
      {"http://h/a%4", false},
      {"http://h/?q=%", false},
      {"http://h/#%g0", false},
      {"http://h:80x/", false},
      {"http://h:port", false},
      {"http://host%2Fevil", false},
      {"http://host%2fevil/", false},
      {"http://ho%41st/", false},
      {"http://h{x}/", false},
      {"http://[::1/", false},
      {"http://[::1]x/", false},
      {"http://[fe80::1%25eth0]/", false},
      {":x", false},
      {"a:b/c", true},  // the scheme "a"
      {"1a:b/c", false},
      {"https://a\xff\xfe" "b/", false},
      {"https://ogle%E2%80%82com/", false},             // U+2002 maps to a space
      {"https://evil.example／x.game.vn/", false},      // U+FF0F maps to "/"
      {"https://evil.example%EF%BC%8Fx.game.vn/", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    // Compares acceptance alone; the parts are not looked at, and a failing row does not keep the
    // next ones from running.
    EXPECT_EQ(parseURL(r.in).has_value(), r.ok);
  }
}

// The raw, upper-case and percent-escaped spellings must all end in the same "xn--" name, while
// host keeps the case it was written in. A name that is ASCII already keeps its capitals in both
// forms.
TEST(URL, NonASCIIHost) {
  struct row {
    const char* in;
    std::string host, hostname, asciiHost, str;
  } rows[] = {
      {"https://máy-chủ.example:8443", "máy-chủ.example:8443", "máy-chủ.example", "xn--my-ch-xqa0294c.example:8443",
       "https://xn--my-ch-xqa0294c.example:8443"},
      {"https://MÁY-CHỦ.example/", "MÁY-CHỦ.example", "MÁY-CHỦ.example", "xn--my-ch-xqa0294c.example",
       "https://xn--my-ch-xqa0294c.example/"},
      {"https://m%C3%A1y-ch%E1%BB%A7.example/x", "máy-chủ.example", "máy-chủ.example", "xn--my-ch-xqa0294c.example",
       "https://xn--my-ch-xqa0294c.example/x"},
      {"http://Game.VN:81/", "Game.VN:81", "Game.VN", "Game.VN:81", "http://Game.VN:81/"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    const auto u = parseURL(r.in);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host, r.host);
    EXPECT_EQ(u->hostname, r.hostname);
    EXPECT_EQ(u->asciiHost, r.asciiHost);
    EXPECT_EQ(u->string(), r.str);
  }
}

// Existing escapes such as "%41" and "%2F" must come out unchanged, neither decoded nor escaped
// again. requestURI leaves out the fragment and turns an empty path into "/", but adds no slash to
// "x@y".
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
      {"https://h/Loading.swf?user=nguyễn&key=k", "https://h/Loading.swf?user=nguy%E1%BB%85n&key=k",
       "/Loading.swf?user=nguy%E1%BB%85n&key=k"},
      {"http://h/a[1] b/%41?x=[y] z&p=%2F#f g", "http://h/a%5B1%5D%20b/%41?x=%5By%5D%20z&p=%2F#f%20g",
       "/a%5B1%5D%20b/%41?x=%5By%5D%20z&p=%2F"},
      {"http://h/\"<>\\^`{|}", "http://h/%22%3C%3E%5C%5E%60%7B%7C%7D", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"mailto:x@y", "mailto:x@y", "x@y"},
      {"http:host/path", "http:host/path", "host/path"},
      {"http:/path", "http:/path", "/path"},
      {"//h:1/p?q", "//h:1/p?q", "/p?q"},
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
