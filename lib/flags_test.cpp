/*
 * Exercises kt::flags::flagSet through its public interface: the tests declare flags, then either
 * parse a list of words and read the values back through the returned pointers, or compare the
 * usage listing. The main table runs on the launcher's four flags and checks values, leftover
 * arguments, exit code and message. Help and error messages contain the same listing text, so a
 * change of its layout shows up in both Parse and UsageListing. The smaller tests build sets of
 * their own for boolean spellings, listing details and a declared help flag.
 */
#include "lib/flags.hpp"

#include <gtest/gtest.h>

namespace kt::flags {
namespace {

// The launcher's own four flags.
struct launcherFlags {
  // Must stay the first member: members are initialized in declaration order, and the initializers
  // below call into this set.
  flagSet set{"launcher"};
  std::string* server = set.text("server", "https://máy.chủ", "địa chỉ máy chủ Korvi-Tal");
  std::string* player = set.text("player", "C:\\Game\\FlashPlayer.exe", "đường dẫn đến Flash Player projector (.exe)");
  bool* allowHTTP = set.boolean("allow-http", false, "cho phép HTTP qua mạng LAN/VPN tin cậy");
  std::string* user = set.text("user", "", "tài khoản game");
};

// Names come in sorted order, not in the order of declaration. Each backslash of the player
// default is doubled because the listing quotes text defaults; the empty default of user and the
// false one of allow-http are not shown.
const char* const wantUsage =
    "Cách dùng của launcher:\n"
    "  -allow-http\n"
    "    \tcho phép HTTP qua mạng LAN/VPN tin cậy\n"
    "  -player string\n"
    "    \tđường dẫn đến Flash Player projector (.exe) (mặc định \"C:\\\\Game\\\\FlashPlayer.exe\")\n"
    "  -server string\n"
    "    \tđịa chỉ máy chủ Korvi-Tal (mặc định \"https://máy.chủ\")\n"
    "  -user string\n"
    "    \ttài khoản game\n";

// Each row gives the words to parse and the whole expected state. In "value starting with a dash",
// -player takes the word "-server" as its value, so server keeps its default. In "boolean does not
// take the next word", "false" is the first non-flag, so parsing ends there and -user is left in
// the rest.
TEST(Flags, Parse) {
  struct row {
    const char* name;
    std::vector<std::string> argv;
    outcome status;
    std::string complaint;  // first line of the message when status is error
    // These defaults repeat those of launcherFlags, so a row that leaves out its trailing fields
    // expects the flags to be untouched.
    std::string server = "https://máy.chủ", player = "C:\\Game\\FlashPlayer.exe", user;
    bool allowHTTP = false;
    std::vector<std::string> rest;
  } rows[] = {
      {"no arguments", {}, outcome::ok, ""},
      {"value as next argument", {"-server", "http://10.0.0.2:8080", "-user", "an"}, outcome::ok, "",
       "http://10.0.0.2:8080", "C:\\Game\\FlashPlayer.exe", "an"},
      {"value after = and two dashes", {"--server=x=y", "-user=ba"}, outcome::ok, "", "x=y",
       "C:\\Game\\FlashPlayer.exe", "ba"},
      {"empty value after =", {"-server=", "-user="}, outcome::ok, "", "", "C:\\Game\\FlashPlayer.exe", ""},
      {"value starting with a dash", {"-player", "-server", "-user", "u"}, outcome::ok, "", "https://máy.chủ",
       "-server", "u"},
      {"last of repeated flags wins", {"-user", "a", "-user=b", "--user", "c"}, outcome::ok, "",
       "https://máy.chủ", "C:\\Game\\FlashPlayer.exe", "c"},
      {"boolean alone", {"-allow-http", "-user", "a"}, outcome::ok, "", "https://máy.chủ",
       "C:\\Game\\FlashPlayer.exe", "a", true},
      {"boolean does not take the next word", {"-allow-http", "false", "-user", "a"}, outcome::ok, "",
       "https://máy.chủ", "C:\\Game\\FlashPlayer.exe", "", true, {"false", "-user", "a"}},
      {"boolean =F", {"-allow-http", "-allow-http=F"}, outcome::ok, ""},
      {"boolean =1", {"--allow-http=1"}, outcome::ok, "", "https://máy.chủ", "C:\\Game\\FlashPlayer.exe", "",
       true},
      {"first non-flag stops", {"-user", "a", "game", "-server", "x"}, outcome::ok, "", "https://máy.chủ",
       "C:\\Game\\FlashPlayer.exe", "a", false, {"game", "-server", "x"}},
      {"dash alone is no flag", {"-", "-user", "a"}, outcome::ok, "", "https://máy.chủ",
       "C:\\Game\\FlashPlayer.exe", "", false, {"-", "-user", "a"}},
      {"double dash stops", {"-user=a", "--", "-server", "x"}, outcome::ok, "", "https://máy.chủ",
       "C:\\Game\\FlashPlayer.exe", "a", false, {"-server", "x"}},
      {"help", {"-user=a", "-h", "-nope"}, outcome::help, ""},
      {"help long", {"--help"}, outcome::help, ""},
      {"help with a value", {"-help=1"}, outcome::help, ""},
      {"unknown flag", {"-x", "1"}, outcome::error, "cờ không được khai báo: -x"},
      {"unknown after =", {"-Server=a"}, outcome::error, "cờ không được khai báo: -Server"},
      {"missing value at the end", {"-user", "a", "-server"}, outcome::error, "cờ cần một giá trị: -server",
       "https://máy.chủ", "C:\\Game\\FlashPlayer.exe", "a"},
      {"bad boolean", {"-allow-http=yes"}, outcome::error,
       "giá trị \"yes\" không hợp lệ cho cờ -allow-http: cần true hoặc false"},
      {"bad boolean case", {"-allow-http=tRUE"}, outcome::error,
       "giá trị \"tRUE\" không hợp lệ cho cờ -allow-http: cần true hoặc false"},
      {"three dashes", {"---user=a"}, outcome::error, "cú pháp cờ không hợp lệ: ---user=a"},
      {"name missing before =", {"-=a"}, outcome::error, "cú pháp cờ không hợp lệ: -=a"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new set for each row, since parsed values stay in the set and would otherwise leak into
    // the next row.
    launcherFlags f;
    const parseResult got = f.set.parse(r.argv);
    EXPECT_EQ(got.status, r.status);
    switch (r.status) {
      case outcome::ok:
        EXPECT_TRUE(got.ok());
        EXPECT_EQ(got.exitCode(), 0);
        EXPECT_EQ(got.message, "");
        EXPECT_EQ(*f.server, r.server);
        EXPECT_EQ(*f.player, r.player);
        EXPECT_EQ(*f.user, r.user);
        EXPECT_EQ(*f.allowHTTP, r.allowHTTP);
        // The rest excludes the "--" that ended the flags but includes a lone "-", which counts as
        // an ordinary argument.
        EXPECT_EQ(f.set.args(), r.rest);
        break;
      // Help carries the listing without a complaint line. The row with "-nope" after "-h" expects
      // help too, so parsing has to end at "-h" before the unknown flag is reached.
      case outcome::help:
        EXPECT_EQ(got.exitCode(), 0);
        EXPECT_EQ(got.message, wantUsage);
        break;
      case outcome::error:
        EXPECT_EQ(got.exitCode(), 2);
        EXPECT_EQ(got.message, r.complaint + "\n" + wantUsage);
        // flags read before the bad one keep their values
        EXPECT_EQ(*f.server, r.server);
        // For {"-user", "a", "-server"} the missing value of -server is the error, yet user must
        // already read "a".
        EXPECT_EQ(*f.user, r.user);
        break;
    }
  }
}

// These twelve spellings are matched exactly; mixed forms such as "tRUE" are errors in the Parse
// table.
TEST(Flags, BooleanSpellings) {
  const struct {
    const char* value;
    bool want;
  } rows[] = {{"1", true},  {"t", true},  {"T", true},  {"true", true},   {"TRUE", true},   {"True", true},
              {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    flagSet set("p");
    // The default is the opposite of the wanted value, so a parse that accepted the word but
    // stored nothing would fail the check below.
    bool* b = set.boolean("b", !r.want, "");
    EXPECT_TRUE(set.parse(std::vector<std::string>{std::string("-b=") + r.value}).ok());
    EXPECT_EQ(*b, r.want);
  }
}

TEST(Flags, UsageListing) {
  // The launcher's listing, with a true boolean default shown and a false one left out.
  {
    launcherFlags f;
    EXPECT_EQ(f.set.usage(), wantUsage);
  }
  // With an empty program name the heading loses its "của <name>" part.
  flagSet set("");
  set.boolean("v", true, "nhiều chi tiết");
  // A line break in the help text must be followed by the same indentation as the first line, and
  // the quote inside the default must come out escaped.
  set.text("a", "x\"y", "dòng một\ndòng hai");
  // A boolean with a one-letter name has its help on the same line after a tab, while the text
  // flag "a" still gets a line of its own for the help.
  set.boolean("q", false, "im lặng");
  EXPECT_EQ(set.usage(),
            "Cách dùng:\n"
            "  -a string\n"
            "    \tdòng một\n"
            "    \tdòng hai (mặc định \"x\\\"y\")\n"
            "  -q\tim lặng\n"
            "  -v\tnhiều chi tiết (mặc định true)\n");
}

TEST(Flags, DeclaredHelpIsAFlag) {
  // Declaring "help" takes that name over from the built-in request, but leaves "-h" alone.
  flagSet set("p");
  bool* help = set.boolean("help", false, "trợ giúp");
  const parseResult r = set.parse(std::vector<std::string>{"-help", "-h"});
  EXPECT_EQ(r.status, outcome::help);  // "-h" is still the built-in one
  // Had "-help" been taken as the built-in request, parsing would have ended there with the same
  // outcome, and only this value would show the difference.
  EXPECT_TRUE(*help);
}

}  // namespace
}  // namespace kt::flags
