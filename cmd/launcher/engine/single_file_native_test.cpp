// Projector downloads against the development server: what is installed, what is refused, and
// that a failed attempt keeps the old copy and leaves no temporary file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/launcher/engine/single_file.hpp"
#include "lib/error.hpp"
#include "lib/osenv.hpp"
#include "testpeers/devserver/download.hpp"
#include "testpeers/devserver/http.hpp"
#include "testpeers/devserver/server.hpp"
#include "testsupport/tempdir.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(kt::fsPath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> partFiles(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = kt::pathText(e.path().filename());
    if (n.starts_with("FlashPlayer-") && n.ends_with(".part")) out.push_back(n);
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

class EnsurePlayer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = devserver::server::start({});
    ASSERT_TRUE(s) << s.error().text();
    srv = std::move(*s);
    dest = dir.file("Korvina/FlashPlayer.exe");
  }

  [[nodiscard]] std::size_t downloads() const { return srv->requestCount("/download/flashplayer.exe"); }
  void putOld(const std::string& content) {
    fs::create_directories(kt::fsPath(dest).parent_path());
    dir.write("Korvina/FlashPlayer.exe", content);
  }

  kt::testing::tempDir dir;
  std::unique_ptr<devserver::server> srv;
  std::string dest;
  const std::string image = devserver::playerImage(devserver::defaultPlayerImageSize);
  const std::string imageSHA = devserver::sha256Hex(image);
};

TEST_F(EnsurePlayer, KeepsAUsableCopyAndReplacesAnyOther) {
  const std::string justOver = devserver::playerImage(minPlayerSize + 1);
  struct row {
    const char* name;
    std::string old;  // the copy in place
    std::string want;
    bool downloaded;
  } rows[] = {
      {"exactly 1 MiB does not count", std::string(minPlayerSize, 'x'), imageSHA, true},
      {"one byte more counts without a digest", justOver, "", false},
      {"one byte more with its digest", justOver, devserver::sha256Hex(justOver), false},
      {"digest in capitals with blanks", justOver, " \t" + upper(devserver::sha256Hex(justOver)) + "\n",
       false},
      {"another digest", justOver, imageSHA, true},
      {"small file", "MZ", imageSHA, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    srv->clearCounters();
    putOld(r.old);
    ASSERT_TRUE(ensurePlayer(dest, srv->origin(), true, r.want));
    EXPECT_EQ(downloads(), r.downloaded ? 1u : 0u);
    EXPECT_EQ(readAll(dest), r.downloaded ? image : r.old);
  }
}

TEST_F(EnsurePlayer, Installs) {
  const std::string exact = devserver::playerImage(minPlayerSize);
  const std::string largest = devserver::playerImage(maxPlayerSize);
  struct row {
    const char* name;
    const char* size;      // the download switch; nullptr: the default image
    const char* redirect;  // a path on the same server, or nullptr
    const std::string* body;
    bool shout = false;  // the digest in capitals with blanks around
  } rows[] = {
      {"default image", nullptr, nullptr, &image},
      {"digest in capitals with blanks", nullptr, nullptr, &image, true},
      {"exactly 1 MiB", "1048576", nullptr, &exact},
      {"exactly 64 MiB", "67108864", nullptr, &largest},
      {"redirect to another path on the same host", nullptr, "/download/mirror/flashplayer.exe", &image},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    srv->resetSwitches();
    std::error_code ec;
    fs::remove_all(kt::fsPath(dest).parent_path(), ec);
    if (r.size) {
      ASSERT_TRUE(srv->setSwitch("download", r.size));
    }
    if (r.redirect) {
      ASSERT_TRUE(srv->setSwitch("redirect:/download/flashplayer.exe", srv->origin() + r.redirect));
    }
    std::int64_t last = 0, total = 0;
    bool ordered = true;
    const std::string sha = devserver::sha256Hex(*r.body);
    auto ok = ensurePlayer(dest, srv->origin(), true, r.shout ? " " + upper(sha) + "\t\n" : sha,
                           [&](std::int64_t got, std::int64_t announced) {
                             ordered = ordered && got > last;
                             last = got;
                             total = announced;
                           });
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(fileSHA256(dest), devserver::sha256Hex(*r.body));
    EXPECT_TRUE(ordered);
    EXPECT_EQ(last, static_cast<std::int64_t>(r.body->size()));
    EXPECT_EQ(total, static_cast<std::int64_t>(r.body->size()));
    EXPECT_TRUE(partFiles(kt::fsPath(dest).parent_path()).empty());
  }
}

TEST_F(EnsurePlayer, DownloadsFromTheHostRootWhateverThePath) {
  ASSERT_TRUE(ensurePlayer(dest, srv->origin() + "/game/vn/?lang=vi#top", true, imageSHA));
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(readAll(dest), image);
}

TEST_F(EnsurePlayer, FailuresKeepTheOldCopyAndLeaveNothing) {
  const std::string url = srv->origin() + "/download/flashplayer.exe";
  const std::string port = std::to_string(srv->port());
  const std::string refused =
      "tải Flash Player: Get " + kt::quote(url) + ": máy chủ chuyển hướng sang địa chỉ khác";
  const std::string incomplete = "tải Flash Player không trọn vẹn";
  const std::string mirror = "/download/mirror/flashplayer.exe";
  using switchList = std::vector<std::pair<std::string, std::string>>;
  const auto redirectTo = [](std::string url) {
    return switchList{{"redirect:/download/flashplayer.exe", std::move(url)}};
  };
  struct row {
    const char* name;
    std::string server;
    switchList switches;
    std::string want;  // digest
    std::string err;
  } rows[] = {
      {"not found", srv->origin(), {{"status:/download/flashplayer.exe", "404"}}, imageSHA,
       "tải Flash Player: máy chủ trả về 404 Not Found"},
      {"server error", srv->origin(), {{"status:/download/flashplayer.exe", "503 bảo trì"}}, imageSHA,
       "tải Flash Player: máy chủ trả về 503 Service Unavailable"},
      {"one byte short", srv->origin(), {{"download", "1048575"}},
       devserver::sha256Hex(devserver::playerImage(1048575)), incomplete},
      {"one byte too long", srv->origin(), {{"download", "67108865"}}, imageSHA, incomplete},
      {"empty body", srv->origin(), {{"download", "0"}}, imageSHA, incomplete},
      {"digest mismatch", srv->origin(), {}, devserver::sha256Hex("khác"),
       "Flash Player tải về không khớp mã kiểm tra, đã hủy"},
      {"redirect to another port", srv->origin(), redirectTo("http://127.0.0.1:1/download/flashplayer.exe"),
       imageSHA, refused},
      {"redirect to https", srv->origin(), redirectTo("https://127.0.0.1:" + port + mirror), imageSHA, refused},
      {"redirect to another host", srv->origin(), redirectTo("http://localhost:" + port + mirror), imageSHA,
       refused},
      {"redirect to another scheme", srv->origin(), redirectTo("ftp://127.0.0.1:" + port + mirror), imageSHA,
       refused},
      {"redirect to a port out of range", srv->origin(), redirectTo("http://127.0.0.1:99999" + mirror), imageSHA,
       refused},
      {"redirect to the host in other letter case", "http://localhost:" + port,
       redirectTo("http://LOCALHOST:" + port + mirror), imageSHA,
       "tải Flash Player: Get " + kt::quote("http://localhost:" + port + "/download/flashplayer.exe") +
           ": máy chủ chuyển hướng sang địa chỉ khác"},
  };
  const std::string old = std::string(minPlayerSize, 'o');
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    srv->resetSwitches();
    for (const auto& [name, value] : r.switches) ASSERT_TRUE(srv->setSwitch(name, value)) << name;
    putOld(old);
    const auto got = ensurePlayer(dest, r.server, true, r.want);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), r.err);
    EXPECT_EQ(readAll(dest), old);
    EXPECT_TRUE(partFiles(kt::fsPath(dest).parent_path()).empty());
  }
}

// A download stopped by the caller or by a server gone quiet ends at once, keeps the old copy and
// leaves no temporary file; each says which it was.
TEST_F(EnsurePlayer, CancelAndSilence) {
  const std::string old = std::string(minPlayerSize, 'o');
  struct row {
    const char* name;
    std::pair<std::string, std::string> sw;
    bool cancel;  // the caller cancels (after the first piece, or while the head is awaited)
    std::string err;
  } rows[] = {
      {"silent after part of the body", {"stall:/download/flashplayer.exe", "1"}, false,
       "tải Flash Player: máy chủ ngừng gửi dữ liệu"},
      {"silent before the head", {"delay:/download/flashplayer.exe", "20000"}, false,
       "tải Flash Player: máy chủ ngừng gửi dữ liệu"},
      {"cancelled during the body", {"stall:/download/flashplayer.exe", "1"}, true, "tải Flash Player: đã hủy"},
      {"cancelled before the head", {"delay:/download/flashplayer.exe", "20000"}, true, "tải Flash Player: đã hủy"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    srv->resetSwitches();
    ASSERT_TRUE(srv->setSwitch(r.sw.first, r.sw.second));
    putOld(old);
    auto scope = kt::withCancel(kt::background());
    std::int64_t seen = 0;
    downloadHooks hooks{.ctx = scope.ctx,
                        .progress = [&](std::int64_t received, std::int64_t) {
                          seen = received;
                          if (r.cancel) scope.cancel();
                        },
                        .silence = r.cancel ? std::chrono::milliseconds(60'000) : std::chrono::milliseconds(300)};
    std::thread canceller;
    if (r.cancel && r.sw.first.starts_with("delay")) canceller = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      scope.cancel();
    });
    const auto got = ensurePlayer(dest, srv->origin(), true, imageSHA, hooks);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), r.err);
    EXPECT_EQ(is(got.error(), kt::errCanceled), r.cancel);
    EXPECT_EQ(seen > 0, r.sw.first.starts_with("stall"));
    EXPECT_EQ(readAll(dest), old);
    EXPECT_TRUE(partFiles(kt::fsPath(dest).parent_path()).empty());
  }
}

// Progress comes from the first small piece on, growing to the whole length.
TEST_F(EnsurePlayer, ProgressOnEveryPiece) {
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  downloadHooks hooks{.progress = [&](std::int64_t received, std::int64_t total) { reports.emplace_back(received, total); }};
  ASSERT_TRUE(ensurePlayer(dest, srv->origin(), true, imageSHA, hooks));
  ASSERT_GE(reports.size(), 2u);
  EXPECT_LE(reports.front().first, 64 * 1024);
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i].first, reports[i - 1].first);
  EXPECT_EQ(reports.back().first, static_cast<std::int64_t>(image.size()));
  EXPECT_EQ(reports.back().second, static_cast<std::int64_t>(image.size()));
}

TEST_F(EnsurePlayer, TransportFailureNamesTheRequest) {
  const std::string origin = srv->origin();
  srv->stop();
  const auto got = ensurePlayer(dest, origin, true, imageSHA);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "tải Flash Player: Get " + kt::quote(origin + "/download/flashplayer.exe") +
                                    ": máy chủ từ chối kết nối");
  EXPECT_FALSE(fs::exists(kt::fsPath(dest)));
}

TEST_F(EnsurePlayer, FolderAndRenameFailures) {
  // A file where the folder should be.
  dir.write("Korvina", "");
  auto got = ensurePlayer(dest, srv->origin(), true, imageSHA);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("tạo thư mục ")) << got.error().text();
  // A name longer than the system allows.
  got = ensurePlayer(dir.file(std::string(300, 'k') + "/FlashPlayer.exe"), srv->origin(), true, imageSHA);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("tạo thư mục ")) << got.error().text();
  EXPECT_EQ(downloads(), 0u);

  // A folder in the projector's place: downloaded, but it cannot be renamed over it.
  fs::remove(dir.path() / "Korvina");
  fs::create_directories(kt::fsPath(dest) / "inside");
  got = ensurePlayer(dest, srv->origin(), true, imageSHA);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("đổi tên ")) << got.error().text();
  EXPECT_EQ(downloads(), 1u);
  EXPECT_TRUE(fs::is_directory(kt::fsPath(dest) / "inside"));
  EXPECT_TRUE(partFiles(kt::fsPath(dest).parent_path()).empty());
}

TEST_F(EnsurePlayer, MakesMissingFolders) {
  const mode_t oldMask = ::umask(0);
  const std::string deep = dir.file("a/b/c/FlashPlayer.exe");
  ASSERT_TRUE(ensurePlayer(deep, srv->origin(), true, imageSHA));
  EXPECT_EQ(readAll(deep), image);
  const auto perms = fs::status(dir.path() / "a" / "b").permissions();
  ::umask(oldMask);
  EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
}

}  // namespace
}  // namespace launcher
