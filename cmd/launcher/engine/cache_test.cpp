#include "cmd/launcher/engine/cache.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "lib/osenv.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace launcher {
namespace {

namespace fs = std::filesystem;

// n is the number of cache deletions that returned true; folders removed under appData never add
// to it.
std::string okMessage(int n) {
  return kt::format("Đã xóa cache game (%d tệp tải về, tài nguyên Flash đã lưu). Mở lại game để tải bản mới.", n);
}

// A cache held in memory; remembers which deletions were asked for.
class fakeCache : public urlCache {
 public:
  // A locked URL is listed by urls() like the others but refuses to be removed, which plays the
  // part of an entry in use.
  explicit fakeCache(std::vector<std::string> entries, std::set<std::string> locked = {})
      : entries_(std::move(entries)), locked_(std::move(locked)) {}
  // Gives a copy, so clearGameCache can call remove while it is still walking the list without its
  // iterators being invalidated by the erase.
  std::vector<std::string> urls() override { return entries_; }
  bool remove(const std::string& url) override {
    // Recorded before the outcome is known, so asked also holds deletions that were refused.
    asked.push_back(url);
    if (locked_.count(url)) return false;
    const auto it = std::find(entries_.begin(), entries_.end(), url);
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
  }
  std::vector<std::string> asked;

 private:
  std::vector<std::string> entries_;
  std::set<std::string> locked_;
};

TEST(ClearGameCache, CacheEntries) {
  using std::string_literals::operator""s;
  struct row {
    const char* name;
    std::string server;
    std::vector<std::string> entries;
    std::set<std::string> locked;
    std::vector<std::string> want;  // deletions asked for, as the cache gave the URLs
    // Can be smaller than the size of want: with locked.swf refusing, three deletions are asked
    // for and two are counted.
    int count;
  } rows[] = {
      {"host match on the lower-cased url, any port, no cookies",
       "https://Game.Example.VN:8443/",
       {"http://game.example.vn/Resource/flash/Loading.swf", "https://GAME.EXAMPLE.VN:443/config.xml",
        "Cookie:user@game.example.vn/", "cOOKIE:user@game.example.vn/", "COOKIE:x@other.vn/",
        "http://other.vn/x.swf", "http://other.vn/ad?from=game.example.vn",
        "Visited: user@https://game.example.vn/playgame.aspx"},
       {},
       {"http://game.example.vn/Resource/flash/Loading.swf", "https://GAME.EXAMPLE.VN:443/config.xml",
        "http://other.vn/ad?from=game.example.vn", "Visited: user@https://game.example.vn/playgame.aspx"},
       4},
      {"an entry that will not go is not counted", "http://game.vn",
       {"http://game.vn/a.swf", "http://game.vn/locked.swf", "http://game.vn/b.swf"},
       {"http://game.vn/locked.swf"},
       {"http://game.vn/a.swf", "http://game.vn/locked.swf", "http://game.vn/b.swf"},
       2},
      {"a url holding NUL is skipped", "http://game.vn/",
       {"http://game.vn/a\0b"s, "http://game.vn/c"}, {}, {"http://game.vn/c"}, 1},
      {"bracketless IPv6 host", "http://[::1]:9000/x",
       {"http://[::1]:8080/Loading.swf", "http://127.0.0.1/a"}, {}, {"http://[::1]:8080/Loading.swf"}, 1},
      {"IPv4 host with user info", "https://u:p@127.0.0.1:1/",
       {"http://127.0.0.1:8080/a", "http://127.0.0.2/a"}, {}, {"http://127.0.0.1:8080/a"}, 1},
      {"percent-escaped host is decoded", "http://g%61me.vn/", {"http://game.vn/a"}, {}, {"http://game.vn/a"}, 1},
      {"vietnamese host folds", "http://TR%C3%92CH%C6%A0I.vn/", {"http://tròchơi.vn/a"}, {}, {"http://tròchơi.vn/a"}, 1},
      {"nothing cached", "http://game.vn/", {}, {}, {}, 0},
      {"nothing of this host", "http://game.vn/", {"http://other.vn/"}, {}, {}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fakeCache c(r.entries, r.locked);
    // The empty appData keeps the run away from the disk, so success depends on the address alone.
    const auto got = clearGameCache(r.server, c, "");
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, okMessage(r.count));
    // Vector equality makes the order count too: deletions follow the enumeration order.
    EXPECT_EQ(c.asked, r.want);
  }
}

// A fresh APPDATA-like folder for each test.
class projectorFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random number keeps runs that share the temporary directory apart; everything a test
    // creates lies below root_, including its "outside" targets.
    root_ = fs::temp_directory_path() / kt::fsPath(kt::format("kt-cache-%d", rd()));
    appData_ = root_ / "Roaming";
    flash_ = appData_ / "Macromedia" / "Flash Player";
    fs::create_directories(flash_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw on a file system error, so a failed clean-up cannot hide
    // the result of the test.
    fs::remove_all(root_, ec);
  }
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "x";
  }
  [[nodiscard]] std::string appData() const { return kt::pathText(appData_); }
  // Path below "#SharedObjects". make_preferred turns the "/" in rel into the platform's
  // separator, because the text of such a path is later compared with the one in an error message.
  [[nodiscard]] fs::path so(std::string_view rel) const {
    return (flash_ / "#SharedObjects" / kt::fsPath(rel)).make_preferred();
  }

  fs::path root_, appData_, flash_;
};

// Cache URLs are matched on the folded host, but stored-object folders on the host exactly as the
// address spells it, and just at the level below a group folder. AssetCache goes as a whole,
// whatever the host.
TEST_F(projectorFolders, StoredObjectsOfTheHostAndTheAssetCache) {
  touch(so("GRP1/Game.Example.VN/a.sol"));
  touch(so("GRP1/Game.Example.VN/deep/er/b.sol"));
  touch(so("GRP1/other.vn/c.sol"));
  touch(so("GRP2/game.example.vn/d.sol"));  // another spelling of the host: not the one written
  touch(so("GRP3/Game.Example.VN/e.sol"));
  touch(so("Game.Example.VN/f.sol"));  // one level too high
  touch(flash_ / "AssetCache" / "X1" / "lib.swz");
  touch(flash_ / "macromedia.com" / "support" / "settings.sol");

  fakeCache c({"http://game.example.vn/a.swf"});
  const auto got = clearGameCache("http://Game.Example.VN:81/", c, appData());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The one cache entry makes the count 1; the two host folders and AssetCache are not in it.
  EXPECT_EQ(*got, okMessage(1));
  EXPECT_FALSE(fs::exists(so("GRP1/Game.Example.VN")));
  EXPECT_FALSE(fs::exists(so("GRP3/Game.Example.VN")));
  EXPECT_FALSE(fs::exists(flash_ / "AssetCache"));
  for (const char* kept : {"GRP1/other.vn/c.sol", "GRP2/game.example.vn/d.sol", "Game.Example.VN/f.sol"})
    EXPECT_TRUE(fs::exists(so(kept))) << kept;
  // Lies inside the Flash Player folder but under neither "#SharedObjects" nor AssetCache, so it
  // has to survive.
  EXPECT_TRUE(fs::exists(flash_ / "macromedia.com" / "support" / "settings.sol"));
}

// Missing folders are not a failure: a folder that cannot be listed yields no children, and
// removing an absent AssetCache has to report no error.
TEST_F(projectorFolders, NoFoldersOrNoAppData) {
  fakeCache c({});
  EXPECT_EQ(clearGameCache("http://game.vn/", c, appData()), okMessage(0));
  EXPECT_EQ(clearGameCache("http://game.vn/", c, kt::pathText(root_ / "absent")), okMessage(0));

  touch(flash_ / "AssetCache" / "x");
  // Now there is something to delete, yet an empty appData must leave it alone.
  EXPECT_EQ(clearGameCache("http://game.vn/", c, ""), okMessage(0));
  EXPECT_TRUE(fs::exists(flash_ / "AssetCache" / "x"));
}

// The decoded host is compared with the names of directory entries and never joined to a path.
// "g%5Bax%5D" decodes to "g[ax]", which as a pattern would match the folder "gx"; as a literal
// name it matches nothing.
TEST_F(projectorFolders, HostIsALiteralName) {
  // Hosts whose characters would mean something in a pattern or a path.
  touch(so("G/game.vn/a.sol"));
  touch(so("G/gx/a.sol"));
  // The two victim folders are where the climbing hosts would land if joined to
  // "#SharedObjects/G": "../../victim" leads to this one and "../../../../victim" to the one
  // directly under appData_.
  touch(flash_ / "victim" / "keep.sol");
  touch(appData_ / "victim" / "keep.sol");
  const char* servers[] = {"http://g*/", "http://g%3F/", "http://%2A/", "http://g%5Bax%5D/", "http://..%2F..%2Fvictim/",
                           "http://..%2F..%2F..%2F..%2Fvictim/", "http://..%5Cvictim/", "http://../"};
  for (const char* s : servers) {
    SCOPED_TRACE(s);
    fakeCache c({});
    // Such hosts are still valid addresses, so the call succeeds with nothing removed rather than
    // failing.
    EXPECT_EQ(clearGameCache(s, c, appData()), okMessage(0));
    EXPECT_TRUE(fs::exists(so("G/game.vn/a.sol")));
    EXPECT_TRUE(fs::exists(so("G/gx/a.sol")));
    EXPECT_TRUE(fs::exists(flash_ / "victim" / "keep.sol"));
    EXPECT_TRUE(fs::exists(appData_ / "victim" / "keep.sol"));
  }
}

#ifndef _WIN32
// Covers a link in three places: as a group folder, as the host's folder, and inside AssetCache.
// The first is skipped because it is not a real directory; the other two are removed as links,
// with their targets untouched.
TEST_F(projectorFolders, LinksAreRemovedNotFollowed) {
  const fs::path outside = root_ / "outside";
  touch(outside / "group" / "game.vn" / "keep1.sol");
  touch(outside / "target" / "keep2.sol");
  touch(outside / "assets" / "keep3.swz");
  // Creates "#SharedObjects" itself, since making a symlink does not create its parent folder.
  fs::create_directories(so(""));
  fs::create_directory_symlink(outside / "group", so("LINKED"));
  touch(so("G/real.sol"));
  fs::create_directory_symlink(outside / "target", so("G/game.vn"));
  touch(flash_ / "AssetCache" / "x.swz");
  fs::create_directory_symlink(outside / "assets", flash_ / "AssetCache" / "link");

  fakeCache c({});
  EXPECT_EQ(clearGameCache("http://game.vn/", c, appData()), okMessage(0));
  // symlink_status looks at the link itself; a plain exists would follow it and answer for the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(so("G/game.vn"))));
  EXPECT_FALSE(fs::exists(flash_ / "AssetCache"));
  EXPECT_TRUE(fs::exists(so("G/real.sol")));
  EXPECT_TRUE(fs::is_symlink(so("LINKED")));
  EXPECT_TRUE(fs::exists(outside / "group" / "game.vn" / "keep1.sol"));
  EXPECT_TRUE(fs::exists(outside / "target" / "keep2.sol"));
  EXPECT_TRUE(fs::exists(outside / "assets" / "keep3.swz"));
}
#endif

// Makes one file impossible to delete while it lives: an open handle without delete sharing on
// Windows, a read-only folder for an ordinary user, the immutable flag for root.
class pinnedFile {
 public:
  explicit pinnedFile(const fs::path& p) : path_(p) {
#ifdef _WIN32
    h_ = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ok_ = h_ != INVALID_HANDLE_VALUE;
#else
    // Deleting a file needs write permission on its folder, not on the file, so the parent is made
    // read-only. That pins everything directly in it, which is why the tests give a pinned file a
    // folder of its own.
    if (::geteuid() != 0) {
      ok_ = ::chmod(p.parent_path().c_str(), 0555) == 0;
      return;
    }
    // Permission bits do not stop root, hence the immutable flag. Not every file system supports
    // it; ok() is then false and the caller has to check it.
    fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    // The current flags are read first so that the others survive; the comma expression sets the
    // new bit and writes it back once the read has succeeded.
    ok_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
          (flags |= FS_IMMUTABLE_FL, ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
#endif
  }
  // Undoes the pin by the same branch the constructor took; without this TearDown could not delete
  // the folder.
  ~pinnedFile() {
#ifdef _WIN32
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
#else
    if (::geteuid() != 0) {
      ::chmod(path_.parent_path().c_str(), 0755);
    } else if (fd_ >= 0) {
      int flags = 0;
      if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
      ::close(fd_);
    }
#endif
  }
  // A copy would release the same handle or descriptor a second time.
  pinnedFile(const pinnedFile&) = delete;
  pinnedFile& operator=(const pinnedFile&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  fs::path path_;
  bool ok_ = false;
#ifdef _WIN32
  HANDLE h_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

// One failure must not stop the rest. The folders are handled in the order A, B, AssetCache, and a
// later failure replaces an earlier one, so with both A and AssetCache pinned the message names
// AssetCache.
TEST_F(projectorFolders, EveryRemovalIsTriedAndTheLastFailureReported) {
  touch(so("A/game.vn/pinned/a.sol"));
  touch(so("A/game.vn/other.sol"));
  touch(so("B/game.vn/b.sol"));
  touch(flash_ / "AssetCache" / "pinned" / "lib.swz");
  touch(flash_ / "AssetCache" / "other.swz");
  {
    pinnedFile p1(so("A/game.vn/pinned/a.sol"));
    pinnedFile p2(flash_ / "AssetCache" / "pinned" / "lib.swz");
    // The skip leaves the scope, so a pin that did succeed is still released.
    if (!p1.ok() || !p2.ok()) GTEST_SKIP() << "cannot make a file undeletable here";

    fakeCache c({"http://game.vn/a.swf"});
    const auto got = clearGameCache("http://game.vn/", c, appData());
    ASSERT_FALSE(got.has_value());
    const std::string prefix = "không xóa được " + kt::pathText(flash_ / "AssetCache") + ": ";
    EXPECT_EQ(got.error().text().substr(0, prefix.size()), prefix);
    // The reason is kept as a cause of its own as well as being part of the text, so the full
    // message is the prefix followed by the cause's text.
    ASSERT_TRUE(got.error().cause().has_value());
    EXPECT_FALSE(got.error().cause()->text().empty());
    EXPECT_EQ(got.error().text(), prefix + got.error().cause()->text());
    EXPECT_EQ(c.urls(), std::vector<std::string>{});  // the cache entry went all the same
    // An unpinned sibling goes even though its parent folder has to stay.
    EXPECT_FALSE(fs::exists(so("A/game.vn/other.sol")));
    EXPECT_FALSE(fs::exists(so("B/game.vn")));
    EXPECT_FALSE(fs::exists(flash_ / "AssetCache" / "other.swz"));
  }
  {
    // Only a stored-objects folder fails: it is the one named.
    pinnedFile p(so("A/game.vn/pinned/a.sol"));
    // Asserted rather than skipped, because the same file was pinned successfully in the block
    // above.
    ASSERT_TRUE(p.ok());
    // With the first two pins released, AssetCache can be removed in full. That later success does
    // not clear the failure recorded for A.
    touch(flash_ / "AssetCache" / "again.swz");
    fakeCache c({});
    const auto got = clearGameCache("http://game.vn/", c, appData());
    ASSERT_FALSE(got.has_value());
    const std::string prefix = "không xóa được " + kt::pathText(so("A/game.vn")) + ": ";
    EXPECT_EQ(got.error().text().substr(0, prefix.size()), prefix);
    EXPECT_FALSE(fs::exists(flash_ / "AssetCache"));
  }
}

TEST_F(projectorFolders, InvalidServerAddressDeletesNothing) {
  touch(so("G/game.vn/a.sol"));
  touch(flash_ / "AssetCache" / "x");
  const char* servers[] = {"", "game.vn", "game.vn:80", "http://", "http:///path", "http://:8080/",
                           "file:///C:/game", "mailto:a@game.vn", "http://game vn/", "http://[::1/",
                           "http://game.vn:port/", "http://game.vn:80x/"};
  for (const char* s : servers) {
    SCOPED_TRACE(s);
    fakeCache c({"http://game.vn/a"});
    const auto got = clearGameCache(s, c, appData());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "địa chỉ máy chủ không hợp lệ");
    // Even the entry that belongs to game.vn is not asked for, though several of the bad addresses
    // contain that name.
    EXPECT_TRUE(c.asked.empty());
  }
  EXPECT_TRUE(fs::exists(so("G/game.vn/a.sol")));
  EXPECT_TRUE(fs::exists(flash_ / "AssetCache" / "x"));
}

}  // namespace
}  // namespace launcher
