#include "lib/htmlref.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "testsupport/testdata.hpp"

namespace kt::html {
namespace {

TEST(HtmlRef, Decode) {
  struct row {
    const char* name;
    std::string in, attribute, text;
  } rows[] = {
      {"movie url with &amp;", "https://h/Resource/flash/Loading.swf?user=a&amp;key=k&amp;config=x",
       "https://h/Resource/flash/Loading.swf?user=a&key=k&config=x",
       "https://h/Resource/flash/Loading.swf?user=a&key=k&config=x"},
      {"no reference", "a=1&b=2", "a=1&b=2", "a=1&b=2"},
      {"legacy name before a letter", "?x=0&region=1", "?x=0&region=1", "?x=0\u00AEion=1"},
      {"legacy name before =", "?x=0&param=2&not=3", "?x=0&param=2&not=3", "?x=0\u00B6m=2\u00AC=3"},
      {"legacy name before a digit", "&copy2024", "&copy2024", "\u00A92024"},
      {"legacy name before other text", "&copy 2024&not", "\u00A9 2024\u00AC", "\u00A9 2024\u00AC"},
      {"legacy name with ; before a letter", "&copy;x", "\u00A9x", "\u00A9x"},
      {"capital legacy names", "&AMP&LT;&QUOT", "&<\"", "&<\""},
      {"longest name wins", "&notin;&not;in", "\u2209\u00ACin", "\u2209\u00ACin"},
      {"longer name not matched", "&notit;", "&notit;", "\u00ACit;"},
      {"name needing ;", "&lang=&lang;", "&lang=\u27E8", "&lang=\u27E8"},
      {"unknown name", "&zzz;&amp", "&zzz;&", "&zzz;&"},
      {"two code points", "&NotEqualTilde;", "\u2242\u0338", "\u2242\u0338"},
      {"longest name in the table", "&CounterClockwiseContourIntegral;", "\u2233", "\u2233"},
      {"ampersands alone", "&& &;&", "&& &;&", "&& &;&"},
      {"non-ascii after &", "&\u0111&amp;", "&\u0111&", "&\u0111&"},
      {"invalid utf-8 kept", "\xff&amp;\xfe", "\xff&\xfe", "\xff&\xfe"},
      {"decimal and hex", "&#38;&#x26;&#X26;&#0038", "&&&&", "&&&&"},
      {"missing ; before text", "&#38x&#x41g&#97;", "&xAga", "&xAga"},
      {"no digits", "&#;&#x;&#xg&#", "&#;&#x;&#xg&#", "&#;&#x;&#xg&#"},
      {"zero", "&#0;&#x0000", "\uFFFD\uFFFD", "\uFFFD\uFFFD"},
      {"surrogates", "&#xD800;&#57343;", "\uFFFD\uFFFD", "\uFFFD\uFFFD"},
      {"beyond unicode", "&#x110000;&#99999999999999999999;&#x10FFFF;", "\uFFFD\uFFFD\U0010FFFF",
       "\uFFFD\uFFFD\U0010FFFF"},
      {"no wrap-around", "&#4294967361;&#x100000041", "\uFFFD\uFFFD", "\uFFFD\uFFFD"},
      {"windows-1252 range", "&#x80;&#150;&#x9F;", "\u20AC\u2013\u0178", "\u20AC\u2013\u0178"},
      {"unassigned windows-1252 kept", "&#x81;&#x9D;", "\u0081\u009D", "\u0081\u009D"},
      {"controls and nonchars kept", "&#13;&#x7F;&#xFFFE;", "\r\u007F\uFFFE", "\r\u007F\uFFFE"},
      {"empty", "", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(decodeAttribute(r.in), r.attribute);
    EXPECT_EQ(decodeText(r.in), r.text);
  }
}

// Every name of the generated table must be found by the lookup, which relies on its order.
struct namedRef {
  std::string_view name;
  std::string_view value;
};
#include "lib/htmlref_table.inc"

TEST(HtmlRef, EveryNamedReference) {
  ASSERT_EQ(std::size(namedRefs), 2231u);
  for (const auto& r : namedRefs) {
    SCOPED_TRACE(r.name);
    std::string in = "&";
    in += r.name;
    EXPECT_EQ(decodeText(in), r.value);
    EXPECT_EQ(decodeAttribute(in + " "), std::string(r.value) + " ");
  }
}

boost::json::array loadTests(const char* file) {
  std::ifstream in(testing::testdataDir() / "html" / file);
  EXPECT_TRUE(in) << "missing testdata/html/" << file;
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  auto doc = boost::json::parse(ss.str(), ec);
  EXPECT_FALSE(ec) << file << ": " << ec.message();
  if (ec || !doc.is_object() || !doc.as_object().contains("tests")) return {};
  return doc.as_object().at("tests").as_array();
}

// What an attribute value gives where the text gives want: the same, except that a reference
// by a legacy name without ";" that is followed by "=" or a letter or digit stays as written.
// The cases hold one reference at the start of the input, so the part of the input that came
// through unchanged is the common tail of input and output.
std::string attributeExpectation(const std::string& in, const std::string& want) {
  if (in == want || in.size() < 2 || in[0] != '&' || in[1] == '#') return want;
  std::size_t tail = 0;
  while (tail < in.size() - 1 && tail < want.size() && in[in.size() - 1 - tail] == want[want.size() - 1 - tail])
    ++tail;
  const std::size_t end = in.size() - tail;  // the reference is in[0..end)
  if (tail == 0 || in[end - 1] == ';') return want;
  const char next = in[end];
  const bool alnum = (next >= '0' && next <= '9') || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z');
  return alnum || next == '=' ? in : want;
}

// The html5lib tokenizer cases for character references. Only the decoded characters are
// compared; the parse errors the tokenizer would report are not ours to give.
TEST(HtmlRef, Html5libTokenizerCases) {
  int cases = 0, passed = 0;
  for (const char* file : {"entities.test", "numericEntities.test"}) {
    for (const auto& t : loadTests(file)) {
      const auto& c = t.as_object();
      const std::string in(c.at("input").as_string());
      SCOPED_TRACE(std::string(file) + ": " + in.substr(0, 80));
      const auto& tokens = c.at("output").as_array();
      const auto& first = tokens.at(0).as_array();
      if (first.at(0).as_string() == "StartTag") {
        // <h a="value">, <h a='value'> or <h a=value>
        ASSERT_EQ(in.rfind("<h a=", 0), 0u);
        std::string raw = in.substr(5, in.size() - 6);
        if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) raw = raw.substr(1, raw.size() - 2);
        const std::string got = decodeAttribute(raw);
        const std::string_view want = first.at(2).as_object().at("a").as_string();
        EXPECT_EQ(got, want);
        ++cases;
        passed += got == want;
        continue;
      }
      std::string want;
      for (const auto& tok : tokens) {
        ASSERT_EQ(tok.as_array().at(0).as_string(), "Character");
        want += tok.as_array().at(1).as_string();
      }
      const std::string text = decodeText(in), attribute = decodeAttribute(in);
      const std::string attributeWant = attributeExpectation(in, want);
      EXPECT_EQ(text, want);
      EXPECT_EQ(attribute, attributeWant);
      ++cases;
      passed += text == want && attribute == attributeWant;
    }
  }
  EXPECT_GT(cases, 400);
  std::printf("html5lib tokenizer: %d of %d character-reference cases pass\n", passed, cases);
}

}  // namespace
}  // namespace kt::html
