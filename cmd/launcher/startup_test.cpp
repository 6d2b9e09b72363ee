/*
 * Runs the whole start-up against fakes and checks what the player would see and what the platform
 * was asked to do. The Startup fixture builds a launcher folder in a temporary directory, and its
 * run method wires a startupHost whose functions record their calls in a shared callLog and fail
 * on request. Most tests set fixture fields, call run, then compare the exit status, the exact
 * output text and the log. Tables of rows reuse one fixture, so each loop clears what the row
 * before left behind. Quoting and preferFrontEnd are tested without the fixture.
 */
#include "cmd/launcher/startup.hpp"
#include "cmd/launcher/startup_test.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "cmd/launcher/engine/bridge.hpp"
#include "lib/osenv.hpp"
#include "lib/wide.hpp"
#include "lib/winargs.hpp"
#include "testsupport/scopedenv.hpp"
#include "testsupport/tempdir.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;

using kt::testing::scopedEnv;

// Standard input from a text, handed out at most `chunk` bytes per read.
class fakeInput : public consoleInput {
 public:
  std::string data;
  // Large enough that a read is normally limited by the caller's buffer; a row sets 1 to force a
  // line to be put together from single bytes.
  std::size_t chunk = 1 << 20;
  std::optional<std::uint32_t> mode;  // set: a console
  std::optional<kt::error> readErr;   // after data is used up, instead of the end of input
  // Makes just the first setConsoleMode call fail; later calls succeed.
  std::optional<kt::error> setModeErr;
  std::vector<std::uint32_t> modesSet;
  std::optional<std::uint32_t> restoreMode;     // what an interruption would put back now
  std::optional<std::uint32_t> restoreEchoOff;  // what it would have put back once echo went off

  kt::result<std::size_t> read(std::span<char> buf) override {
    // The end of data is either a failure or a count of 0, which stands for the end of input.
    // Since pos_ stays at the end, further reads give the same answer.
    if (pos_ == data.size()) {
      if (readErr) return kt::fail(*readErr);
      return 0;
    }
    // The smallest of three limits: with 7 bytes left, a chunk of 1000 and a buffer of 4, a read
    // gives 4 and the next one 3.
    const std::size_t n = std::min({buf.size(), chunk, data.size() - pos_});
    std::copy_n(data.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  std::optional<std::uint32_t> consoleMode() override { return mode; }
  kt::result<> setConsoleMode(std::uint32_t m) override {
    // Takes a snapshot at the moment echo goes off. restoreMode alone would not do, as the
    // dialogue clears it again before the test can look.
    if ((m & consoleEchoInput) == 0) restoreEchoOff = restoreMode;
    // An empty modesSet marks the first call. The mode is recorded even though the call fails, so
    // a test can see what was attempted.
    if (setModeErr && modesSet.empty()) {
      modesSet.push_back(m);
      return kt::fail(*setModeErr);
    }
    modesSet.push_back(m);
    return {};
  }
  void restoreOnInterrupt(std::optional<std::uint32_t> m) override { restoreMode = m; }

 private:
  std::size_t pos_ = 0;
};

// Collects all writes in one string, so a test can compare prompts and errors in their exact
// order.
class stringOutput : public textOutput {
 public:
  std::string text;
  void write(std::string_view t) override { text += t; }
};

// The four arguments of one provision call, in the order the host function takes them.
struct provisionCall {
  std::string dest, server;
  bool allowHTTP;
  std::string sha;
};
struct signInCall {
  std::string server, user, password;
  bool allowHTTP;
};

// What the fakes were asked to do; shared with the projector's background waiter.
struct callLog {
  // Guards the lists below while run is active, because the background task of launchGame can
  // append to waits and releases from its own thread.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<provisionCall> provisions;
  std::vector<signInCall> signIns;
  // The executable and its single argument, as one pair for each start.
  std::vector<std::pair<std::string, std::string>> starts;
  std::vector<std::uint32_t> waits;
  std::vector<std::uintptr_t> waitedOn;  // the handles waited on, while still open
  std::vector<std::uintptr_t> releases;
};

constexpr std::uint32_t fakePID = 4242;
// Must not be 0: processHandle takes a native value of 0 as nothing to close, and the release
// would then never reach the log.
constexpr std::uintptr_t fakeHandle = 77;
constexpr const char* movieURL = "http://127.0.0.1/Resource/flash/Loading.swf?user=an&key=k&config=x";
// Spells out the value of fakePID, so the two have to change together.
constexpr const char* pidLine = "Đã mở Flash Player (PID 4242). Client đang kết nối vào game.\n";

// Holds the temporary launcher folder, the fakes and the errors they should give. A test sets the
// fields it cares about and calls run, as often as it likes; the log and the outputs keep growing
// between calls until the test clears them.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "bin");
    exe = dir.write("bin/launcher.exe", "MZ launcher");
    // Points the per-user folder into the temporary directory, so that no test touches the real
    // profile of whoever runs it. It is optional because the path is known only after dir exists.
    local.emplace("LOCALAPPDATA", dir.file("local"));
    // The place where start-up is expected to look for a projector when none lies beside the
    // launcher.
    userPlayer = kt::pathText(dir.path() / "local" / "Korvina" / "FlashPlayer.exe");
    // A global of the program, not of the fixture. It is cleared here and in TearDown, so that a
    // test that sets it cannot change the course of another one.
    bridgeInUse = false;
  }
  void TearDown() override { bridgeInUse = false; }

  // Appends a record in the layout readTrailerConfig reads: the JSON, its length, the magic. The
  // file is opened for appending, so a second call puts another record behind the first, and
  // reading from the end finds the last one.
  void appendTrailer(const std::string& json) {
    std::ofstream f(kt::fsPath(exe), std::ios::binary | std::ios::app);
    const auto n = static_cast<std::uint32_t>(json.size());
    // Lowest byte first, whatever the byte order of the machine: a JSON of 300 bytes gives 2C 01
    // 00 00.
    const char len[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                         static_cast<char>(n >> 24)};
    f << json;
    f.write(len, 4);
    f << "KRVNCFG1";
  }

  // Builds a new host from the fixture's current fields and runs the real start-up with it. The
  // parameter holds the arguments after the program's name; the result is the exit status. The
  // qualified call at the end is needed, as plain run would name this method again.
  int run(std::vector<std::string> args) {
    startupHost host;
    host.executablePath = [this]() -> kt::result<std::string> { return exe; };
    host.args = std::move(args);
    host.launcherMode = mode;
    host.version = "1.2.3";
    host.in = &in;
    host.out = &out;
    host.err = &err;
    // The fakes hold the log through a shared pointer of their own, so a background task that is
    // still finishing has a valid log to write to.
    auto l = log;
    host.provision = [this, l](const std::string& dest, const std::string& server, bool allowHTTP,
                               const std::string& sha) -> kt::result<> {
      std::lock_guard lock(l->mu);
      l->provisions.push_back({dest, server, allowHTTP, sha});
      // The call is already recorded at this point, so a test can count attempts that failed too.
      if (provisionErr) return kt::fail(*provisionErr);
      fs::create_directories(kt::fsPath(dest).parent_path());
      // Start-up checks afterwards that the projector is a regular file, so a successful provision
      // has to leave one at dest.
      std::ofstream(kt::fsPath(dest)) << "MZ";
      return {};
    };
    host.signIn = [this, l](const kt::context&, std::string_view server, std::string_view user,
                            std::string_view password, bool allowHTTP) -> kt::result<std::string> {
      std::lock_guard lock(l->mu);
      // Copies the views into strings, because the log outlives the caller's buffers.
      l->signIns.push_back({std::string(server), std::string(user), std::string(password), allowHTTP});
      if (signInErr) return kt::fail(*signInErr);
      return std::string(movieURL);
    };
    host.process.start = [this, l](const std::string& path,
                                   const std::string& arg) -> kt::result<processHandle> {
      std::lock_guard lock(l->mu);
      l->starts.emplace_back(path, arg);
      if (startErr) return kt::fail(*startErr);
      // The close function captures the log and a copy of releaseErr rather than the fixture, as
      // it may run on the background thread. The error is the one set when the process was
      // started.
      return processHandle(fakePID, fakeHandle, [l, err = releaseErr](std::uintptr_t native) -> kt::result<> {
        std::lock_guard lock(l->mu);
        l->releases.push_back(native);
        l->changed.notify_all();
        if (err) return kt::fail(*err);
        return {};
      });
    };
    // Returns at once, as if the projector had ended immediately, which keeps the bridge test
    // short. It captures only the log, because launchGame copies this function into its background
    // task.
    host.process.wait = [l](const processHandle& p) {
      std::lock_guard lock(l->mu);
      l->waits.push_back(p.pid());
      // Counts a wait as made on an open handle only if the handle is not 0 and nothing has been
      // released yet, so releasing before waiting would leave waitedOn empty.
      if (p.native() != 0 && l->releases.empty()) l->waitedOn.push_back(p.native());
      l->changed.notify_all();
    };
    host.windowed = [this](const launcherConfig& cfg, const std::string& path,
                           const std::string& user) -> kt::result<> {
      windowedCalls.push_back({cfg, path, user});
      if (windowedErr) return kt::fail(*windowedErr);
      return {};
    };
    return launcher::run(host);
  }

  kt::testing::tempDir dir;
  std::optional<scopedEnv> local;
  std::string exe, userPlayer;
  // The windowed build is the default here, because its front end is a simple fake; tests of the
  // console dialogue switch the mode themselves.
  std::string mode = "gui";
  fakeInput in;
  stringOutput out, err;
  std::shared_ptr<callLog> log = std::make_shared<callLog>();
  // Each one, when set, makes the fake of the same name fail with it after recording its call.
  std::optional<kt::error> provisionErr, signInErr, startErr, releaseErr, windowedErr;
  struct windowedCall {
    launcherConfig cfg;
    std::string exe, user;
  };
  std::vector<windowedCall> windowedCalls;
};

// The documented rules by which a Windows program splits its command line (argv[1] onwards).
std::vector<std::string> splitWindowsArgs(std::string_view s) {
  // Written apart from kt::quoteWindowsArg, so the quoting is checked against the splitting rules
  // and not against itself.
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size()) return out;
    std::string arg;
    bool quoted = false;
    // Blanks end an argument only outside quotes. A pair of quotes with nothing between them still
    // enters this loop, so it yields an empty argument and not none.
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      if (s[i] == '\\') {
        std::size_t n = 0;
        while (i < s.size() && s[i] == '\\') ++n, ++i;
        // Backslashes are special only in front of a quote: each pair gives one backslash, and an
        // odd one left over makes the quote literal. Three backslashes and a quote give one
        // backslash and a quote character; two and a quote give one backslash and open or close
        // the quoting.
        if (i < s.size() && s[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2)
            arg += '"';
          else
            quoted = !quoted;
          ++i;
        } else {
          // Not followed by a quote, so all n backslashes are kept, as in C:\dir\file.
          arg.append(n, '\\');
        }
      } else if (s[i] == '"') {
        quoted = !quoted;
        ++i;
      } else {
        arg += s[i++];
      }
    }
    out.push_back(std::move(arg));
  }
}

TEST(QuoteWindowsArg, GivesBackExactlyOneArgument) {
  const std::string& exe = testing::projectorPath;
  for (const std::string& arg : testing::awkwardArgs) {
    SCOPED_TRACE(arg);
    const std::string line = kt::quoteWindowsArg(exe) + " " + kt::quoteWindowsArg(arg);
    // Comparing the whole list also catches an argument that was split in two or swallowed by its
    // neighbour.
    EXPECT_EQ(splitWindowsArgs(line), (std::vector<std::string>{exe, arg}));
  }
}


// Checks which source settles each value: flags first, then launcher.json or, only without that
// file, the trailer, then the defaults. The provision call shows the result, as it receives the
// server, allow_http and the digest together.
TEST_F(Startup, ConfigurationPrecedence) {
  const std::string trailer = R"({"server":"https://trailer.vn","allow_http":true,"player_sha256":"ABC"})";
  // A row without a json text has no launcher.json at all, which differs from "{}": the latter is
  // present and therefore hides the trailer.
  struct row {
    const char* name;
    const char* json;  // launcher.json, nullptr: absent
    std::string trailer;
    std::vector<std::string> args;
    provisionCall want;  // dest is always the per-user path
  } rows[] = {
      {"launcher.json hides the trailer", "{}", trailer, {}, {"", "http://127.0.0.1", false, ""}},
      {"no launcher.json: the trailer as a whole", nullptr, trailer, {},
       {"", "https://trailer.vn", true, "ABC"}},
      {"neither: the defaults", nullptr, "", {}, {"", "http://127.0.0.1", false, ""}},
      {"trailer without server counts as absent", nullptr, R"({"server":"","player_sha256":"ABC"})", {},
       {"", "http://127.0.0.1", false, ""}},
      {"trailer without allow_http", nullptr, R"({"server":"https://t.vn"})", {},
       {"", "https://t.vn", false, ""}},
      {"flags override launcher.json",
       R"({"server":"https://json.vn","allow_http":true,"player_sha256":"J"})", "",
       {"-server", "https://flag.vn", "-allow-http=false"}, {"", "https://flag.vn", false, "J"}},
      {"flags override the trailer", nullptr, trailer, {"-server=https://flag.vn", "-allow-http"},
       {"", "https://flag.vn", true, "ABC"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Writes the launcher afresh, since appendTrailer changed the file and the next row must not
    // find the old record.
    exe = dir.write("bin/launcher.exe", "MZ launcher");
    std::error_code ec;
    fs::remove(dir.path() / "bin" / "launcher.json", ec);
    if (r.json) dir.write("bin/launcher.json", r.json);
    if (!r.trailer.empty()) appendTrailer(r.trailer);
    log->provisions.clear();
    windowedCalls.clear();
    err.text.clear();

    ASSERT_EQ(run(r.args), 0) << err.text;
    // The projector provisioned for an earlier row is still on disk, yet one call is expected each
    // time: start-up calls provision without looking whether the file exists.
    ASSERT_EQ(log->provisions.size(), 1u);
    const auto& p = log->provisions[0];
    EXPECT_EQ(p.dest, userPlayer);
    EXPECT_EQ(p.server, r.want.server);
    EXPECT_EQ(p.allowHTTP, r.want.allowHTTP);
    EXPECT_EQ(p.sha, r.want.sha);
    // The front end gets the settled server and allow_http, never the digest.
    ASSERT_EQ(windowedCalls.size(), 1u);
    EXPECT_EQ(windowedCalls[0].cfg.Server, r.want.server);
    EXPECT_EQ(windowedCalls[0].cfg.AllowHTTP, r.want.allowHTTP);
    EXPECT_EQ(windowedCalls[0].cfg.PlayerSHA256, "");
    EXPECT_EQ(windowedCalls[0].exe, userPlayer);
  }
}

// A launcher.json that does not decode is an error, not a reason to fall back: the valid trailer
// appended here must stay unused. The single line feed shows that the error is reported once.
TEST_F(Startup, BadLauncherJSONEndsStartUp) {
  dir.write("bin/launcher.json", R"({"allow_http":"yes"})");
  appendTrailer(R"({"server":"https://trailer.vn"})");
  EXPECT_EQ(run({}), 1);
  EXPECT_TRUE(err.text.starts_with("Launcher: launcher.json sai định dạng: ")) << err.text;
  EXPECT_EQ(std::count(err.text.begin(), err.text.end(), '\n'), 1);
  EXPECT_TRUE(log->provisions.empty());
  EXPECT_TRUE(windowedCalls.empty());
}

// Follows the projector's path from its source to the front end: beside the launcher, per user or
// from -player, made absolute and normalised, then checked for its extension and for being a
// regular file.
TEST_F(Startup, ChoosesAndChecksTheProjector) {
  const fs::path d = dir.path();
  const std::string other = dir.write("Flash.EXE", "MZ");
  fs::create_directories(d / "dir.v2");
  const std::string noExt = dir.write("dir.v2/FlashPlayer", "MZ");
  fs::create_directories(d / "x.exe");
  // A relative -player is taken from the working folder.
  struct workingFolder {
    // Remembers the working folder and puts it back when the test ends, also when an assertion
    // returns early. That matters because the folder belongs to the whole process and lies inside
    // the temporary directory.
    fs::path old = fs::current_path();
    ~workingFolder() { fs::current_path(old); }
  } restore;
  fs::current_path(d);
  // Normalises to the path in other, so the row with it expects exactly that text back.
  const std::string relative = "dir.v2/../Flash.EXE";
  const std::string needExe = "hãy chỉ định Flash Player projector bằng -player";
  const std::string notFound = "không tìm thấy Flash Player projector tại ";
  // The rows on the per-user path show that provisioning depends on its spelling. Given as
  // userPlayer it is provisioned; with a doubled slash it normalises to the same file but is not,
  // so the file is missing. With a projector beside the launcher, the default is that one, and
  // naming userPlayer counts as a choice of its own.
  struct row {
    const char* name;
    bool localFile;    // FlashPlayer.exe beside the launcher
    bool localFolder;  // a folder of that name beside the launcher
    std::vector<std::string> args;
    bool provisioned;
    std::string exe;  // the projector handed on; empty: start-up fails with err
    std::string err;
  } rows[] = {
      {"beside the launcher, never provisioned", true, false, {}, false,
       kt::pathText(d / "bin" / "FlashPlayer.exe"), ""},
      {"per-user default", false, false, {}, true, userPlayer, ""},
      {"per-user default given explicitly", false, false, {"-player", userPlayer}, true, userPlayer, ""},
      {"per-user path written another way is not the default", false, false,
       {"-player", kt::pathText(d / "local") + "//Korvina/FlashPlayer.exe"}, false, "",
       notFound + userPlayer},
      {"local projector and -player naming the per-user path", true, false, {"-player", userPlayer}, false,
       "", notFound + userPlayer},
      {"explicit other path, capital extension", false, false, {"-player", other}, false, other, ""},
      {"relative path made absolute", false, false, {"-player", relative}, false, other, ""},
      {"no extension under a dotted folder", false, false, {"-player", noExt}, false, "", needExe},
      {"other extension", false, false, {"-player", other + ".bak"}, false, "", needExe},
      {"empty -player", false, false, {"-player="}, false, "", needExe},
      {"folder named x.exe", false, false, {"-player", kt::pathText(d / "x.exe")}, false, "",
       notFound + kt::pathText(d / "x.exe")},
      {"missing file", false, false, {"-player", kt::pathText(d / "missing.exe")}, false, "",
       notFound + kt::pathText(d / "missing.exe")},
      {"a folder named FlashPlayer.exe beside the launcher", false, true, {}, false, "",
       notFound + kt::pathText(d / "bin" / "FlashPlayer.exe")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    // remove_all rather than remove, because one row puts a folder with content-independent checks
    // under this name and another a file.
    fs::remove_all(d / "bin" / "FlashPlayer.exe", ec);
    // Without this, the projector provisioned by an earlier row would still be there, and the rows
    // that expect it to be missing would find it.
    fs::remove_all(d / "local", ec);
    if (r.localFile) dir.write("bin/FlashPlayer.exe", "MZ");
    if (r.localFolder) fs::create_directories(d / "bin" / "FlashPlayer.exe");
    log->provisions.clear();
    windowedCalls.clear();
    err.text.clear();

    const int status = run(r.args);
    EXPECT_EQ(log->provisions.size(), r.provisioned ? 1u : 0u);
    // An empty exe marks a row that fails: status 1, exactly one error line, and no front end
    // opened.
    if (r.exe.empty()) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(err.text, "Launcher: " + r.err + "\n");
      EXPECT_TRUE(windowedCalls.empty());
    } else {
      EXPECT_EQ(status, 0) << err.text;
      ASSERT_EQ(windowedCalls.size(), 1u);
      EXPECT_EQ(windowedCalls[0].exe, r.exe);
    }
  }
}

// The failed provision leaves no file behind, so going on would give the message about a missing
// projector. The exact text shows that start-up stops at the first error.
TEST_F(Startup, ProvisioningErrorComesFirst) {
  provisionErr = kt::error("tải Flash Player không trọn vẹn");
  EXPECT_EQ(run({"-user", "an"}), 1);
  EXPECT_EQ(err.text, "Launcher: tải Flash Player không trọn vẹn\n");
  EXPECT_TRUE(windowedCalls.empty());
}

// Asking for help ends with 0, a bad command line with 2. In both cases the text goes to standard
// error without the "Launcher:" prefix, since run passes such an exit on without reporting an
// error, and nothing has been provisioned yet.
TEST_F(Startup, CommandLine) {
  struct row {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> errHas;
  } rows[] = {
      {{"-h"},
       0,
       {"-server", "địa chỉ máy chủ Korvi-Tal (mặc định \"http://127.0.0.1\")", "-player",
        "đường dẫn đến Flash Player projector (.exe)", "-allow-http",
        "cho phép HTTP qua mạng LAN/VPN tin cậy", "-user", "tài khoản game", "-version",
        "in phiên bản của launcher rồi thoát"}},
      {{"-help"}, 0, {"-allow-http"}},
      {{"-color", "red"}, 2, {"color", "-server"}},
      {{"-allow-http=maybe"}, 2, {"allow-http", "-user"}},
      {{"-server"}, 2, {"server"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args[0]);
    err.text.clear();
    EXPECT_EQ(run(r.args), r.status);
    // Looks for fragments only, so the layout of the usage listing can change without breaking the
    // test.
    for (const auto& s : r.errHas) EXPECT_NE(err.text.find(s), std::string::npos) << s << " in " << err.text;
    EXPECT_EQ(err.text.find("Launcher:"), std::string::npos);
    EXPECT_TRUE(out.text.empty());
  }
  EXPECT_TRUE(log->provisions.empty());
  EXPECT_TRUE(windowedCalls.empty());
}

// The version on standard output, or in the windowed build on standard error (its message box);
// nothing is provisioned or opened, even with other flags.
TEST_F(Startup, VersionFlag) {
  for (const char* m : {"console", "gui"}) {
    SCOPED_TRACE(m);
    mode = m;
    out.text.clear();
    err.text.clear();
    EXPECT_EQ(run({"-user", "an", "-version"}), 0);
    const bool gui = mode == "gui";
    // One output carries exactly the version line and the other stays empty; the two swap roles
    // with the mode.
    EXPECT_EQ(gui ? err.text : out.text, "Korvi-Tal launcher 1.2.3\n");
    EXPECT_EQ(gui ? out.text : err.text, "");
  }
  EXPECT_TRUE(log->provisions.empty());
  EXPECT_TRUE(log->signIns.empty());
  EXPECT_TRUE(windowedCalls.empty());
}

// The mode is compared exactly, so other capitals or a trailing blank select the console. With no
// input the dialogue stops at its first prompt, and that prompt in the error text proves which
// front end ran.
TEST_F(Startup, WindowedOnlyForExactlyGui) {
  for (const char* m : {"GUI", "console", "", "gui "}) {
    SCOPED_TRACE(m);
    mode = m;
    in.data = "";
    EXPECT_EQ(run({}), 1);
    EXPECT_TRUE(windowedCalls.empty());
    EXPECT_TRUE(err.text.starts_with("Tài khoản: ")) << err.text;
    err.text.clear();
  }
  mode = "gui";
  windowedErr = kt::error("không mở được cửa sổ");
  EXPECT_EQ(run({"-user", " an "}), 1);
  ASSERT_EQ(windowedCalls.size(), 1u);
  // The blanks around the name arrive untouched: start-up hands the -user value on as it was
  // given.
  EXPECT_EQ(windowedCalls[0].user, " an ");
  EXPECT_EQ(err.text, "Launcher: không mở được cửa sổ\n");
}

// Errors are matched by identity through wrapping, not by their text: a separate error with the
// same words must not start the fallback.
TEST(PreferFrontEnd, FallsBackOnlyWhenTheFirstIsUnavailable) {
  const kt::error unavailable("không có giao diện");
  const kt::error other("mở máy chủ giao diện nội bộ: hết cổng");
  struct row {
    const char* name;
    kt::result<> first;
    bool fallbackRuns;
    std::string wantErr;  // empty: success
  };
  const row rows[] = {
      {"first ends normally", {}, false, ""},
      {"first unavailable", kt::fail(unavailable), true, "cửa sổ cổ điển lỗi"},
      {"unavailable wrapped", kt::fail(kt::errorf("tải giao diện: %w", unavailable)), true, "cửa sổ cổ điển lỗi"},
      {"same text, other error", kt::fail(kt::error("không có giao diện")), false, "không có giao diện"},
      {"other error", kt::fail(other), false, other.text()},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> calls;
    auto front = preferFrontEnd(
        [&](const launcherConfig& cfg, const std::string& exe, const std::string& user) -> kt::result<> {
          calls.push_back("first " + cfg.Server + " " + exe + " " + user);
          return r.first;
        },
        [&](const launcherConfig& cfg, const std::string& exe, const std::string& user) -> kt::result<> {
          calls.push_back("fallback " + cfg.Server + " " + exe + " " + user);
          // The fallback fails with a text of its own, so the result shows whose outcome was
          // returned.
          return kt::fail(kt::error("cửa sổ cổ điển lỗi"));
        },
        unavailable);
    const launcherConfig cfg{.Server = "https://s"};
    auto got = front(cfg, "C:\\p.exe", "an");
    std::vector<std::string> want{"first https://s C:\\p.exe an"};
    if (r.fallbackRuns) want.push_back("fallback https://s C:\\p.exe an");
    // Compares the order and the arguments too: both front ends must get the same configuration,
    // path and user, and the fallback runs only after the first.
    EXPECT_EQ(calls, want);
    EXPECT_EQ(got ? "" : got.error().text(), r.wantErr);
  }
}

// Drives the console front end with scripted input and compares all of standard error, so missing,
// extra or misplaced prompts show up. A typed account is trimmed, a password is not: "  mk " with
// two carriage returns loses only the last one.
TEST_F(Startup, ConsoleDialogue) {
  struct row {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    // Unset stands for piped input, where no password prompt appears and the mode is left alone. A
    // value stands for a console, which gets the prompt and a line feed after the password, as the
    // player's own is not echoed.
    std::optional<std::uint32_t> consoleMode;
    std::size_t chunk = 1 << 20;
    std::string user, password;  // sent to the sign-in; user empty: no sign-in
    std::string err;             // all of standard error
  } rows[] = {
      {"typed account trimmed, piped password", {}, "  an  \nmk 1\n", {}, 1 << 20, "an", "mk 1",
       "Tài khoản: "},
      {"-user used as it is", {"-user", " an "}, "mk\n", {}, 1 << 20, " an ", "mk", ""},
      {"Windows line endings", {}, "an\r\nmk\r\n", {}, 1 << 20, "an", "mk", "Tài khoản: "},
      {"last line without a line feed", {}, "an\nmk", {}, 1 << 20, "an", "mk", "Tài khoản: "},
      {"password not trimmed, one CR removed", {}, "an\n  mk \r\r\n", {}, 1 << 20, "an", "  mk \r",
       "Tài khoản: "},
      {"Unicode blanks trimmed", {}, "\u3000Lê Văn\u00a0\nmật khẩu\n", {}, 1 << 20, "Lê Văn", "mật khẩu",
       "Tài khoản: "},
      {"one byte per read", {}, "an\nmk\n", {}, 1, "an", "mk", "Tài khoản: "},
      {"password longer than the buffer", {}, "an\n" + std::string(5000, 'p') + "\n", {}, 1000, "an",
       std::string(5000, 'p'), "Tài khoản: "},
      {"console: echo off for the password", {}, "an\nmk\n", 0x1F7, 1 << 20, "an", "mk",
       "Tài khoản: Mật khẩu: \n"},
      {"blank account", {}, "  \t \nmk\n", {}, 1 << 20, "", "",
       "Tài khoản: Launcher: tài khoản không được để trống\n"},
      {"empty -user asks", {"-user="}, "\n", {}, 1 << 20, "", "",
       "Tài khoản: Launcher: tài khoản không được để trống\n"},
      {"end of input at the account prompt", {}, "", {}, 1 << 20, "", "",
       "Tài khoản: Launcher: hết dữ liệu vào\n"},
      {"end of input at the password", {}, "an\n", {}, 1 << 20, "", "",
       "Tài khoản: Launcher: đọc mật khẩu: hết dữ liệu vào\n"},
      {"end of input at the console password", {"-user", "an"}, "", 0x7, 1 << 20, "", "",
       "Mật khẩu: \nLauncher: đọc mật khẩu: hết dữ liệu vào\n"},
      {"empty password", {}, "an\n\r\n", {}, 1 << 20, "", "",
       "Tài khoản: Launcher: mật khẩu không được để trống\n"},
      {"overlong line", {}, std::string(maxLineBytes + 10, 'a'), {}, 1 << 20, "", "",
       "Tài khoản: Launcher: dòng nhập quá dài\n"},
  };
  mode = "console";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    in = fakeInput();
    // Filled in on a new fakeInput, because assigning data alone would keep the old read position
    // and the modes recorded for the row before.
    in.data = r.input;
    in.mode = r.consoleMode;
    in.chunk = r.chunk;
    err.text.clear();
    out.text.clear();
    log->signIns.clear();
    log->starts.clear();

    const int status = run(r.args);
    EXPECT_EQ(err.text, r.err);
    if (r.consoleMode) {
      // Exactly two changes, echo off and back to the old value, also in the row where the input
      // ends before a password was read.
      ASSERT_EQ(in.modesSet.size(), 2u);
      // Only the echo bit may differ: 0x1F7 becomes 0x1F3.
      EXPECT_EQ(in.modesSet[0], *r.consoleMode & ~consoleEchoInput);
      EXPECT_EQ(in.modesSet[1], *r.consoleMode);
      // Ctrl+C while the password is typed puts the mode back too.
      EXPECT_EQ(in.restoreEchoOff, r.consoleMode);
    } else {
      EXPECT_TRUE(in.modesSet.empty());
    }
    // Nothing may be left for an interruption to restore once the dialogue is over.
    EXPECT_FALSE(in.restoreMode);
    // An empty user marks a row that must fail before the sign-in; the checks below the block
    // apply to successful rows only.
    if (r.user.empty()) {
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(log->signIns.empty());
      EXPECT_EQ(out.text, "");
      continue;
    }
    EXPECT_EQ(status, 0);
    ASSERT_EQ(log->signIns.size(), 1u);
    EXPECT_EQ(log->signIns[0].user, r.user);
    EXPECT_EQ(log->signIns[0].password, r.password);
    EXPECT_EQ(out.text, pidLine);
  }
}

// Three failures around the password: the mode cannot be changed, a piped read fails, and a
// console read fails.
TEST_F(Startup, ConsoleModeFailures) {
  mode = "console";
  in.data = "mk\n";
  in.mode = 0x1F7;
  in.setModeErr = kt::error("không đổi được chế độ bảng điều khiển");
  EXPECT_EQ(run({"-user", "an"}), 1);
  // No password prompt appears, so the mode is changed before prompting and a failure ends the
  // dialogue there.
  EXPECT_EQ(err.text, "Launcher: đọc mật khẩu: không đổi được chế độ bảng điều khiển\n");
  // A single entry: a change that failed is not followed by an attempt to put the old mode back.
  EXPECT_EQ(in.modesSet, std::vector<std::uint32_t>{0x1F3});

  in = fakeInput();
  // The password has no line feed, so the dialogue has to read on and meets the error with "mk"
  // already in hand.
  in.data = "an\nmk";
  in.readErr = kt::error("đọc bảng điều khiển thất bại");
  err.text.clear();
  EXPECT_EQ(run({}), 1);  // only the end of input ends a last line; a failed read is an error
  EXPECT_EQ(err.text, "Tài khoản: Launcher: đọc mật khẩu: đọc bảng điều khiển thất bại\n");
  in = fakeInput();
  in.data = "an\n";
  in.mode = 0x1F7;
  in.readErr = kt::error("đọc bảng điều khiển thất bại");
  err.text.clear();
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(err.text, "Tài khoản: Mật khẩu: \nLauncher: đọc mật khẩu: đọc bảng điều khiển thất bại\n");
  // After a failed read the old mode is still put back, 0x1F3 first and then 0x1F7, so the console
  // does not stay without echo.
  EXPECT_EQ(in.modesSet, (std::vector<std::uint32_t>{0x1F3, 0x1F7}));
}

// The plain course without a bridge: values from the flags reach the sign-in, and the movie URL it
// returns becomes the projector's argument.
TEST_F(Startup, LaunchesTheGame) {
  mode = "console";
  in.data = "an\nmk\n";
  ASSERT_EQ(run({"-server", "https://game.vn", "-allow-http"}), 0) << err.text;
  ASSERT_EQ(log->signIns.size(), 1u);
  EXPECT_EQ(log->signIns[0].server, "https://game.vn");
  EXPECT_TRUE(log->signIns[0].allowHTTP);
  ASSERT_EQ(log->starts.size(), 1u);
  EXPECT_EQ(log->starts[0], std::make_pair(userPlayer, std::string(movieURL)));
  // A single entry also shows that the destructor of processHandle does not close again what
  // release has closed.
  EXPECT_EQ(log->releases, std::vector<std::uintptr_t>{fakeHandle});
  EXPECT_TRUE(log->waits.empty());
  EXPECT_EQ(out.text, pidLine);
}

// Each row fails one step later than the one before. Only the start error gets a prefix of its
// own; the texts of the other two are passed on unchanged.
TEST_F(Startup, LaunchFailures) {
  mode = "console";
  struct row {
    const char* name;
    std::optional<kt::error> signIn, start, release;
    std::string err;
    // Tells how far the launch got: 0 when the sign-in stopped it, 1 once the projector was asked
    // to start. A failed release comes after the start but still fails the run.
    std::size_t starts;
  } rows[] = {
      {"sign-in", kt::error("sai tài khoản hoặc mật khẩu"), {}, {}, "sai tài khoản hoặc mật khẩu", 0},
      {"start", {}, kt::error("tệp không chạy được"), {}, "mở Flash Player: tệp không chạy được", 1},
      {"release", {}, {}, kt::error("đóng tiến trình thất bại"), "đóng tiến trình thất bại", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    signInErr = r.signIn;
    startErr = r.start;
    releaseErr = r.release;
    in = fakeInput();
    in.data = "an\nmk\n";
    err.text.clear();
    out.text.clear();
    log->starts.clear();
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(err.text, "Tài khoản: Launcher: " + r.err + "\n");
    EXPECT_EQ(log->starts.size(), r.starts);
    // The line with the process id may appear only after launchGame has succeeded completely.
    EXPECT_EQ(out.text, "");
  }
}

// With a bridge in use, the player is told to keep the window open, and run must not return before
// the projector has ended.
TEST_F(Startup, WithABridgeWaitsForTheProjector) {
  mode = "console";
  in.data = "an\nmk\n";
  bridgeInUse = true;
  ASSERT_EQ(run({}), 0) << err.text;
  EXPECT_EQ(out.text, std::string(pidLine) + "Giữ cửa sổ này mở trong khi chơi.\n");
  // A background task waits on the handle it holds and then releases it; the dialogue returns
  // only after that, without a handle of its own.
  std::lock_guard lock(log->mu);
  // Checked straight after run without waiting on the log, which works only because the dialogue
  // itself waits for the background task.
  EXPECT_EQ(log->waits, std::vector<std::uint32_t>{fakePID});
  EXPECT_EQ(log->waitedOn, std::vector<std::uintptr_t>{fakeHandle});
  EXPECT_EQ(log->releases, std::vector<std::uintptr_t>{fakeHandle});
}

}  // namespace
}  // namespace launcher
