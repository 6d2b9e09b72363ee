/*
 * Checks the JSON codec from outside, comparing encoded text, decoded fields and error texts
 * exactly. Small records are declared first, then given their keys through describe
 * specialisations, which must come before the tests that encode or decode those records. Most
 * tests walk a table of rows, and the decoding loops build a fresh record for each row, so nothing
 * carries over between rows. The last test runs parse over a directory of sample files and sends
 * the accepted ones through encode and parse again.
 */
#include "lib/json.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/unicode.hpp"
#include "testsupport/testdata.hpp"

namespace {

struct config {
  // A non-empty default, so a test can tell a field that was left alone from one that was cleared.
  std::string Server = "http://127.0.0.1";
  bool AllowHTTP = false;
  std::string PlayerSHA256;
};

// Serves as a nested record, an optional's content and a list element, which gives the error paths
// something to descend into.
struct inner {
  std::string Name;
  int Count = 0;
};

// One field of every supported kind.
struct every {
  std::string S;
  bool B = false;
  int I = 0;
  std::int64_t L = 0;
  unsigned U = 0;
  double D = 0;
  std::vector<std::string> V;
  std::map<std::string, int> M;
  // Starts without a value and is written as null. Reading an object creates the inner record,
  // while reading into an existing one changes just the members present.
  std::optional<inner> O;
  // A default boost::json::value is null, hence "raw":null in the empty record.
  boost::json::value Raw;
  inner N;
  std::vector<inner> Items;
};

// Two fields whose keys differ only in case.
struct twins {
  std::string Lower;
  std::string Upper;
};

struct forgotBody {
  std::string Account, Code, Email;
};

// The key is "Error" while the test document says "error", so filling it depends on case folding.
struct apiError {
  std::string Error;
};

}  // namespace

// The specialisation stands outside the unnamed namespace because it has to be declared in a
// namespace enclosing the primary template. Inside its body, names are still looked up in
// kt::json, which is why field and omitEmpty need no qualification.
template <>
struct kt::json::describe<config> {
  // Just the digest carries omitEmpty, so a false allow_http is still written.
  static constexpr auto fields = std::tuple{field("server", &config::Server), field("allow_http", &config::AllowHTTP),
                                            field("player_sha256", &config::PlayerSHA256, omitEmpty)};
};

template <>
struct kt::json::describe<inner> {
  static constexpr auto fields = std::tuple{field("name", &inner::Name), field("count", &inner::Count)};
};

template <>
struct kt::json::describe<every> {
  static constexpr auto fields =
      std::tuple{field("s", &every::S),       field("b", &every::B), field("i", &every::I),
                 field("l", &every::L),       field("u", &every::U), field("d", &every::D),
                 field("v", &every::V),       field("m", &every::M), field("o", &every::O),
                 field("raw", &every::Raw),   field("n", &every::N), field("items", &every::Items)};
};

template <>
struct kt::json::describe<twins> {
  // The order matters: "Key" equals neither key exactly but folds to both, and matchKey then
  // returns the first, Lower. Swapping the two fields would change that result.
  static constexpr auto fields = std::tuple{field("key", &twins::Lower), field("KEY", &twins::Upper)};
};

template <>
struct kt::json::describe<forgotBody> {
  static constexpr auto fields = std::tuple{field("Account", &forgotBody::Account), field("Code", &forgotBody::Code),
                                            field("Email", &forgotBody::Email)};
};

template <>
struct kt::json::describe<apiError> {
  static constexpr auto fields = std::tuple{field("Error", &apiError::Error)};
};

// All fields optional on output.
struct sparse {
  std::string S;
  bool B = false;
  int I = 0;
  double D = 0;
  std::vector<int> V;
  std::map<std::string, int> M;
  std::optional<std::string> O;
  boost::json::value Raw;
};

template <>
struct kt::json::describe<sparse> {
  // One field for each kind that isEmpty can call empty. A nested record is absent because isEmpty
  // returns false for records, so the flag would not drop it.
  static constexpr auto fields = std::tuple{
      field("s", &sparse::S, omitEmpty), field("b", &sparse::B, omitEmpty), field("i", &sparse::I, omitEmpty),
      field("d", &sparse::D, omitEmpty), field("v", &sparse::V, omitEmpty), field("m", &sparse::M, omitEmpty),
      field("o", &sparse::O, omitEmpty), field("raw", &sparse::Raw, omitEmpty)};
};

namespace kt::json {
namespace {

// Success becomes an empty string, so comparing with "" both checks the result and prints the
// error text when the check fails.
std::string errText(const kt::result<>& r) { return r ? std::string() : r.error().text(); }

// Opened in binary mode so that line endings and odd bytes reach parse unchanged. A file that
// cannot be opened yields an empty string.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The strings of a value, keys included.
void collectStrings(const boost::json::value& v, std::vector<std::string>& out) {
  // Walks depth first and puts a key before the strings of its value. The recursion goes as deep
  // as the value, which for parsed input is limited by maxDepth.
  if (v.is_string()) out.emplace_back(v.get_string());
  if (v.is_array())
    for (const auto& e : v.get_array()) collectStrings(e, out);
  if (v.is_object())
    for (const auto& kv : v.get_object()) {
      out.emplace_back(kv.key());
      collectStrings(kv.value(), out);
    }
}

// Equal values, numbers compared by value (1E2 is written as 100 and reads back as an integer).
bool sameJSON(const boost::json::value& a, const boost::json::value& b) {
  // Must come before the kind comparison: 1E2 is held as a double, its text 100 reads back as an
  // int64, and the kinds would differ although the value is the same.
  if (a.is_number() && b.is_number()) return a.to_number<double>() == b.to_number<double>();
  // From here on both sides have the same kind, so the accessors used on a below are valid on b
  // too.
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!sameJSON(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    // Keys are unique within an object, so equal sizes plus every key of x being found in y means
    // the key sets are the same. Order is ignored because encode sorts keys and the reparsed
    // object may list them differently.
    if (x.size() != y.size()) return false;
    for (const auto& kv : x)
      if (!y.contains(kv.key()) || !sameJSON(kv.value(), y.at(kv.key()))) return false;
    return true;
  }
  // Strings, booleans and null remain here, along with nothing that needs recursion.
  return a == b;
}

// Invalid UTF-8 is replaced byte by byte: \xff gives one U+FFFD and the cut-off \xe2\x82 gives
// two, three in total. The row with a NUL passes its length of 4, since a plain literal would end
// at the NUL.
TEST(Encode, Strings) {
  struct row {
    const char* name;
    std::string in, want;
  } rows[] = {
      {"plain and vietnamese", "Đăng nhập", "\"Đăng nhập\""},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other controls as hex", std::string("\b\f\0\x1f", 4), R"("\u0008\u000c\u0000\u001f")"},
      {"delete stays", "\x7f", "\"\x7f\""},
      {"html characters", "<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"invalid bytes one by one", "a\xff\xe2\x82z", R"("a\ufffd\ufffd\ufffdz")"},
      {"surrogate in utf-8", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"replacement character itself stays", "\uFFFD", "\"\uFFFD\""},
      {"four-byte character", "\U0001D11E", "\"\U0001D11E\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(encode(r.in), r.want);
    // The same text through writeValue, which has to escape exactly as the std::string path does.
    EXPECT_EQ(encode(boost::json::value(r.in)), r.want);
  }
}

// The rows fix where the notation switches: 1e20 is written out in digits but 1e21 takes an
// exponent, and 0.000001 stays plain while 1e-7 does not. Negative zero keeps its sign. Infinity
// and NaN have no JSON form and become null.
TEST(Encode, Numbers) {
  struct row {
    double in;
    const char* want;
  } rows[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-7, "-1.25e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(encode(r.in), r.want);
  }
  // Integers must not pass through double, which has 53 bits of precision and would lose the last
  // digits. The unsigned maximum exceeds int64, so it also checks that a boost value's uint64 kind
  // is written as such.
  EXPECT_EQ(encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(encode(boost::json::value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

// In the filled row the map comes out as B, a, z because 'B' is byte 0x42 and 'a' is 0x61, and the
// raw object is sorted likewise. With omitEmpty, an optional holding an empty string is kept
// because it has a value, and a raw false is kept because it is not null.
TEST(Encode, Records) {
  struct row {
    const char* name;
    std::string got, want;
  } rows[] = {
      {"fields in declaration order", encode(config{"https://game.example", false, "ab12"}),
       R"({"server":"https://game.example","allow_http":false,"player_sha256":"ab12"})"},
      {"empty digest left out", encode(config{}), R"({"server":"http://127.0.0.1","allow_http":false})"},
      {"keys in given order, not sorted", encode(forgotBody{"z<", "c", "a@b"}),
       R"({"Account":"z\u003c","Code":"c","Email":"a@b"})"},
      {"every kind, empty", encode(every{}),
       R"({"s":"","b":false,"i":0,"l":0,"u":0,"d":0,"v":[],"m":{},"o":null,"raw":null,"n":{"name":"","count":0},"items":[]})"},
      {"every kind, filled",
       encode(every{"x", true, -3, 1LL << 40, 7u, 2.5, {"a", "b"}, {{"z", 1}, {"B", 2}, {"a", 3}}, inner{"o", 1},
                    boost::json::value{{"y", 1}, {"x", 2}}, inner{"n", 2}, {inner{"i", 3}}}),
       R"({"s":"x","b":true,"i":-3,"l":1099511627776,"u":7,"d":2.5,"v":["a","b"],"m":{"B":2,"a":3,"z":1},)"
       R"("o":{"name":"o","count":1},"raw":{"x":2,"y":1},"n":{"name":"n","count":2},"items":[{"name":"i","count":3}]})"},
      {"omitEmpty leaves out every empty kind", encode(sparse{}), "{}"},
      {"omitEmpty keeps values",
       encode(sparse{"s", true, 1, 0.5, {0}, {{"k", 0}}, std::string(), boost::json::value(false)}),
       R"({"s":"s","b":true,"i":1,"d":0.5,"v":[0],"m":{"k":0},"o":"","raw":false})"},
      {"vector of bool", encode(std::vector<bool>{true, false}), "[true,false]"},
  };
  // The records differ in type, so each row already holds its encoded text and the loop just
  // compares strings.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.got, r.want);
  }
}

// Byte order puts the empty key first, then "B" (0x42), "a" (0x61), "b" and last "é", whose first
// byte is 0xC3. Sorting applies at each object level, while array elements keep their order.
TEST(Encode, ValueKeysSortedByBytes) {
  auto v = parse(R"({"é":1,"b":{"y":[3,{"d":1,"c":2}],"x":null},"a":"<","B":true,"":0})");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(encode(*v), R"({"":0,"B":true,"a":"\u003c","b":{"x":null,"y":[3,{"c":2,"d":1}]},"é":1})");
  EXPECT_EQ(encode(v->get_object()), encode(*v));
}

// Keys that differ in case stay separate members after parse and are read in document order, each
// overwriting the field. An exact match therefore has no priority over a later folded one: SERVER,
// server, Server ends with the value of the third. Folding goes beyond ASCII, as the long s shows.
TEST(Decode, MemberMatching) {
  struct row {
    const char* name;
    std::string text;
    config want;
  } rows[] = {
      {"empty object keeps defaults", "{}", {}},
      {"exact keys", R"({"server":"https://a","allow_http":true,"player_sha256":"ff"})", {"https://a", true, "ff"}},
      {"capitals", R"({"SERVER":"https://a"})", {"https://a", false, ""}},
      {"mixed case", R"({"Allow_Http":true})", {"http://127.0.0.1", true, ""}},
      {"long s folds to s", R"({"ſerver":"https://a"})", {"https://a", false, ""}},
      {"unknown members ignored", R"({"other":[1,{"x":2}],"serverx":"no"})", {}},
      {"null leaves the default", R"({"server":null,"allow_http":null})", {}},
      {"last of repeated keys wins", R"({"server":"a","server":"b"})", {"b", false, ""}},
      {"last wins across case", R"({"server":"a","SERVER":"b","server":"c"})", {"c", false, ""}},
      {"last wins across case, folded last", R"({"SERVER":"a","server":"b","Server":"c"})", {"c", false, ""}},
      {"white space around", " \r\n\t{\"allow_http\" : true}\n", {"http://127.0.0.1", true, ""}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh record per row, so an expected default proves the member was ignored or null.
    config got;
    ASSERT_EQ(errText(decode(r.text, got)), "");
    EXPECT_EQ(got.Server, r.want.Server);
    EXPECT_EQ(got.AllowHTTP, r.want.AllowHTTP);
    EXPECT_EQ(got.PlayerSHA256, r.want.PlayerSHA256);
  }
}

// Each member is matched by itself, so with both spellings present their order in the text makes
// no difference.
TEST(Decode, ExactKeyPreferredOverFold) {
  struct row {
    std::string text, lower, upper;
  } rows[] = {
      {R"({"KEY":"u"})", "", "u"},
      {R"({"key":"l","KEY":"u"})", "l", "u"},
      {R"({"KEY":"u","key":"l"})", "l", "u"},
      {R"({"Key":"f"})", "f", ""},  // no exact match: the first field under folding
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    twins got;
    ASSERT_EQ(errText(decode(r.text, got)), "");
    EXPECT_EQ(got.Lower, r.lower);
    EXPECT_EQ(got.Upper, r.upper);
  }
}

// Decodes over a filled record to show which kinds are merged and which replaced: maps, optionals
// and nested records keep what the text does not mention, while lists and raw values are replaced
// whole.
TEST(Decode, OverCurrentValues) {
  every e;
  e.S = "keep";
  e.V = {"old1", "old2", "old3"};
  e.M = {{"a", 1}, {"b", 2}};
  e.O = inner{"kept", 5};
  e.N = inner{"kept", 6};
  e.Raw = "old";
  const std::string text =
      R"({"v":["new"],"m":{"b":20,"c":30},"o":{"count":7},"n":{"name":"changed"},"raw":{"k":[1,"x"]},)"
      R"("items":[{"name":"a"},null,{"count":2}],"d":3,"l":-9223372036854775808,"u":4294967295})";
  ASSERT_EQ(errText(decode(text, e)), "");
  EXPECT_EQ(e.S, "keep");
  EXPECT_EQ(e.V, std::vector<std::string>{"new"});  // an array replaces the list
  EXPECT_EQ(e.M, (std::map<std::string, int>{{"a", 1}, {"b", 20}, {"c", 30}}));  // an object adds to the map
  ASSERT_TRUE(e.O);
  EXPECT_EQ(e.O->Name, "kept");
  // The optional already had a value, so read went into it: count changed from 5 to 7 and the name
  // survived.
  EXPECT_EQ(e.O->Count, 7);
  EXPECT_EQ(e.N.Name, "changed");
  EXPECT_EQ(e.N.Count, 6);
  EXPECT_EQ(encode(e.Raw), R"({"k":[1,"x"]})");
  ASSERT_EQ(e.Items.size(), 3u);
  EXPECT_EQ(e.Items[0].Name, "a");
  // A null element still takes its place in the list, as a default-constructed record.
  EXPECT_EQ(e.Items[1].Name, "");
  EXPECT_EQ(e.Items[2].Count, 2);
  // The text has 3, parsed as an integer; floating-point fields accept integer kinds as well.
  EXPECT_EQ(e.D, 3.0);
  EXPECT_EQ(e.L, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(e.U, 4294967295u);

  // An empty optional gets a newly built value, moved in after the read succeeds.
  std::optional<inner> none;
  ASSERT_EQ(errText(decode(R"({"name":"made"})", none)), "");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Name, "made");
  ASSERT_EQ(errText(decode("null", none)), "");
  // null returns before the optional branch of read, so it does not reset an optional that has a
  // value.
  EXPECT_TRUE(none);
}

TEST(Decode, Integers) {
  struct row {
    std::string text;
    int want;
  } rows[] = {
      {R"({"i":2147483647})", 2147483647},
      {R"({"i":-2147483648})", -2147483647 - 1},
      {R"({"i":-0})", 0},
      {R"({"i":0})", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    every e;
    // Neither 0 nor a limit, so the rows expecting 0 show that the field was really written.
    e.I = 99;
    ASSERT_EQ(errText(decode(r.text, e)), "");
    EXPECT_EQ(e.I, r.want);
  }
}

// 1.0 and 1e2 are refused for an integer field because they parse as doubles, whole or not.
// 9223372036854775808 is 2^63, which fits uint64, so it gives a range error and not a type error.
// Paths use the described keys, not the document's spelling: N and Count are reported as n.count.
// At the top level there is no path, and the text names the JSON data instead.
TEST(Decode, WrongTypesFailAndChangeNothing) {
  struct row {
    std::string text, want;
  } rows[] = {
      {R"({"s":1})", "trường \"s\" phải là chuỗi"},
      {R"({"b":"true"})", "trường \"b\" phải là true hoặc false"},
      {R"({"b":0})", "trường \"b\" phải là true hoặc false"},
      {R"({"i":"1"})", "trường \"i\" phải là số nguyên"},
      {R"({"i":1.5})", "trường \"i\" phải là số nguyên"},
      {R"({"i":1.0})", "trường \"i\" phải là số nguyên"},
      {R"({"i":1e2})", "trường \"i\" phải là số nguyên"},
      {R"({"i":2147483648})", "trường \"i\" vượt quá phạm vi cho phép"},
      {R"({"i":-2147483649})", "trường \"i\" vượt quá phạm vi cho phép"},
      {R"({"l":9223372036854775808})", "trường \"l\" vượt quá phạm vi cho phép"},
      {R"({"u":-1})", "trường \"u\" vượt quá phạm vi cho phép"},
      {R"({"d":"1"})", "trường \"d\" phải là số"},
      {R"({"v":"a"})", "trường \"v\" phải là mảng"},
      {R"({"v":["a",2]})", "trường \"v[1]\" phải là chuỗi"},
      {R"({"m":[]})", "trường \"m\" phải là đối tượng"},
      {R"({"m":{"k":true}})", "trường \"m.k\" phải là số nguyên"},
      {R"({"n":"x"})", "trường \"n\" phải là đối tượng"},
      {R"({"N":{"Count":false}})", "trường \"n.count\" phải là số nguyên"},
      {R"({"items":[{},{"name":[]}]})", "trường \"items[1].name\" phải là chuỗi"},
      {R"({"o":{"name":1}})", "trường \"o.name\" phải là chuỗi"},
      {R"(["s"])", "dữ liệu JSON phải là đối tượng"},
      {R"("text")", "dữ liệu JSON phải là đối tượng"},
      {R"({"s":"changed","i":"late error"})", "trường \"i\" phải là số nguyên"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    every e;
    // Values other than the defaults, so both a partial update and a reset would show. In the last
    // row "s" is read successfully before "i" fails; decodeValue works on a copy, so the original
    // stays.
    e.S = "orig";
    e.M = {{"a", 1}};
    EXPECT_EQ(errText(decode(r.text, e)), r.want);
    EXPECT_EQ(e.S, "orig");
    EXPECT_EQ(e.M, (std::map<std::string, int>{{"a", 1}}));
    EXPECT_FALSE(e.O);
    EXPECT_TRUE(e.V.empty());
  }
}

TEST(Decode, FromParsedValue) {
  auto v = parse(R"({"error":"mật khẩu cũ không đúng","code":3})");
  ASSERT_TRUE(v) << v.error().text();
  apiError e;
  ASSERT_EQ(errText(decodeValue(*v, e)), "");
  EXPECT_EQ(e.Error, "mật khẩu cũ không đúng");

  // The target need not be a record; a list can be the whole document.
  std::vector<std::string> names;
  ASSERT_EQ(errText(decode(R"(["a","b"])", names)), "");
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(errText(decode(R"({"a":1})", names)), "dữ liệu JSON phải là mảng");
}

// Positions count bytes from 1, so the x in "{} x" is at 4. A wrong literal is reported at its
// start, while one cut off by the end of the text counts as incomplete. In the row with \xff the x
// is at 13 in the original; counting after a three-byte U+FFFD replaced that byte would give 15.
// The last row is also unclosed, yet the depth error is the one reported.
TEST(Parse, SyntaxErrors) {
  struct row {
    std::string text, want;
  } rows[] = {
      {"", "dữ liệu JSON trống"},
      {" \n\t", "dữ liệu JSON trống"},
      {"{", "dữ liệu JSON không trọn vẹn"},
      {R"({"server":"x)", "dữ liệu JSON không trọn vẹn"},
      {"{} x", "dữ liệu JSON không hợp lệ ở vị trí 4"},
      {"{}{}", "dữ liệu JSON không hợp lệ ở vị trí 3"},
      {"[1,]", "dữ liệu JSON không hợp lệ ở vị trí 4"},
      {"nul", "dữ liệu JSON không trọn vẹn"},
      {"nulx", "dữ liệu JSON không hợp lệ ở vị trí 1"},
      {"\xEF\xBB\xBF{}", "dữ liệu JSON không hợp lệ ở vị trí 1"},
      {"{\"a\":1 // c\n}", "dữ liệu JSON không hợp lệ ở vị trí 8"},
      {"[\"a\nb\"]", "dữ liệu JSON không hợp lệ ở vị trí 4"},
      {R"(["\x"])", "dữ liệu JSON không hợp lệ ở vị trí 4"},
      {R"(["\u12"])", "dữ liệu JSON không hợp lệ ở vị trí 7"},
      // replaced surrogates and bytes keep the positions of the original text
      {"[\"\\uD800\xff\", x]", "dữ liệu JSON không hợp lệ ở vị trí 13"},
      {"[1e400]", "số trong dữ liệu JSON vượt quá giới hạn"},
      {"[-1e400]", "số trong dữ liệu JSON vượt quá giới hạn"},
      {"[1e99999999999]", "số trong dữ liệu JSON vượt quá giới hạn"},
      {std::string(maxDepth + 1, '['), "dữ liệu JSON lồng quá sâu"},
  };
  for (const auto& r : rows) {
    // Shortened because the last row is over a thousand brackets long.
    SCOPED_TRACE(r.text.substr(0, 40));
    auto v = parse(r.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), r.want);
  }
}

// Exactly maxDepth levels are accepted, and with the maxDepth + 1 row above this fixes the limit
// from both sides. Encoding must cope with the same depth.
TEST(Parse, DepthLimitItself) {
  const std::string deep = std::string(maxDepth, '[') + std::string(maxDepth, ']');
  auto v = parse(deep);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(encode(*v), deep);
}

// Of two high surrogates followed by a low one, the first is replaced and the second pairs up,
// giving U+10000. In the valid pair, 0xD834 and 0xDD1E give 0x10000 + 0x34 * 0x400 + 0x11E =
// 0x1D11E. A doubled backslash before uD800 is an escaped backslash, so what follows is plain
// text.
TEST(Parse, StringsAreMadeValid) {
  struct row {
    const char* name;
    std::string text, want;
  } rows[] = {
      {"lone high surrogate", R"("\uD800")", "\uFFFD"},
      {"lone low surrogate", R"("\uDC00x")", "\uFFFDx"},
      {"high then letter", R"("\ud800\u0041")", "\uFFFDA"},
      {"high then escape", R"("\uD800\n")", "\uFFFD\n"},
      {"reversed pair", R"("\uDD1E\uD834")", "\uFFFD\uFFFD"},
      {"two highs then low", R"("\uD800\uD800\uDC00")", "\uFFFD\U00010000"},
      {"valid pair", R"("\uD834\uDD1E")", "\U0001D11E"},
      {"escaped backslash is no escape", R"("\\uD800")", "\\uD800"},
      {"escaped quote keeps string state", R"("a\"\uDC00")", "a\"\uFFFD"},
      {"invalid byte", "\"a\xff\"", "a\uFFFD"},
      {"truncated sequence", "\"\xe2\x82\"", "\uFFFD\uFFFD"},
      {"overlong form", "\"\xc0\xaf\"", "\uFFFD\uFFFD"},
      {"utf-8 surrogate", "\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"nul escape", R"("a\u0000b")", std::string("a\0b", 3)},
      {"valid text untouched", "\"Trần Hưng Đạo \\u00e9\"", "Trần Hưng Đạo é"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto v = parse(r.text);
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(std::string(v->get_string()), r.want);
  }

  // Keys too, and a key that becomes equal to another after replacement is a repeat.
  auto v = parse("{\"\\uDFAA\":0,\"k\xff\":1,\"k\xfe\":2}");
  ASSERT_TRUE(v) << v.error().text();
  // Both k keys end in U+FFFD after replacement, so they count as repeats and the later value 2
  // wins.
  EXPECT_EQ(encode(*v), "{\"k\uFFFD\":2,\"\uFFFD\":0}");
}

// A repeat moves the key to its last position instead of updating the first one. Record reading
// relies on this: with server, SERVER, server the final server must come after SERVER, or the
// folded member would win.
TEST(Parse, RepeatedKeysKeepLastInItsPlace) {
  auto v = parse(R"({"a":1,"b":2,"a":3,"c":4,"b":5})");
  ASSERT_TRUE(v) << v.error().text();
  const auto& o = v->get_object();
  ASSERT_EQ(o.size(), 3u);
  std::vector<std::string> order;
  for (const auto& kv : o) order.emplace_back(kv.key());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(o.at("a"), 3);
  EXPECT_EQ(o.at("b"), 5);
}

// Numbers too small for a double become zero with their sign kept, unlike too large ones, which
// parse refuses. 12345678901234567890 exceeds int64 but fits uint64 and stays exact.
// -9223372036854775809 fits neither and becomes the nearest double, -2^63. "-0" is read as integer
// zero and loses its sign, while "-0.0" is a double and keeps it.
TEST(Parse, Numbers) {
  struct row {
    std::string text, encoded;
  } rows[] = {
      {"0.1", "0.1"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"2.2250738585072014E-308", "2.2250738585072014e-308"},
      {"4.9406564584124654e-324", "5e-324"},
      {"123.456e-789", "0"},
      {"-1e-400", "-0"},
      {"12345678901234567890", "12345678901234567890"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775808"},
      {"100000000000000000000000", "1e+23"},
      {"1E2", "100"},
      {"-0", "0"},
      {"-0.0", "-0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto v = parse(r.text);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(encode(*v), r.encoded);
  }
}

// nst/JSONTestSuite: y_ must be accepted, n_ refused, i_ either way without harm.
TEST(Parse, PublicSuite) {
  const auto dir = kt::testing::testdataDir() / "json" / "test_parsing";
  // Checked first because directory_iterator throws when the directory does not exist.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(name);
    ++seen;
    const std::string text = readFile(entry.path());
    // Parsed whatever the prefix: i_ files that no branch below checks still have to get through
    // parse without a crash.
    auto v = parse(text);
    if (name.starts_with("y_")) {
      ASSERT_TRUE(v) << v.error().text();
      // What the encoder writes reads back as the same value.
      auto again = parse(encode(*v));
      ASSERT_TRUE(again) << again.error().text();
      // Compared with sameJSON because encoding may reorder keys and turn a double such as 1E2
      // into integer text.
      EXPECT_TRUE(sameJSON(*again, *v)) << encode(*v);
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(v);
    } else if ((name.starts_with("i_string_") || name.starts_with("i_object_key_")) &&
               name.find("tf16") == std::string::npos && name.find("TF-16") == std::string::npos) {
      // UTF-8 text with bad bytes or unpaired surrogates: read with U+FFFD in their place.
      ASSERT_TRUE(v) << v.error().text();
      std::vector<std::string> strings;
      collectStrings(*v, strings);
      // Gathered over all strings of the file, since the bad bytes may sit in one key or value
      // while the others are valid.
      bool replaced = false;
      for (const auto& s : strings) {
        // Text that toValidUTF8 returns unchanged is already valid.
        EXPECT_EQ(kt::unicode::toValidUTF8(s), s);
        replaced = replaced || s.find("\uFFFD") != std::string::npos;
      }
      EXPECT_TRUE(replaced);
    }
  }
  // Guards against an empty or partly filled directory, where the loop would pass with little or
  // nothing checked.
  EXPECT_GT(seen, 300);
}

}  // namespace
}  // namespace kt::json
