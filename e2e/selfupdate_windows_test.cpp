// The windowed launcher's self-update from outside, in order: a launcher without a key never asks;
// version 1 sees version 2, downloads it and says so on the server line; a start whose new file
// cannot be moved in goes on with version 1; the next start puts version 2 in place and runs it
// with the same arguments, and the old file goes. Run by e2e/self_update.sh.
#include <windows.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/launcher/classic/classic_flows.hpp"
#include "lib/httpclient.hpp"
#include "lib/osenv.hpp"
#include "lib/wide_windows.hpp"
#include "testpeers/classic/driver.hpp"
#include "testpeers/webview/testapi.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::control;

std::string env(const char* name) { return kt::getenv(name); }

std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The development server's count of requests for path.
std::int64_t requests(const std::string& path) {
  kt::http::client c;
  auto r = c.send(kt::background(), kt::http::request{.method = "GET", .url = env("KT_DEV_ORIGIN") + "/__dev/counters"},
                  1 << 20);
  if (!r || r->status != 200) return -1;
  boost::system::error_code ec;
  const auto v = boost::json::parse(r->body, ec);
  if (ec || !v.is_object()) return -1;
  const auto* n = v.as_object().at("requests").as_object().if_contains(path);
  return n ? n->to_number<std::int64_t>() : 0;
}

HWND at(HWND window, control c) { return driver::children(window)[static_cast<std::size_t>(c)]; }

const fs::path dir = kt::fsPath(env("KT_UPDATE_DIR"));
const std::string notice = "Đã có phiên bản 2.0.0. Khởi động lại để cập nhật.";

struct running {
  driver::process proc;
  HWND window = nullptr;
  void close() {
    if (window && IsWindow(window)) PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(proc.wait(15s).has_value()) << "the launcher did not end";
  }
};

running start(const fs::path& folder, std::vector<std::string> args) {
  auto p = driver::start(kt::pathText(folder / "KorviTal.exe"), args);
  EXPECT_TRUE(p.has_value());
  running r{std::move(*p)};
  r.window = driver::waitWindow(L"KorviTalLauncherWindow", r.proc.pid());
  EXPECT_NE(r.window, nullptr) << "no launcher window";
  return r;
}

TEST(SelfUpdate, NoCheckWithoutAKey) {
  const std::int64_t before = requests("/download/launcher.json");
  ASSERT_GE(before, 0);
  running r = start(kt::fsPath(env("KT_NOKEY_DIR")), {});
  ASSERT_NE(r.window, nullptr);
  Sleep(4000);
  EXPECT_EQ(requests("/download/launcher.json"), before);
  EXPECT_TRUE(driver::text(at(r.window, control::serverLabel)).starts_with("Máy chủ"));
  r.close();
  EXPECT_FALSE(fs::exists(kt::fsPath(env("KT_NOKEY_DIR")) / "KorviTal.exe.new"));
}

TEST(SelfUpdate, Version1SeesVersion2AndSaysSo) {
  running r = start(dir, {"-user", "demo"});
  ASSERT_NE(r.window, nullptr);
  const HWND line = at(r.window, control::serverLabel);
  EXPECT_EQ(driver::waitText(line, notice, 60s), notice);
  EXPECT_TRUE(driver::screenshot(env("KT_SHOTS"), "classic_update_notice"));
  EXPECT_EQ(contentOf(dir / "KorviTal.exe.new"), contentOf(kt::fsPath(env("KT_V2"))));
  EXPECT_EQ(contentOf(dir / "KorviTal.exe"), contentOf(kt::fsPath(env("KT_V1"))));
  r.close();
}

// The new file held open without delete sharing: moving it in fails half way, and the launcher
// put back goes on as version 1 in the same process.
TEST(SelfUpdate, ANewFileThatCannotMoveLeavesVersion1Running) {
  HANDLE lock = CreateFileW((dir / "KorviTal.exe.new").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  running r = start(dir, {"-user", "demo"});
  ASSERT_NE(r.window, nullptr) << "the same process shows its window";
  EXPECT_EQ(contentOf(dir / "KorviTal.exe"), contentOf(kt::fsPath(env("KT_V1"))));
  EXPECT_FALSE(fs::exists(dir / "KorviTal.exe.old"));
  r.close();
  CloseHandle(lock);
  EXPECT_EQ(contentOf(dir / "KorviTal.exe.new"), contentOf(kt::fsPath(env("KT_V2"))));
}

TEST(SelfUpdate, NextStartRunsVersion2WithTheSameArguments) {
  const std::int64_t sigs = requests("/download/launcher.json.sig");
  auto p = driver::start(kt::pathText(dir / "KorviTal.exe"), {"-user", "người chơi"});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->wait(20s), 0u) << "version 1 hands over and ends";
  const DWORD first = p->pid();
  HWND window = nullptr;
  ASSERT_TRUE(driver::waitUntil([&] {
    window = driver::waitWindow(L"KorviTalLauncherWindow", 0, 500ms);
    DWORD pid = 0;
    if (window) GetWindowThreadProcessId(window, &pid);
    return window && pid != first;
  }, 30s)) << "no window of the new process";
  EXPECT_EQ(driver::text(at(window, control::accountBox)), "người chơi");
  EXPECT_EQ(contentOf(dir / "KorviTal.exe"), contentOf(kt::fsPath(env("KT_V2"))));
  EXPECT_FALSE(fs::exists(dir / "KorviTal.exe.new"));
  EXPECT_TRUE(driver::waitUntil([] { return !fs::exists(dir / "KorviTal.exe.old"); }, 20s)) << ".old left";
  // Version 2 checks too, is offered 2.0.0 itself, and leaves the line naming the server.
  EXPECT_TRUE(driver::waitUntil([&] { return requests("/download/launcher.json.sig") > sigs; }, 30s));
  Sleep(2000);
  EXPECT_TRUE(driver::text(at(window, control::serverLabel)).starts_with("Máy chủ"));
  EXPECT_FALSE(fs::exists(dir / "KorviTal.exe.new"));
  EXPECT_TRUE(driver::screenshot(env("KT_SHOTS"), "classic_after_update"));
  PostMessageW(window, WM_CLOSE, 0, 0);
  Sleep(2000);
}

// The lines of the test web view runtime's record that hold needle.
std::vector<std::string> logLines(const fs::path& log, std::string_view needle) {
  std::vector<std::string> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

// A call of the page's script, posted to the runtime's surface as a web message.
bool pageCall(HWND surface, const std::string& name, const std::string& args) {
  const std::wstring msg = kt::wide(R"({"seq":1,"name":")" + name + R"(","args":)" + args + "}");
  COPYDATASTRUCT cd{webviewtest::webMessageCopy, static_cast<DWORD>(msg.size() * sizeof(wchar_t)),
                    const_cast<wchar_t*>(msg.data())};
  DWORD_PTR got = 0;
  return SendMessageTimeoutW(surface, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd), SMTO_ABORTIFHUNG, 10'000, &got) &&
         static_cast<LRESULT>(got) > 0;
}

// The web launcher over the test web view runtime: the page gets the update's event, and its
// "Khởi động lại" (the restart command) hands over to version 2 with the same arguments.
TEST(SelfUpdate, WebRestartButtonRunsVersion2) {
  const fs::path web = kt::fsPath(env("KT_WEB_DIR")), log = web / "runtime.log";
  SetEnvironmentVariableW(L"KT_WEBVIEW_LOG", log.wstring().c_str());
  auto p = driver::start(kt::pathText(web / "KorviTal.exe"), {"-user", "tester2"});
  ASSERT_TRUE(p.has_value());
  const HWND window = driver::waitWindow(L"KorviTalWebLauncherWindow", p->pid(), 30s);
  ASSERT_NE(window, nullptr) << "no web launcher window";
  HWND surface = nullptr;
  ASSERT_TRUE(driver::waitUntil([&] { return (surface = FindWindowExW(window, nullptr, L"KtTestWebViewSurface", nullptr)); }));
  ASSERT_TRUE(driver::waitUntil([&] { return !logLines(log, R"("type":"update")").empty(); }, 60s))
      << "the page never heard of the update";
  const std::string event = logLines(log, R"("type":"update")").front();
  EXPECT_NE(event.find(R"("version":"2.0.0")"), std::string::npos) << event;
  EXPECT_EQ(contentOf(web / "KorviTal.exe.new"), contentOf(kt::fsPath(env("KT_V2"))));
  // A page loaded later finds the notice in what kt_init gives.
  ASSERT_TRUE(pageCall(surface, "kt_init", "[]"));
  EXPECT_TRUE(driver::waitUntil([&] { return !logLines(log, R"("update":{"text":"Đã có phiên bản 2.0.0.)").empty(); }));
  EXPECT_EQ(logLines(log, R"("user":"tester2")").size(), 1u);

  ASSERT_TRUE(pageCall(surface, "kt_call", R"([950,"restart",""])"));
  EXPECT_EQ(p->wait(20s), 0u) << "version 1 closes its window and ends";
  HWND next = nullptr;
  ASSERT_TRUE(driver::waitUntil([&] {
    next = driver::waitWindow(L"KorviTalWebLauncherWindow", 0, 500ms);
    DWORD pid = 0;
    if (next) GetWindowThreadProcessId(next, &pid);
    return next && pid != p->pid();
  }, 30s)) << "no window of the new process";
  EXPECT_EQ(contentOf(web / "KorviTal.exe"), contentOf(kt::fsPath(env("KT_V2"))));
  EXPECT_FALSE(fs::exists(web / "KorviTal.exe.new"));
  EXPECT_TRUE(driver::waitUntil([&] { return !fs::exists(web / "KorviTal.exe.old"); }, 20s)) << ".old left";
  // The new process was given the -user argument too.
  HWND nextSurface = nullptr;
  ASSERT_TRUE(driver::waitUntil([&] { return (nextSurface = FindWindowExW(next, nullptr, L"KtTestWebViewSurface", nullptr)); }));
  ASSERT_TRUE(driver::waitUntil([&] { return logLines(log, "navigate http").size() == 2; }));
  ASSERT_TRUE(pageCall(nextSurface, "kt_init", "[]"));
  EXPECT_TRUE(driver::waitUntil([&] { return logLines(log, R"("user":"tester2")").size() == 2; }));
  EXPECT_EQ(logLines(log, R"("update":{)").size(), 1u) << "version 2 has nothing newer to offer";
  PostMessageW(next, WM_CLOSE, 0, 0);
  Sleep(2000);
  SetEnvironmentVariableW(L"KT_WEBVIEW_LOG", nullptr);
}

}  // namespace
