// The per-user folder, file digests and the checks of ensurePlayer that come before any download.
// The downloads themselves are in single_file_native_test.cpp, against the development server.
#include "cmd/launcher/engine/single_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "lib/error.hpp"
#include "lib/osenv.hpp"
#include "lib/wide.hpp"
#include "testsupport/scopedenv.hpp"
#include "testsupport/tempdir.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;

using kt::testing::scopedEnv;

std::string readAll(const std::string& path) {
  std::ifstream in(kt::fsPath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The non-ASCII folder name shows that the variable's text comes through intact and is joined like
// any other path.
TEST(UserDataDir, FollowsLocalAppData) {
  {
    const scopedEnv local("LOCALAPPDATA", "/home/người chơi/AppData/Local");
    EXPECT_EQ(userDataDir(), kt::joinPath("/home/người chơi/AppData/Local", "Korvina"));
  }
  // An unset variable and an empty one must behave alike: both fall back to the temporary folder,
  // so the result is never a path relative to the working directory.
  for (const char* unsetOrEmpty : {static_cast<const char*>(nullptr), ""}) {
    const scopedEnv local("LOCALAPPDATA", unsetOrEmpty);
    EXPECT_EQ(userDataDir(), kt::joinPath(kt::tempDir(), "Korvina"));
  }
}

TEST(FileSHA256, StreamsTheWholeFile) {
  kt::testing::tempDir dir;
  EXPECT_EQ(fileSHA256(dir.write("abc", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Longer than one read: a million "a", the long test vector of FIPS 180-2.
  EXPECT_EQ(fileSHA256(dir.write("million", std::string(1'000'000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(fileSHA256(dir.write("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A missing file and a folder both give an empty string instead of an error. A caller that
  // compares the result with a 64-digit digest therefore just sees a mismatch.
  EXPECT_EQ(fileSHA256(dir.file("missing")), "");
  EXPECT_EQ(fileSHA256(kt::pathText(dir.path())), "");
}

// Nothing listens on port 1: a download attempt would fail with a transport error.
constexpr const char* unreachable = "https://127.0.0.1:1";

// The parent folder of dest is not created here; putOld makes it on demand. That lets a test check
// that a refused call did not create it either.
class EnsurePlayerChecks : public ::testing::Test {
 protected:
  void putOld(const std::string& content) {
    fs::create_directories(kt::fsPath(dest).parent_path());
    std::ofstream(kt::fsPath(dest), std::ios::binary) << content;
  }
  kt::testing::tempDir dir;
  std::string dest = dir.file("Korvina/FlashPlayer.exe");
};

// The old copy counts as usable from minPlayerSize + 1 bytes. The server is unreachable, so
// success can only mean that the file on disk was accepted without a download.
TEST_F(EnsurePlayerChecks, KeepsACopyLargerThanOneMiB) {
  const std::string justOver(minPlayerSize + 1, 'p');
  const std::string sha = fileSHA256(dir.write("sample", justOver));
  std::string shouting = sha;
  for (char& c : shouting)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  // Three forms of the wanted digest must accept the same file: none at all, the exact lowercase
  // text, and uppercase digits with blanks and a line end around them.
  for (const std::string& want : {std::string(), sha, " \t" + shouting + "\r\n"}) {
    SCOPED_TRACE(want);
    putOld(justOver);
    const auto got = ensurePlayer(dest, unreachable, false, want);
    EXPECT_TRUE(got) << got.error().text();
    EXPECT_EQ(readAll(dest), justOver);
  }
}

TEST_F(EnsurePlayerChecks, RefusesTheServerTextBeforeAnything) {
  struct row {
    std::string server;
    bool allowHTTP;
  } rows[] = {
      {"http://127.0.0.1", false},  // the default configuration: no loopback exception here
      {"http://game.vn", false},
      {"ftp://game.vn", true},
      {"https://", false},
      {"127.0.0.1", true},
      {"", false},
      {"https://game.vn\"\n", false},
      {"https://game.vn%2Fevil", false},
      {"https:game.vn", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.server);
    // Neither value is a usable digest, yet the error must name the server each time: the server
    // text is judged before the digest.
    for (const char* want : {"", "ab"}) {
      const auto got = ensurePlayer(dest, r.server, r.allowHTTP, want);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "không thể tải Flash Player: địa chỉ server " + kt::quote(r.server) +
                                        " không hợp lệ hoặc không dùng HTTPS");
    }
  }
  // A refusal must come before any change on disk, so not even the folder may exist after all
  // rows.
  EXPECT_FALSE(fs::exists(kt::fsPath(dest).parent_path()));
}

TEST_F(EnsurePlayerChecks, NeverDownloadsWithoutADigest) {
  const std::string old(minPlayerSize, 'o');  // exactly 1 MiB: not usable
  putOld(old);
  // A digest of blanks only counts as none. The old file is one byte too small to keep, so the
  // call has to stop at the missing digest, before it contacts the server, and leave that file
  // untouched.
  for (const char* want : {"", " \t "}) {
    const auto got = ensurePlayer(dest, unreachable, false, want);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "không thể tải Flash Player: chưa cấu hình mã kiểm tra player_sha256");
  }
  EXPECT_EQ(readAll(dest), old);
}

}  // namespace
}  // namespace launcher
