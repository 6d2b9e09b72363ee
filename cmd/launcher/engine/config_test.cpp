/*
 * Checks the two sources of launcher settings: a launcher.json file read by loadConfig, and a
 * record at the end of an executable read by readTrailerConfig and readTrailer. Tables of inputs
 * are written into temporary directories and read back, and SCOPED_TRACE puts the row's name in
 * front of a failure. withTrailer builds the bytes of a record, so a row can give a length or
 * magic that disagrees with its content. The last tests read the record on the running test
 * executable and pin the text that encoding a launcherConfig gives.
 */
#include "cmd/launcher/engine/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/launcher/engine/single_file.hpp"
#include "lib/osenv.hpp"
#include "testsupport/tempdir.hpp"

namespace launcher {
namespace {

// One launcher.json and its outcome. want is compared when ok is true; rows that must fail leave
// it at the defaults, where it has no effect.
struct configRow {
  const char* name;
  std::string content;
  bool ok;
  launcherConfig want;
};

TEST(LoadConfig, Files) {
  const std::string sha(64, 'a');
  const configRow rows[] = {
      {"empty object keeps the defaults", "{}", true, {}},
      {"all members", R"({"server":"https://game.vn","allow_http":true,"player_sha256":")" + sha + "\"}", true,
       {"https://game.vn", true, sha}},
      {"byte-order mark", "\xEF\xBB\xBF{\"server\":\"https://a.vn\"}", true, {"https://a.vn", false, ""}},
      {"capitals in keys", R"({"SERVER":"https://b.vn","Allow_Http":true})", true, {"https://b.vn", true, ""}},
      {"the last member naming a field wins, in any case", R"({"server":"https://exact","SERVER":"https://fold"})",
       true, {"https://fold", false, ""}},
      {"last repeated key wins", R"({"server":"https://one","server":"https://two"})", true,
       {"https://two", false, ""}},
      {"null leaves the default", R"({"server":null,"allow_http":null})", true, {}},
      {"unknown members ignored", R"({"theme":"dark","server":"https://c.vn"})", true, {"https://c.vn", false, ""}},
      {"white space around", " \n{}\r\n", true, {}},
      {"string for allow_http", R"({"allow_http":"true"})", false, {}},
      {"number for server", R"({"server":1})", false, {}},
      {"empty file", "", false, {}},
      {"only a byte-order mark", "\xEF\xBB\xBF", false, {}},
      {"two values", "{} {}", false, {}},
      {"not an object", "[]", false, {}},
      {"truncated", R"({"server":"https://a)", false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    kt::testing::tempDir dir;
    const auto got = loadConfig(dir.write("launcher.json", r.content));
    // Must come before got is dereferenced below. A failed ASSERT leaves the whole test function,
    // so the rows after it don't run.
    ASSERT_EQ(got.has_value(), r.ok) << (got ? "" : got.error().text());
    if (r.ok) {
      EXPECT_EQ(got->Server, r.want.Server);
      EXPECT_EQ(got->AllowHTTP, r.want.AllowHTTP);
      EXPECT_EQ(got->PlayerSHA256, r.want.PlayerSHA256);
    } else {
      // The prefix shows that the failure came from decoding; an error while reading the file
      // begins differently.
      EXPECT_TRUE(got.error().text().starts_with("launcher.json sai định dạng: ")) << got.error().text();
    }
  }
}

TEST(LoadConfig, MissingFileGivesDefaults) {
  kt::testing::tempDir dir;
  // Nothing was written under this name, so this takes the errNotExist branch, which returns the
  // untouched defaults instead of an error.
  const auto got = loadConfig(dir.file("launcher.json"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Server, "http://127.0.0.1");
  EXPECT_FALSE(got->AllowHTTP);
  EXPECT_EQ(got->PlayerSHA256, "");
}

TEST(LoadConfig, UnreadableIsAReadError) {
  kt::testing::tempDir dir;
  // A directory in the file's place exists but can't be read as a file, so the error isn't
  // errNotExist and must not turn into the defaults.
  std::filesystem::create_directory(dir.path() / "launcher.json");
  const auto got = loadConfig(dir.file("launcher.json"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("đọc launcher.json: ")) << got.error().text();
}

// A file of `prefix` bytes of executable followed by a record of json with length field n.
std::string withTrailer(std::string_view json, std::uint32_t n, std::string_view magic = "KRVNCFG1",
                        std::size_t prefix = 64) {
  // Filler standing where the program's code would be. A prefix of 0 makes the record the entire
  // file, which tests the edge where the JSON begins at offset 0.
  std::string f(prefix, '\x90');
  f += json;
  // Writes n lowest byte first: 4096 is 0x1000 and becomes 00 10 00 00. n is taken as given, not
  // from json.size(), so rows can claim a false length.
  for (int i = 0; i < 4; ++i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
  f += magic;
  return f;
}

TEST(TrailerConfig, Records) {
  const std::string ok = R"({"server":"https://game.vn","allow_http":false,"player_sha256":"ab"})";
  std::string big = R"({"server":"https://big.vn","pad":")";
  // Pads to exactly 4096 bytes: the x's fill what is left after the opening text and the two
  // closing bytes, a quote and a brace.
  big += std::string(4096 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 4096u);
  std::string tooBig = big;
  // Inserts one x before the closing quote and brace, so the JSON stays valid at 4097 bytes and
  // its length is the sole reason to refuse it.
  tooBig.insert(tooBig.size() - 2, "x");

  struct row {
    const char* name;
    std::string file;
    bool present;
    launcherConfig want;
  } rows[] = {
      {"full record", withTrailer(ok, ok.size()), true, {"https://game.vn", false, "ab"}},
      {"absent keys take empty values", withTrailer(R"({"server":"https://x.vn"})", 25), true,
       {"https://x.vn", false, ""}},
      {"preceded by a line break", withTrailer("\n{\"server\":\"https://x.vn\"}", 26), true,
       {"https://x.vn", false, ""}},
      {"length 4096", withTrailer(big, 4096), true, {"https://big.vn", false, ""}},
      {"length 4097", withTrailer(tooBig, 4097), false, {}},
      {"length 0", withTrailer("", 0), false, {}},
      {"length beyond the file", withTrailer(ok, 2000, "KRVNCFG1", 0), false, {}},
      {"length exactly the file", withTrailer(ok, ok.size(), "KRVNCFG1", 0), true, {"https://game.vn", false, "ab"}},
      {"bad magic", withTrailer(ok, ok.size(), "KRVNCFG2"), false, {}},
      {"empty server", withTrailer(R"({"server":"","allow_http":true})", 32), false, {}},
      {"no server", withTrailer(R"({"allow_http":true})", 19), false, {}},
      {"bad json", withTrailer("{server}", 8), false, {}},
      {"wrong type", withTrailer(R"({"server":"https://x","allow_http":"yes"})", 40), false, {}},
      {"shorter than 12 bytes", "KRVNCFG1", false, {}},
      {"empty file", "", false, {}},
      {"plain executable", std::string(5000, 'M'), false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    kt::testing::tempDir dir;
    const auto got = readTrailerConfig(dir.write("launcher.exe", r.file));
    // Absence carries no reason here: a file without a record and one with a damaged record give
    // the same result, so the row's name is what tells them apart.
    ASSERT_EQ(got.has_value(), r.present);
    if (r.present) {
      EXPECT_EQ(got->Server, r.want.Server);
      EXPECT_EQ(got->AllowHTTP, r.want.AllowHTTP);
      EXPECT_EQ(got->PlayerSHA256, r.want.PlayerSHA256);
    }
  }
}

TEST(TrailerConfig, UpdateKeyAndVersion) {
  // The same 64 digits in both cases: a key written in capitals between blanks must come back
  // trimmed and in lower case, equal to key.
  const std::string key(64, 'a'), KEY(64, 'A');
  struct row {
    const char* name;
    std::string json;
    std::string key, version;
  } rows[] = {
      {"key and version", R"({"server":"https://x.vn","update_key":")" + key + R"(","version":"1.2.3"})", key, "1.2.3"},
      {"key in capitals with blanks", R"({"server":"https://x.vn","update_key":" )" + KEY + R"( "})", key, ""},
      {"key one digit short", R"({"server":"https://x.vn","update_key":")" + key.substr(1) + R"("})", "", ""},
      {"key not hexadecimal", R"({"server":"https://x.vn","update_key":"g)" + key.substr(1) + R"("})", "", ""},
      {"neither", R"({"server":"https://x.vn"})", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    kt::testing::tempDir dir;
    // The length is taken from the JSON itself, so these records are well framed and the rows
    // differ just in their key and version.
    const auto got = readTrailer(dir.write("launcher.exe", withTrailer(r.json, r.json.size())));
    ASSERT_TRUE(got) << "a bad key leaves the rest of the record";
    EXPECT_EQ(got->config.Server, "https://x.vn");
    // A key that is too short or not hexadecimal reads as empty, the same as one that is absent,
    // while the server is still returned.
    EXPECT_EQ(got->updateKey, r.key);
    EXPECT_EQ(got->version, r.version);
  }
}

TEST(TrailerConfig, MissingFile) {
  kt::testing::tempDir dir;
  EXPECT_FALSE(readTrailerConfig(dir.file("nope.exe")));
}

// The build appends a record to this very test executable.
TEST(TrailerConfig, OwnExecutable) {
  const auto exe = kt::executablePath();
  ASSERT_TRUE(exe) << exe.error().text();
  const auto got = readTrailerConfig(*exe);
  ASSERT_TRUE(got);
  // The KT_TEST_TRAILER values must agree with the record the build appends. The version is
  // spelled out below as 1.2.3, so a change to that record has to be made here too.
  EXPECT_EQ(got->Server, KT_TEST_TRAILER_SERVER);
  EXPECT_FALSE(got->AllowHTTP);
  EXPECT_EQ(got->PlayerSHA256, KT_TEST_TRAILER_SHA256);
  const auto record = readTrailer(*exe);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->updateKey, KT_TEST_TRAILER_KEY);
  EXPECT_EQ(record->version, "1.2.3");
}

TEST(TrailerConfig, WrittenInFieldOrder) {
  const launcherConfig cfg{"https://game.vn/<a&b>", false, ""};
  EXPECT_EQ(kt::json::encode(cfg), R"({"server":"https://game.vn/\u003ca\u0026b\u003e","allow_http":false})");
  const launcherConfig withSha{"https://game.vn", true, "ab"};
  EXPECT_EQ(kt::json::encode(withSha), R"({"server":"https://game.vn","allow_http":true,"player_sha256":"ab"})");
}

}  // namespace
}  // namespace launcher
