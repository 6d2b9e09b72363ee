#include "cmd/launcher/engine/accounts.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/scopedenv.hpp"

#include "lib/osenv.hpp"

#ifdef _WIN32
#include <windows.h>

#include "lib/wide.hpp"
#else
#include <cstdlib>
#include <sys/stat.h>
#endif

namespace launcher {
namespace {

namespace fs = std::filesystem;

// A fresh folder (with a Vietnamese name, so wide paths are exercised on Windows), removed after.
class accountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / kt::fsPath(kt::format("kt-tài-khoản-%d", rd()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  [[nodiscard]] std::string at(std::string_view rel) const { return kt::joinPath(kt::pathText(root_), rel); }

  fs::path root_;
};

std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(kt::fsPath(path), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void plant(const std::string& path, std::string_view content) {
  fs::create_directories(kt::fsPath(path).parent_path());
  std::ofstream(kt::fsPath(path), std::ios::binary) << content;
}

using names = std::vector<std::string>;

struct step {
  enum { add, remove } op;
  std::string user;
};

TEST_F(accountsTest, History) {
  struct row {
    const char* name;
    std::optional<std::string> before;  // file content planted first
    std::vector<step> steps;
    std::optional<std::string> want;  // file content after; none: no file
  } rows[] = {
      {"three logins, first and third differ in case", {},
       {{step::add, "Minh"}, {step::add, "lan"}, {step::add, "mINH"}},
       R"({"Users":["mINH","lan"]})"},
      {"vietnamese names compared under case folding", {},
       {{step::add, "đức"}, {step::add, "Ánh"}, {step::add, "ĐỨC"}},
       R"({"Users":["ĐỨC","Ánh"]})"},
      {"ninth login drops the oldest", {},
       {{step::add, "u1"}, {step::add, "u2"}, {step::add, "u3"}, {step::add, "u4"}, {step::add, "u5"},
        {step::add, "u6"}, {step::add, "u7"}, {step::add, "u8"}, {step::add, "u9"}},
       R"({"Users":["u9","u8","u7","u6","u5","u4","u3","u2"]})"},
      {"names are trimmed, a repeated login moves to the front", {},
       {{step::add, " \tan\u00a0 "}, {step::add, "binh"}, {step::add, "AN\n"}},
       R"({"Users":["AN","binh"]})"},
      {"blank names are never stored", {},
       {{step::add, ""}, {step::add, "   "}, {step::add, "\t\u00a0\u3000\u2003"}},
       std::nullopt},
      {"blank name leaves a stored file alone", R"({ "Users" : [ "a" ] })", {{step::add, "  "}},
       R"({ "Users" : [ "a" ] })"},
      {"stored key in another case, other keys ignored", R"({"users":["x"],"Other":[1,2]})",
       {{step::add, "y"}}, R"({"Users":["y","x"]})"},
      {"removing a name that is not stored rewrites the same names", "{\n  \"Users\": [\"a\", \"b\"]\n}\n",
       {{step::remove, "c"}}, R"({"Users":["a","b"]})"},
      {"removing trims and folds", R"({"Users":["a","Đức","b"]})", {{step::remove, "  đỨC "}},
       R"({"Users":["a","b"]})"},
      {"removing the last name leaves an empty array", R"({"Users":["a"]})", {{step::remove, "A"}},
       R"({"Users":[]})"},
      {"removing from a missing file writes an empty array", {}, {{step::remove, "x"}}, R"({"Users":[]})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = at(kt::format("%s/Korvi-Tal-Launcher/accounts.json", r.name));
    if (r.before) plant(path, *r.before);
    const accountStore s = newAccountStore(path);
    for (const auto& st : r.steps) {
      if (st.op == step::add)
        s.remember(st.user);
      else
        s.remove(st.user);
    }
    EXPECT_EQ(slurp(path), r.want);
  }
}

TEST_F(accountsTest, HandEditedFileOfTwelve) {
  const std::string path = at("accounts.json");
  plant(path, R"({"Users":["n1","n2","n3","n4","n5","n6","n7","n8","n9","n10","n11","n12"]})");
  const accountStore s = newAccountStore(path);
  EXPECT_EQ(s.list(), (names{"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10", "n11", "n12"}));
  s.add("n5");
  EXPECT_EQ(s.list(), (names{"n5", "n1", "n2", "n3", "n4", "n6", "n7", "n8"}));
}

TEST_F(accountsTest, UnusableFileListsEmptyAndIsRewritten) {
  struct row {
    const char* name;
    std::string content;
  } rows[] = {
      {"non-text element", R"({"Users":["a",1]})"},
      {"null element", R"({"Users":["a",null]})"},
      {"nested array", R"({"Users":[["a"]]})"},
      {"users not an array", R"({"Users":"a"})"},
      {"truncated", R"({"Users":["a")"},
      {"not json", "Users=a"},
      {"trailing garbage", R"({"Users":["a"]} x)"},
      {"top level array", R"(["a"])"},
      {"empty file", ""},
      {"null users", R"({"Users":null})"},
      {"no users", R"({"Accounts":["a"]})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = at(kt::format("%s/accounts.json", r.name));
    plant(path, r.content);
    const accountStore s = newAccountStore(path);
    EXPECT_EQ(s.list(), names{});
    s.add("mới");
    EXPECT_EQ(slurp(path), R"({"Users":["mới"]})");
  }
}

TEST_F(accountsTest, CacheFolderUnavailable) {
  plant(at("plain-file"), "x");
  const accountStore s = newAccountStore(at("plain-file/Korvi-Tal-Launcher/accounts.json"));
  EXPECT_NO_THROW(s.add("an"));
  EXPECT_NO_THROW(s.remove("an"));
  EXPECT_EQ(s.list(), names{});
  EXPECT_EQ(slurp(at("plain-file")), "x");

  const accountStore off = newAccountStore("");
  EXPECT_NO_THROW(off.add("an"));
  EXPECT_EQ(off.list(), names{});
}

TEST_F(accountsTest, FailedRewriteLeavesNoTemporaryFile) {
  // The history path is taken by a folder: the final move fails, the folder stays as it was.
  fs::create_directories(kt::fsPath(at("h/accounts.json/inside")));
  const accountStore s = newAccountStore(at("h/accounts.json"));
  EXPECT_NO_THROW(s.add("an"));
  EXPECT_EQ(s.list(), names{});
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(kt::fsPath(at("h")))) left.push_back(kt::pathText(e.path().filename()));
  EXPECT_EQ(left, names{"accounts.json"});
  EXPECT_TRUE(fs::is_directory(kt::fsPath(at("h/accounts.json/inside"))));
}

TEST_F(accountsTest, ConcurrentChangesAreNotLost) {
  const std::string path = at("accounts.json");
  const accountStore store = newAccountStore(path);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    plant(path, R"({"Users":["r0","r1","r2","r3"]})");
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // Each thread works on its own copy: copies share the lock.
      threads.emplace_back([copy = store, i, &go] {
        while (!go.load()) std::this_thread::yield();
        copy.remove(kt::format("R%d", i));
      });
      threads.emplace_back([copy = store, i, &go] {
        while (!go.load()) std::this_thread::yield();
        copy.add(kt::format("a%d", i));
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    names got = store.list();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (names{"a0", "a1", "a2", "a3"}));
  }
}

using kt::testing::scopedEnv;

TEST_F(accountsTest, DefaultPath) {
  const std::string cache = kt::pathText(root_);
  const std::string want = kt::joinPath(kt::joinPath(cache, "Korvi-Tal-Launcher"), "accounts.json");
#ifdef _WIN32
  {
    scopedEnv e("LOCALAPPDATA", cache);
    EXPECT_EQ(defaultAccountPath(), want);
  }
  scopedEnv e("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(defaultAccountPath(), "");
#else
  {
    scopedEnv e("XDG_CACHE_HOME", cache);
    EXPECT_EQ(defaultAccountPath(), want);
  }
  scopedEnv x("XDG_CACHE_HOME", std::nullopt), h("HOME", std::nullopt);
  EXPECT_EQ(defaultAccountPath(), "");
#endif
}

#ifndef _WIN32
TEST_F(accountsTest, OwnerOnlyPermissions) {
  // With no umask the modes come from the code alone.
  const mode_t oldMask = ::umask(0);
  const auto before = fs::status(root_).permissions();
  const std::string path = at("made/Korvi-Tal-Launcher/accounts.json");
  newAccountStore(path).add("an");
  EXPECT_EQ(fs::status(kt::fsPath(at("made"))).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(kt::fsPath(at("made/Korvi-Tal-Launcher"))).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(kt::fsPath(path)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(root_).permissions(), before);

  // A file left readable by others becomes owner-only on the next rewrite.
  const std::string loose = at("loose.json");
  plant(loose, R"({"Users":["a"]})");
  fs::permissions(kt::fsPath(loose), fs::perms(0644));
  newAccountStore(loose).add("b");
  EXPECT_EQ(fs::status(kt::fsPath(loose)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ::umask(oldMask);
}
#endif

}  // namespace
}  // namespace launcher
