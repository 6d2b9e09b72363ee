/*
 * Feeds Set-Cookie lines to a jar for one URL and compares the Cookie header or cookie list it
 * gives for another URL with the expected one. The rule tables run through one shared runner on a
 * frozen clock, while the expiry, ordering and eviction tests drive a jar directly, some with a
 * clock they move forward. Larger case sets come from JSON files on disk, and the date parser is
 * also tested on its own. Reading from a jar counts as using its cookies and drops expired ones,
 * so the order of reads and writes is part of what the eviction and expiry tests set up.
 */
#include "lib/cookiejar.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "lib/error.hpp"
#include "testsupport/testdata.hpp"

namespace kt::http {
namespace {

using namespace std::chrono;

// Midnight UTC, so an Expires date is easy to turn into an offset: 01 Mar 2024 01:00:00 GMT is t0
// + 3600 s.
constexpr sys_seconds t0 = sys_days(2024y / March / 1);

// The result is a view into the characters of s, so the caller's string must outlive it; a
// temporary passed within the same full expression is fine. A string that doesn't parse records a
// failure and yields an empty view, so the test carries on instead of dereferencing an error.
boost::urls::url_view url(std::string_view s) {
  auto u = boost::urls::parse_uri(s);
  EXPECT_TRUE(u) << s;
  return u ? *u : boost::urls::url_view();
}

// One response: the URL it answers and its Set-Cookie values, handed to the jar in a single call
// and in this order.
struct setStep {
  std::string from;
  std::vector<std::string> lines;
};
// One later request; an empty want means that no cookie may be sent to it.
struct check {
  std::string to, want;  // want: the Cookie header
};
// The set steps are applied in order to one jar before the first check runs, so a later step can
// replace, delete or fail to override what an earlier one stored.
struct scenario {
  const char* name;
  std::vector<setStep> set;
  std::vector<check> checks;
};

// Each scenario gets a fresh jar, so rows can't affect each other. The clock stands still at t0,
// so a cookie vanishes here only through a rule or an expiry not later than t0, not through time
// passing.
void run(const scenario& s) {
  SCOPED_TRACE(s.name);
  cookieJar jar([] { return t0; });
  for (const auto& step : s.set) jar.setCookies(url(step.from), step.lines);
  for (const auto& c : s.checks) EXPECT_EQ(jar.cookieHeader(url(c.to)), c.want) << "to " << c.to;
}

// Covers which hosts a cookie reaches. Whether a cookie is host-only is not part of its identity:
// "a=1" followed by "a=2; Domain=example.com" from example.com leaves one cookie, and the later
// line also decides whether subdomains get it. Refused lines must leave nothing behind, which is
// why those rows also check the host that tried to set them.
TEST(CookieJar, Domains) {
  const scenario rows[] = {
      {"host-only cookie: same host, any port, not subdomains",
       {{"http://www.example.com:8080/", {"a=1"}}},
       {{"http://www.example.com:9090/", "a=1"},
        {"http://sub.www.example.com/", ""},
        {"http://example.com/", ""}}},
      {"domain cookie: the domain and its subdomains",
       {{"http://www.example.com/", {"a=1; Domain=example.com", "b=2; Domain=.example.com"}}},
       {{"http://example.com/", "a=1; b=2"},
        {"http://x.y.example.com/", "a=1; b=2"},
        {"http://example.org/", ""}}},
      {"domain naming the host itself covers its subdomains",
       {{"http://www.example.com/", {"a=1; Domain=www.example.com"}}},
       {{"http://sub.www.example.com/", "a=1"}, {"http://example.com/", ""}}},
      {"other site, suffix without a dot, top-level label, trailing dot: refused",
       {{"http://badexample.com/",
         {"a=1; Domain=example.org", "b=2; Domain=example.com", "c=3; Domain=com",
          "d=4; Domain=badexample.com."}}},
       {{"http://badexample.com/", ""}, {"http://example.com/", ""}, {"http://example.org/", ""}}},
      {"single-label host may name itself and gets a host-only cookie",
       {{"http://localhost/", {"a=1; Domain=localhost"}}},
       {{"http://localhost/", "a=1"}, {"http://x.localhost/", ""}}},
      {"host and domain compared without regard to case",
       {{"http://WWW.Example.COM/", {"a=1; Domain=EXAMPLE.com", "b=2"}}},
       {{"http://www.example.com/", "a=1; b=2"}, {"http://eXample.com/", "a=1"}}},
      {"IPv4 host accepts its own address only, as a host-only cookie",
       {{"http://127.0.0.1:8080/",
         {"a=1; Domain=127.0.0.1", "b=2; Domain=.127.0.0.1", "c=3; Domain=0.0.1", "d=4"}}},
       {{"http://127.0.0.1/", "a=1; d=4"}}},
      {"IPv6 literal host in canonical form",
       {{"http://[::1]:8080/", {"a=1", "b=2; Domain=[0:0::1]", "c=3; Domain=::2"}}},
       {{"http://[0:0:0:0:0:0:0:1]/", "a=1; b=2"}, {"http://[::2]/", ""}}},
      {"a name host cannot set a cookie for an address",
       {{"http://a.1.2.3.4/", {"a=1; Domain=1.2.3.4"}}},
       {{"http://1.2.3.4/", ""}, {"http://a.1.2.3.4/", ""}}},
      {"a domain cookie replaces the host-only cookie of its name, domain and path",
       {{"http://example.com/", {"a=1", "a=2; Domain=example.com"}}},
       {{"http://example.com/", "a=2"}, {"http://www.example.com/", "a=2"}}},
      {"a host-only cookie replaces the domain cookie of its name, domain and path",
       {{"http://example.com/", {"a=2; Domain=example.com", "a=1"}}},
       {{"http://example.com/", "a=1"}, {"http://www.example.com/", ""}}},
      {"a name and its ASCII form are one host",
       {{"https://m%C3%A1y-ch%E1%BB%A7.example/", {"a=1"}},
        {"https://www.xn--my-ch-xqa0294c.example/", {"b=2; Domain=MÁY-CHỦ.example"}}},
       {{"https://xn--my-ch-xqa0294c.example/", "a=1; b=2"},
        {"https://m%C3%A1y-ch%E1%BB%A7.example/", "a=1; b=2"},
        {"https://sub.m%C3%A1y-ch%E1%BB%A7.example/", "b=2"}}},
      {"only http and https take and give cookies",
       {{"ftp://example.com/", {"a=1"}}, {"ws://example.com/", {"b=1"}}, {"http://example.com/", {"c=1"}}},
       {{"http://example.com/", "c=1"}, {"ws://example.com/", ""}, {"ftp://example.com/", ""}}},
  };
  for (const auto& r : rows) run(r);
}

// The default path is cut at the last slash of the request path and leaves out the query:
// /a/b/c?q=1 gives /a/b. A match must end at a slash or at the end of the path, so /a/b covers
// /a/b/d/e but not /a/bc, and Path=/p/ doesn't cover /p.
TEST(CookieJar, Paths) {
  const scenario rows[] = {
      {"default path is the directory of the request",
       {{"http://h.test/a/b/c?q=1", {"x=1"}}},
       {{"http://h.test/a/b", "x=1"},
        {"http://h.test/a/b/", "x=1"},
        {"http://h.test/a/b/d/e", "x=1"},
        {"http://h.test/a", ""},
        {"http://h.test/a/bc", ""},
        {"http://h.test/", ""}}},
      {"empty request path means /",
       {{"http://h.test", {"x=1"}}},
       {{"http://h.test/any/thing", "x=1"}, {"http://h.test", "x=1"}}},
      {"path attribute with a trailing slash",
       {{"http://h.test/", {"x=1; Path=/p/"}}},
       {{"http://h.test/p/", "x=1"}, {"http://h.test/p/q", "x=1"}, {"http://h.test/p", ""}}},
      {"path attribute without a leading slash gives the default path",
       {{"http://h.test/a/b", {"x=1; Path=q"}}},
       {{"http://h.test/a", "x=1"}, {"http://h.test/", ""}}},
      {"path compared exactly, escapes included",
       {{"http://h.test/", {"x=1; Path=/A", "y=1; Path=/%61"}}},
       {{"http://h.test/a", ""}, {"http://h.test/A", "x=1"}, {"http://h.test/%61", "y=1"}}},
      {"longer paths first",
       {{"http://h.test/", {"a=1; Path=/", "b=2; Path=/x/y", "c=3; Path=/x"}}},
       {{"http://h.test/x/y/z", "b=2; c=3; a=1"}}},
  };
  for (const auto& r : rows) run(r);
}

// In the overwrite row the insecure lines with s fail even when they would be separate cookies,
// host-only or with a deeper path, while t=5 from the same response is kept. In the prefix row the
// default path is /x, so __Host-d lacks the required Path=/, and __Host-e fails for its Domain.
// The prefixes are matched without regard to case, so __host-f and __SECURE-g are refused for
// lacking Secure. __Secure-b comes first in the header because its path /x is longer than /.
TEST(CookieJar, Secure) {
  const scenario rows[] = {
      {"a Secure cookie from https is sent over https only",
       {{"https://e.test/", {"s=1; Secure"}}},
       {{"https://e.test/", "s=1"}, {"http://e.test/", ""}}},
      {"a Secure cookie from plain http is refused",
       {{"http://e.test/", {"s=1; Secure"}}},
       {{"https://e.test/", ""}}},
      {"localhost and loopback addresses count as secure over http",
       {{"http://localhost:8080/", {"s=1; Secure"}},
        {"http://127.0.0.2/", {"t=1; Secure"}},
        {"http://[::1]/", {"u=1; Secure"}}},
       {{"http://localhost/", "s=1"}, {"http://127.0.0.2/", "t=1"}, {"http://[::1]/", "u=1"}}},
      {"plain http cannot overwrite, delete or shadow a Secure cookie",
       {{"https://www.e.test/", {"s=1; Secure; Domain=e.test"}},
        {"http://www.e.test/",
         {"s=2; Domain=e.test", "s=; Max-Age=0; Domain=e.test", "s=3", "s=4; Path=/deeper", "t=5"}}},
       {{"https://www.e.test/deeper", "s=1; t=5"}, {"http://www.e.test/", "t=5"}}},
      {"https may replace a Secure cookie",
       {{"https://e.test/", {"s=1; Secure"}}, {"https://e.test/", {"s=2"}}},
       {{"http://e.test/", "s=2"}}},
      {"name prefixes",
       {{"https://h.test/x/y",
         {"__Secure-a=1", "__Secure-b=1; Secure", "__Host-c=1; Secure; Path=/", "__Host-d=1; Secure",
          "__Host-e=1; Secure; Path=/; Domain=h.test", "__host-f=1; Path=/", "__SECURE-g=1"}}},
       {{"https://h.test/x/", "__Secure-b=1; __Host-c=1"}}},
  };
  for (const auto& r : rows) run(r);
}

// The c line is built with an explicit length of 5 because a plain literal would end at its NUL
// and pass as a valid "c=1". A tab is the one control character let through. The size rows sit on
// both sides of the limit: "a=" plus 8190 characters is exactly 8192 and is kept, "b=" plus 8191
// is one over and is dropped.
TEST(CookieJar, BadValuesDropped) {
  const scenario rows[] = {
      {"control characters",
       {{"http://h.test/",
         {"a=b\r\nSet-Cookie: x=y", "b=1\nc", std::string("c=1\0z", 5), "d\x01=1", "e=1\x7f", "f=1; Path=/\r",
          "g=a\tb"}}},
       {{"http://h.test/", "g=a\tb"}}},
      {"no name or no equals sign",
       {{"http://h.test/", {"=1", "noequals", " =2", "", ";a=1"}}},
       {{"http://h.test/", ""}}},
      {"oversized value",
       {{"http://h.test/",
         {"a=" + std::string(maxSetCookieSize - 2, 'v'), "b=" + std::string(maxSetCookieSize - 1, 'v')}}},
       {{"http://h.test/", "a=" + std::string(maxSetCookieSize - 2, 'v')}}},
  };
  for (const auto& r : rows) run(r);
}

// Max-Age beats Expires in whichever order they appear, and an attribute that can't be parsed is
// ignored, leaving a session cookie. maxAgeWinsDelete is missing from each expected header since
// Max-Age=0 expires it at once. A Max-Age too big for an integer type is treated as very long, not
// as invalid, so huge ends at the cap while badMaxAge lives on.
TEST(CookieJar, Expiry) {
  sys_seconds now = t0;
  // The clock captures now by reference, so assigning to now moves the jar's time.
  cookieJar jar([&] { return now; });
  const auto u = url("http://h.test/");
  jar.setCookies(u, {
                        "maxage=1; Max-Age=60",
                        "expires=1; Expires=Fri, 01 Mar 2024 01:00:00 GMT",
                        "maxAgeWins=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=7200",
                        "maxAgeWins2=1; Max-Age=7200; Expires=Thu, 01 Jan 1970 00:00:00 GMT",
                        "maxAgeWinsDelete=1; Max-Age=0; Expires=Fri, 31 Dec 2100 00:00:00 GMT",
                        "badMaxAge=1; Max-Age=1x",
                        "badExpires=1; Expires=yesterday",
                        "huge=1; Max-Age=99999999999999999999999",
                        "far=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT",
                        "session=1",
                    });
  // The rows straddle each expiry by a second: a cookie with Max-Age=60 is still sent at 59 s and
  // is gone at exactly 60 s. They must stay in ascending order, because reading the jar discards
  // expired cookies for good and a later row can't bring them back.
  struct row {
    seconds after;
    std::string want;
  } rows[] = {
      {seconds(59),
       "maxage=1; expires=1; maxAgeWins=1; maxAgeWins2=1; badMaxAge=1; badExpires=1; huge=1; far=1; "
       "session=1"},
      {seconds(60),
       "expires=1; maxAgeWins=1; maxAgeWins2=1; badMaxAge=1; badExpires=1; huge=1; far=1; session=1"},
      {seconds(3599),
       "expires=1; maxAgeWins=1; maxAgeWins2=1; badMaxAge=1; badExpires=1; huge=1; far=1; session=1"},
      {seconds(3600), "maxAgeWins=1; maxAgeWins2=1; badMaxAge=1; badExpires=1; huge=1; far=1; session=1"},
      {seconds(7200), "badMaxAge=1; badExpires=1; huge=1; far=1; session=1"},
      {days(399), "badMaxAge=1; badExpires=1; huge=1; far=1; session=1"},
      // Lifetimes are capped at 400 days.
      {days(400), "badMaxAge=1; badExpires=1; session=1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.after.count());
    now = t0 + r.after;
    EXPECT_EQ(jar.cookieHeader(u), r.want);
  }
}

TEST(CookieJar, DeletionByExpiry) {
  const scenario rows[] = {
      {"Max-Age=0, negative Max-Age and past Expires delete",
       {{"http://h.test/", {"a=1", "b=1", "c=1", "keep=1"}},
        {"http://h.test/",
         {"a=x; Max-Age=0", "b=x; Max-Age=-5", "c=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}}},
       {{"http://h.test/", "keep=1"}}},
      {"deletion needs the same path and domain",
       {{"http://www.h.test/", {"a=1; Path=/", "b=1; Domain=h.test"}},
        {"http://www.h.test/", {"a=x; Max-Age=0; Path=/x", "b=x; Max-Age=0"}}},
       {{"http://www.h.test/x", "a=1; b=1"}}},
  };
  for (const auto& r : rows) run(r);
}

// The paths here are equal, so creation order alone decides the sequence.
TEST(CookieJar, OrderByCreation) {
  sys_seconds now = t0;
  cookieJar jar([&] { return now; });
  const auto u = url("http://h.test/");
  jar.setCookies(u, {"a=1"});
  now += seconds(1);
  jar.setCookies(u, {"b=1"});
  now += seconds(1);
  // A replaced cookie keeps its creation time and so its place.
  jar.setCookies(u, {"a=2"});
  EXPECT_EQ(jar.cookieHeader(u), "a=2; b=1");

  // Equal creation times keep the order in which the cookies were set.
  std::vector<std::string> lines;
  std::string want = "a=2; b=1";
  for (int i = 0; i < 60; ++i) {
    // 37 and 60 share no factor, so the 60 names are distinct but out of numeric order: c0, c37,
    // c14, c51 and so on. Sorting by name would therefore show up, and the value i records the
    // order of setting.
    lines.push_back(kt::format("c%d=%d", (i * 37) % 60, i));
    want += "; " + lines.back();
  }
  jar.setCookies(u, lines);
  EXPECT_EQ(jar.cookieHeader(u), want);
  EXPECT_EQ(jar.cookies(u).front(), (cookie{"a", "2"}));
}

// Builds lines for the half-open range [from, to): numbered("p", 1, 180, "; Path=/p") gives the
// 179 lines "p1=1; Path=/p" to "p179=1; Path=/p". The attrs text must bring its own leading
// semicolon.
std::vector<std::string> numbered(const std::string& prefix, int from, int to, const std::string& attrs) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) v.push_back(kt::format("%s%d=1%s", prefix, i, attrs));
  return v;
}

// This isn't a passive look: it asks the jar for the cookies of a request, which marks each one
// returned as just used. Calling it before a step that evicts would change which cookie goes.
bool sends(const cookieJar& jar, std::string_view to, std::string_view name) {
  for (const auto& c : jar.cookies(url(to)))
    if (c.name == name) return true;
  return false;
}

// q0 and p1 to p179 fill the domain to exactly 180. The separate paths let a request to /q refresh
// q0 without touching the p cookies.
TEST(CookieJar, PerDomainLimitEvictsLeastRecentlyUsed) {
  cookieJar jar([] { return t0; });
  static_assert(maxCookiesPerDomain == 180);
  jar.setCookies(url("http://h.test/"), {"q0=1; Path=/q"});
  jar.setCookies(url("http://h.test/"), numbered("p", 1, 180, "; Path=/p"));
  // q0 is the oldest but was just sent; p1 is the least recently used.
  ASSERT_EQ(jar.cookies(url("http://h.test/q")).size(), 1u);
  // The 181st cookie for the domain, which forces one eviction.
  jar.setCookies(url("http://h.test/"), {"p180=1; Path=/p"});
  EXPECT_TRUE(sends(jar, "http://h.test/q", "q0"));
  EXPECT_FALSE(sends(jar, "http://h.test/p", "p1"));
  EXPECT_TRUE(sends(jar, "http://h.test/p", "p180"));
  // p2 to p180 remain; q0 is also still stored, but its path /q doesn't match /p.
  EXPECT_EQ(jar.cookies(url("http://h.test/p")).size(), 179u);

  // Expired cookies go before live ones.
  sys_seconds now = t0;
  cookieJar jar2([&] { return now; });
  // 100 lasting and 80 short-lived cookies fill the domain to its limit of 180.
  jar2.setCookies(url("http://h.test/"), numbered("live", 0, 100, ""));
  jar2.setCookies(url("http://h.test/"), numbered("short", 0, 80, "; Max-Age=10"));
  now += seconds(20);
  // By now the short cookies are 10 s past their end, so dropping them makes enough room. The
  // count below is 100 + 1; it would be 100 if a live cookie had been evicted instead, and live0,
  // the least recently used, would be the one lost.
  jar2.setCookies(url("http://h.test/"), {"new=1"});
  EXPECT_EQ(jar2.cookies(url("http://h.test/")).size(), 101u);
  EXPECT_TRUE(sends(jar2, "http://h.test/", "live0"));
}

// No host exceeds its own limit of 180, so only the overall limit can evict here. The checks on
// c59 and c60 pin the exact edge between evicted and kept.
TEST(CookieJar, TotalLimit) {
  static_assert(maxCookies == 3000);
  cookieJar jar([] { return t0; });
  for (int h = 0; h < 17; ++h)
    jar.setCookies(url(kt::format("http://h%d.test/", h)), numbered("c", 0, 180, ""));
  // 17 * 180 = 3060: the 60 oldest, all of h0, went.
  EXPECT_EQ(jar.cookies(url("http://h0.test/")).size(), 120u);
  EXPECT_FALSE(sends(jar, "http://h0.test/", "c59"));
  EXPECT_TRUE(sends(jar, "http://h0.test/", "c60"));
  EXPECT_EQ(jar.cookies(url("http://h16.test/")).size(), 180u);
}

// Eight threads share two hosts, four to each, and mix storing with reading, which also changes
// the jar. Each host gets 4 * 100 = 400 distinct names, so whatever the interleaving, both must
// end at the limit of 180.
TEST(CookieJar, ConcurrentUse) {
  cookieJar jar;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&jar, t] {
      // Held in a local because the views returned by url point into it throughout the loop.
      const std::string host = kt::format("http://www.h%d.test/", t % 2);
      for (int i = 0; i < 100; ++i) {
        jar.setCookies(url(host), {kt::format("t%d_%d=1; Domain=www.h%d.test", t, i, t % 2)});
        (void)jar.cookieHeader(url(host));
      }
    });
  // The threads hold a reference to jar, so they must finish before the counts are read and before
  // jar is destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(jar.cookies(url("http://www.h0.test/")).size(), 180u);
  EXPECT_EQ(jar.cookies(url("http://x.www.h1.test/")).size(), 180u);
}

// Reads in binary mode so that the bytes arrive unchanged. A file that can't be opened records a
// failure and gives an empty string, which the JSON parser then rejects.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in) << "missing " << p;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Turns a case name into the query form used in the request URLs, so DISABLED_PATH0029 becomes
// disabled-path0029. The cast to unsigned char is needed because std::tolower is undefined for
// negative values other than EOF.
std::string caseQuery(std::string name) {
  for (char& c : name) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The http-state parser cases: Set-Cookie lines received from one URL, and the Cookie header
// then sent to another. They assume a time before 2019.
TEST(CookieJar, HttpStateParserCases) {
  // Cases where the suite's expectation contradicts a rule of ours.
  const std::map<std::string, std::string> exceptions = {
      {"DISABLED_CHROMIUM0022", "a NUL in a value drops the whole cookie rather than cutting it"},
      {"DISABLED_CHROMIUM0023", "a CR in a value drops the whole cookie rather than cutting it"},
      {"DISABLED_PATH0029", "paths compare as sent, without decoding escapes"},
  };
  // Held by value: a reference would point into the parsed document, a temporary that is gone
  // after this statement.
  const auto cases =
      boost::json::parse(readFile(testing::testdataDir() / "cookies" / "parser.json")).as_array();
  ASSERT_GT(cases.size(), 200u);
  int passed = 0, failedAsExpected = 0;
  for (const auto& v : cases) {
    const auto& c = v.as_object();
    const std::string name(c.at("test").as_string());
    SCOPED_TRACE(name);
    cookieJar jar([] { return sys_seconds(sys_days(2015y / January / 1)); });
    std::vector<std::string> received;
    for (const auto& r : c.at("received").as_array()) received.emplace_back(r.as_string());
    jar.setCookies(url("http://home.example.org:8888/cookie-parser?" + caseQuery(name)), received);

    std::string to = "http://home.example.org:8888/cookie-parser-result?" + caseQuery(name);
    // A case may name its own target, either as a full URL or as a path. A path is completed with
    // the host that set the cookies, since parse_uri needs a scheme.
    if (const auto* s = c.if_contains("sent-to")) {
      to = std::string(s->as_string());
      if (to.starts_with("/")) to = "http://home.example.org:8888" + to;
    }
    std::vector<cookie> want;
    for (const auto& s : c.at("sent").as_array())
      want.push_back({std::string(s.at("name").as_string()), std::string(s.at("value").as_string())});
    const auto got = jar.cookies(url(to));
    // A listed case must still differ from the suite's expectation. If it starts to match, the
    // test fails, so the list can't go stale.
    if (exceptions.contains(name)) {
      EXPECT_NE(got, want) << "passes now; remove it from the exceptions";
      ++failedAsExpected;
      continue;
    }
    // Comparing whole vectors checks the sending order as well as the names and values.
    EXPECT_EQ(got, want) << "received " << boost::json::serialize(c.at("received")) << ", to " << to;
    passed += got == want;
  }
  std::printf("http-state parser cases: %d of %zu pass, %d known exceptions\n", passed, cases.size(),
              failedAsExpected);
}

// Reads the fixed form in which the case files give expected dates, such as "Fri, 01 Mar 2024
// 01:00:00 GMT". It doesn't use parseCookieDate, so the expected value is independent of the code
// under test. The count 7 covers the fields converted, weekday included, though the weekday isn't
// used further; %3s leaves room for the terminating NUL in the 4-byte buffers.
std::optional<sys_seconds> canonicalDate(const std::string& s) {
  char wday[4], mon[4];
  int d, y, h, m, sec;
  if (std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", wday, &d, mon, &y, &h, &m, &sec) != 7) return {};
  static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const auto mi = months.find(mon);
  if (mi == std::string::npos) return {};
  // Each month takes three letters in the table, so the offset gives its number: "Mar" is found at
  // 6, and 6 / 3 + 1 = 3.
  return sys_seconds(
             sys_days(year(y) / month(static_cast<unsigned>(mi / 3 + 1)) / day(static_cast<unsigned>(d)))) +
         hours(h) + minutes(m) + seconds(sec);
}

TEST(CookieJar, HttpStateDateCases) {
  int n = 0;
  for (const char* file : {"dates-examples.json", "dates-bsd-examples.json"}) {
    std::string text = readFile(testing::testdataDir() / "cookies" / file);
    text.erase(0, text.find('['));  // the licence comment before the data
    const auto cases = boost::json::parse(text);
    for (const auto& v : cases.as_array()) {
      const auto& c = v.as_object();
      const std::string in(c.at("test").as_string());
      SCOPED_TRACE(in);
      std::optional<sys_seconds> want;
      // A null expectation means that the parser must refuse the date, so want stays empty.
      if (!c.at("expected").is_null()) {
        want = canonicalDate(std::string(c.at("expected").as_string()));
        // Without this, an expected date that canonicalDate can't read would leave want empty and
        // pass for a case that expects refusal.
        ASSERT_TRUE(want);
      }
      EXPECT_EQ(parseCookieDate(in), want);
      ++n;
    }
  }
  // Counts the cases of both files together, so that emptied data can't let the test pass without
  // checking anything.
  EXPECT_GT(n, 60);
}

// Pairs values on each side of a limit. Days are checked against the real calendar, 1601 is the
// first year accepted, the hour stops at 23, and minute and second stop at 59, so a leap second is
// refused. The two-digit year 69 means 2069 while 70 means 1970. The weekday may be missing, but
// the time may not.
TEST(CookieJar, DateLimits) {
  struct row {
    const char* in;
    std::optional<sys_seconds> want;
  } rows[] = {
      {"Sat, 29 Feb 2020 00:00:00 GMT", sys_days(2020y / February / 29)},
      {"Sun, 29 Feb 2021 00:00:00 GMT", std::nullopt},
      {"Sun, 31 Apr 2021 00:00:00 GMT", std::nullopt},
      {"1 Jan 1601 00:00:00", sys_days(1601y / January / 1)},
      {"31 Dec 1600 23:59:59", std::nullopt},
      {"1 Jan 2000 24:00:00", std::nullopt},
      {"1 Jan 2000 23:60:00", std::nullopt},
      {"1 Jan 2000 23:59:60", std::nullopt},
      {"1 Jan 69 00:00:00", sys_days(2069y / January / 1)},
      {"1 Jan 70 00:00:00", sys_days(1970y / January / 1)},
      {"1 Jan 2000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(parseCookieDate(r.in), r.want);
  }
}

}  // namespace
}  // namespace kt::http
