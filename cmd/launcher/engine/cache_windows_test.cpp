/*
 * Exercises the cleaning against the real WinINet cache and real folder links. The fixture invents
 * a host, points APPDATA at a scratch folder and remembers the entries it commits so that they can
 * be taken out again. One test enumerates and clears entries, including one too large for the
 * first buffer; the other puts links where the cleaning will meet them and checks that their
 * targets survive.
 */
#include "cmd/launcher/engine/cache_windows.hpp"

#include <windows.h>
#include <winioctl.h>
#include <wininet.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/osenv.hpp"
#include "lib/system_windows.hpp"
#include "lib/wide_windows.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;

std::string okMessage(int n) {
  return kt::format("Đã xóa cache game (%d tệp tải về, tài nguyên Flash đã lưu). Mở lại game để tải bản mới.", n);
}

template <class F>
F proc(const char* name) {
  return kt::systemProcedure<F>(L"wininet.dll", name);
}

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << "x";
}

// Membership is tested instead of whole lists, because the user's cache may hold entries that are
// not the test's.
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Real entries in the user's WinINet cache, under a host no other run uses, and an APPDATA of
// the test's own (set inside the process: Wine replaces the one given from outside).
class wininetCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and tick count make the host, and so the cache URLs, differ between runs; it is
    // lower case, which the upper-cased address below relies on.
    host_ = kt::format("kt-%d-%d.example", GetCurrentProcessId(), GetTickCount());
    root_ = fs::temp_directory_path() / kt::fsPath(kt::format("kt-cache-w-%s", host_));
    fs::create_directories(root_ / "Roaming");
    ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", (root_ / "Roaming").c_str()));
    flash_ = root_ / "Roaming" / "Macromedia" / "Flash Player";
    create_ = proc<decltype(&CreateUrlCacheEntryW)>("CreateUrlCacheEntryW");
    commit_ = proc<decltype(&CommitUrlCacheEntryW)>("CommitUrlCacheEntryW");
    ASSERT_TRUE(create_ && commit_);
  }
  void TearDown() override {
    const auto del = proc<decltype(&DeleteUrlCacheEntryW)>("DeleteUrlCacheEntryW");
    // Includes the entries the cleaning is meant to keep. Deleting one that is already gone merely
    // fails, and that result is ignored.
    for (const auto& u : made_) del(kt::wide(u).c_str());
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A committed entry with a small body file; headers make its record as large as wanted.
  void addEntry(const std::string& url, DWORD type, const std::wstring& headers = {}) {
    const std::wstring w = kt::wide(url);
    wchar_t file[MAX_PATH + 1] = {};
    // WinINet chooses the body file's name and returns it in file; the body has to be written
    // there before the commit ties it to the URL. The expected size of 1 is the single byte
    // written.
    ASSERT_TRUE(create_(w.c_str(), 1, L"swf", file, 0)) << url << " " << GetLastError();
    std::ofstream(fs::path(file), std::ios::binary) << "x";
    std::wstring h = headers;
    // The header length is given in characters, not bytes, and no headers at all are passed as
    // null.
    ASSERT_TRUE(commit_(w.c_str(), file, FILETIME{}, FILETIME{}, type, h.empty() ? nullptr : h.data(),
                        static_cast<DWORD>(h.size()), L"swf", nullptr))
        << url << " " << GetLastError();
    // Reached only after a successful commit, because a failed ASSERT returns from the function.
    made_.push_back(url);
  }

  std::string host_;
  fs::path root_, flash_;
  decltype(&CreateUrlCacheEntryW) create_ = nullptr;
  decltype(&CommitUrlCacheEntryW) commit_ = nullptr;
  std::vector<std::string> made_;
};

// Of the four entries, the two under host_ must go, whatever their port, while the other host's
// entry and the cookie stay.
TEST_F(wininetCacheTest, EnumeratesAndDeletesTheHostsEntries) {
  const std::string loading = "http://" + host_ + "/Resource/flash/Loading.swf";
  const std::string big = "http://" + host_ + ":8080/config.xml";
  const std::string other = "http://other-" + std::to_string(GetCurrentProcessId()) + ".example/a.swf";
  const std::string cookie = "Cookie:player@" + host_ + "/";
  addEntry(loading, NORMAL_CACHE_ENTRY);
  // A record beyond the first 4,096-byte buffer.
  addEntry(big, NORMAL_CACHE_ENTRY, L"HTTP/1.1 200 OK\r\nX-Pad: " + std::wstring(6000, L'p') + L"\r\n\r\n");
  addEntry(other, NORMAL_CACHE_ENTRY);
  addEntry(cookie, COOKIE_CACHE_ENTRY);
  {
    // Proves the premise: the big entry's record does not fit in 4,096 bytes, so cachedURLs has to
    // take its path of growing the buffer. The array is aligned because the record contains
    // pointers.
    alignas(8) unsigned char small[4096];
    DWORD size = sizeof small;
    const auto info = proc<decltype(&GetUrlCacheEntryInfoW)>("GetUrlCacheEntryInfoW");
    ASSERT_FALSE(info(kt::wide(big).c_str(), reinterpret_cast<INTERNET_CACHE_ENTRY_INFOW*>(small), &size));
    ASSERT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
    ASSERT_GT(size, DWORD{4096});
  }

  const auto before = cachedURLs();
  for (const auto& u : {loading, big, other, cookie}) EXPECT_TRUE(contains(before, u)) << u;

  // The folder of stored objects is named with the host as the address writes it.
  std::string written = host_;
  // Changes ASCII letters only, for example "kt-1-2.example" to "KT-1-2.EXAMPLE", so the address
  // differs in case from the cached URLs yet equals the folder name.
  std::transform(written.begin(), written.end(), written.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  touch(flash_ / "#SharedObjects" / "AB12CD" / kt::fsPath(written) / "s.sol");
  touch(flash_ / "#SharedObjects" / "AB12CD" / "other.example" / "t.sol");
  touch(flash_ / "AssetCache" / "Q" / "lib.swz");

  // Scheme and port differ from those of the cached entries on purpose; neither takes part in the
  // match.
  const auto got = clearGameCache("https://" + written + ":443/");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, okMessage(2));

  const auto after = cachedURLs();
  EXPECT_FALSE(contains(after, loading));
  EXPECT_FALSE(contains(after, big));
  EXPECT_TRUE(contains(after, other));
  EXPECT_TRUE(contains(after, cookie));
  EXPECT_FALSE(fs::exists(flash_ / "#SharedObjects" / "AB12CD" / kt::fsPath(written)));
  EXPECT_TRUE(fs::exists(flash_ / "#SharedObjects" / "AB12CD" / "other.example" / "t.sol"));
  EXPECT_FALSE(fs::exists(flash_ / "AssetCache"));

  // A second run finds neither entries nor folders and still succeeds, with a count of zero.
  EXPECT_EQ(clearGameCache("http://" + host_ + "/"), okMessage(0));
  const auto bad = clearGameCache("không phải địa chỉ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "địa chỉ máy chủ không hợp lệ");
}

// A junction made by hand: the record of FSCTL_SET_REPARSE_POINT for a mount point.
bool makeJunction(const fs::path& link, const fs::path& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  // Backup semantics are needed to open a directory at all; the reparse flag opens the folder
  // itself and not what it may point at.
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring sub = L"\\??\\" + fs::absolute(target).wstring();
  const std::wstring print = fs::absolute(target).wstring();
  struct {
    DWORD tag;
    WORD dataLength, reserved;
    WORD subOffset, subLength, printOffset, printLength;
    WCHAR path[2048];
  } b{};
  // The 2 stands for the terminating NULs of both names, which the zeroed buffer already provides.
  if (sub.size() + print.size() + 2 > std::size(b.path)) {
    CloseHandle(h);
    return false;
  }
  b.tag = IO_REPARSE_TAG_MOUNT_POINT;
  b.subLength = static_cast<WORD>(sub.size() * 2);
  // Offsets and lengths are in bytes and lengths leave out the NUL. For the target "C:\t", sub has
  // 8 characters and print 4: subLength 16, printOffset 18, printLength 8.
  b.printOffset = static_cast<WORD>((sub.size() + 1) * 2);
  b.printLength = static_cast<WORD>(print.size() * 2);
  std::memcpy(b.path, sub.c_str(), sub.size() * 2);
  std::memcpy(b.path + sub.size() + 1, print.c_str(), print.size() * 2);
  // Counts what follows the first 8 bytes: four 2-byte fields plus both names with their NULs, 36
  // in the example above. The call then passes 44.
  b.dataLength = static_cast<WORD>(8 + (sub.size() + print.size() + 2) * 2);
  DWORD n = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, &b, b.dataLength + 8u, nullptr, 0, &n, nullptr);
  CloseHandle(h);
  return ok;
}

// The attributes are those of the link, so this answers correctly even when its target is missing.
bool isReparsePoint(const fs::path& p) {
  const DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A link of either kind that this system can make, or false.
bool makeFolderLink(const fs::path& link, const fs::path& target) {
  if (makeJunction(link, target) && isReparsePoint(link)) return true;
  std::error_code ec;
  // Clears away the folder a failed junction may have left, since a symbolic link cannot be
  // created under a name already in use.
  fs::remove(link, ec);
  return CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
         isReparsePoint(link);
}

// The first link stands where the host's own folder would be, the second inside AssetCache. Both
// must vanish while the files behind them remain.
TEST_F(wininetCacheTest, JunctionsAreRemovedNotFollowed) {
  const fs::path outside = root_ / "outside";
  touch(outside / "target" / "keep1.sol");
  touch(outside / "assets" / "keep2.swz");
  touch(flash_ / "#SharedObjects" / "G" / "real.sol");
  touch(flash_ / "AssetCache" / "x.swz");
  if (!makeFolderLink(flash_ / "#SharedObjects" / "G" / kt::fsPath(host_), outside / "target") ||
      !makeFolderLink(flash_ / "AssetCache" / "link", outside / "assets"))
    GTEST_SKIP() << "this system makes neither junctions nor folder links";

  // No cache entry was added for this host, and removed links do not count, so the message says 0.
  EXPECT_EQ(clearGameCache("http://" + host_ + "/"), okMessage(0));
  EXPECT_FALSE(isReparsePoint(flash_ / "#SharedObjects" / "G" / kt::fsPath(host_)));
  EXPECT_FALSE(fs::exists(flash_ / "AssetCache"));
  EXPECT_TRUE(fs::exists(flash_ / "#SharedObjects" / "G" / "real.sol"));
  EXPECT_TRUE(fs::exists(outside / "target" / "keep1.sol"));
  EXPECT_TRUE(fs::exists(outside / "assets" / "keep2.swz"));
}

}  // namespace
}  // namespace launcher
