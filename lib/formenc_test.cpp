/*
 * Checks the escaping and form functions in both directions: fixed texts for encoding, a round
 * trip through parseQuery, lookups of a first value, and a table of browser parser cases read from
 * a JSON file in the test data directory.
 */
#include "lib/formenc.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "lib/unicode.hpp"
#include "testsupport/testdata.hpp"

namespace kt {
namespace {

TEST(FormEncoding, EscapeAndEncode) {
  struct row {
    // Both are filled while the table is built, so every call has already run before the first
    // comparison.
    const char* name;
    std::string got, want;
  } rows[] = {
      {"unreserved kept", queryEscape("aZ09-_.~"), "aZ09-_.~"},
      {"space as plus", queryEscape("a b"), "a+b"},
      {"reserved escaped", queryEscape("https://h:1/c?x=&y#z+"), "https%3A%2F%2Fh%3A1%2Fc%3Fx%3D%26y%23z%2B"},
      {"utf8 bytes", queryEscape("đ"), "%C4%91"},
      {"keys sorted by byte", encodeForm({{"username", {"a b"}}, {"password", {"x"}}, {"Z", {"1"}}}),
       "Z=1&password=x&username=a+b"},
      {"repeated values in order", encodeForm({{"k", {"2", "1"}}}), "k=2&k=1"},
      {"empty form", encodeForm({}), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.got, r.want);
  }
}

TEST(FormEncoding, RoundTrip) {
  // The values contain the characters that encoding must protect: "&" and "=" would split a pair,
  // "+" would read back as a space, and "%" could start an escape.
  const formValues form{{"config", {"https://máy.chủ:8443/bridge/1/config.xml?a=b&c"}}, {"user", {"a+b %"}}};
  EXPECT_EQ(parseQuery(encodeForm(form)), form);
}

TEST(FormEncoding, FirstValue) {
  EXPECT_EQ(firstQueryValue("user=a&key=&user=b", "user"), "a");
  // A key present with an empty value gives an empty string, unlike an absent key, which gives
  // nullopt.
  EXPECT_EQ(firstQueryValue("user=a&key=&user=b", "key"), "");
  EXPECT_EQ(firstQueryValue("user=a", "key"), std::nullopt);
  EXPECT_EQ(firstQueryValue("config=https%3A%2F%2Fh%2Fconfig.xml", "config"), "https://h/config.xml");
}

// The public web-platform-tests cases. Their outputs are Unicode texts: our parser keeps the
// decoded bytes, which read as UTF-8 (invalid sequences replaced) must give those texts.
TEST(FormEncoding, BrowserParserCases) {
  std::ifstream in(testing::testdataDir() / "url" / "urlencoded-parser-data.json");
  ASSERT_TRUE(in) << "missing testdata/url/urlencoded-parser-data.json";
  std::stringstream ss;
  ss << in.rdbuf();
  const auto cases = boost::json::parse(ss.str()).as_array();
  // Keeps the test from passing on a file with few or no cases.
  ASSERT_GT(cases.size(), 20u);
  for (const auto& c : cases) {
    // Elements that are not objects hold no input and output to compare.
    if (!c.is_object()) continue;
    const std::string input(c.at("input").as_string());
    SCOPED_TRACE(input);
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& p : c.at("output").as_array())
      want.emplace_back(std::string(p.as_array()[0].as_string()), std::string(p.as_array()[1].as_string()));
    auto got = parseQueryPairs(input);
    for (auto& [k, v] : got) {
      // Applied only after splitting and decoding, since one character may be spread over several
      // %XX escapes.
      k = unicode::toValidUTF8(k);
      v = unicode::toValidUTF8(v);
    }
    // Compares vectors, so the order of pairs and repeated names count as well.
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace kt
