// webdriver signin ACCOUNT PASSWORD LOG [SECONDS]
// Signs in at the web launcher window that is open on this desktop over the test web view runtime
// and starts the game, as the page would: its calls go to the runtime's surface window as web
// messages (WM_COPYDATA), and their answers are read from the runtime's record LOG (the file
// KT_WEBVIEW_LOG names for the launcher). Waits (at most SECONDS, 60 by default) until the
// projector's window is embedded. Exit status 0 once it is, 1 otherwise.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/wide_windows.hpp"
#include "testpeers/classic/driver.hpp"
#include "testpeers/webview/testapi.hpp"

namespace {

void say(const std::string& line) {
  const std::string l = line + "\n";
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), l.data(), static_cast<DWORD>(l.size()), &n, nullptr);
}

// A JSON string literal of s (the account and password as typed).
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

class page {
 public:
  page(HWND surface, std::wstring log) : surface_(surface), log_(std::move(log)) {}

  // Posts a call of the bindings as the page's script does; false when no view took it.
  bool send(const std::string& name, const std::string& argsJSON) {
    const std::wstring msg =
        kt::wide("{\"seq\":" + std::to_string(++seq_) + ",\"name\":\"" + name + "\",\"args\":" + argsJSON + "}");
    COPYDATASTRUCT cd{webviewtest::webMessageCopy, static_cast<DWORD>(msg.size() * sizeof(wchar_t)),
                      const_cast<wchar_t*>(msg.data())};
    DWORD_PTR got = 0;
    return SendMessageTimeoutW(surface_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd), SMTO_ABORTIFHUNG, 10'000,
                               &got) != 0 &&
           static_cast<LRESULT>(got) > 0;
  }

  // The first recorded line holding every one of needles, waiting up to limit; empty when none.
  std::string waitLine(std::initializer_list<std::string_view> needles, std::chrono::milliseconds limit) const {
    std::string found;
    driver::waitUntil(
        [&] {
          std::ifstream in{std::filesystem::path(log_)};
          for (std::string line; std::getline(in, line);) {
            bool all = true;
            for (std::string_view n : needles) all = all && line.find(n) != std::string::npos;
            if (all) {
              found = line;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

 private:
  HWND surface_;
  std::wstring log_;
  int seq_ = 0;
};

// A child of window that another process owns: the embedded projector.
bool embedded(HWND window, DWORD pid) {
  struct q {
    DWORD pid;
    bool found = false;
  } query{pid};
  EnumChildWindows(
      window,
      [](HWND w, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<q*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        s->found = s->found || owner != s->pid;
        return !s->found;
      },
      reinterpret_cast<LPARAM>(&query));
  return query.found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using namespace std::chrono_literals;
  if (argc < 5 || std::wstring_view(argv[1]) != L"signin") {
    say("cách dùng: webdriver signin TÀI_KHOẢN MẬT_KHẨU NHẬT_KÝ [GIÂY]");
    return 2;
  }
  const std::chrono::seconds limit(argc > 5 ? _wtoi(argv[5]) : 60);
  const HWND window = driver::waitWindow(L"KorviTalWebLauncherWindow", 0, limit);
  if (!window) {
    say("không thấy cửa sổ launcher web");
    return 1;
  }
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  HWND surface = nullptr;
  driver::waitUntil([&] { return (surface = FindWindowExW(window, nullptr, L"KtTestWebViewSurface", nullptr)); },
                    limit);
  page p(surface, argv[4]);
  if (!surface || p.waitLine({"navigate http"}, limit).empty()) {
    say("trang chưa mở trong cửa sổ launcher web");
    return 1;
  }
  const std::string credentials =
      "{\"User\":" + quoted(kt::narrow(argv[2])) + ",\"Password\":" + quoted(kt::narrow(argv[3])) + "}";
  if (!p.send("kt_call", "[900,\"login\"," + quoted(credentials) + "]")) {
    say("trang không nhận lệnh");
    return 1;
  }
  const std::string signedIn = p.waitLine({"window.onGo(", "\"id\":900,"}, limit);
  say("đăng nhập: " + signedIn);
  if (signedIn.empty() || signedIn.find("\"error\"") != std::string::npos) return 1;

  if (!p.send("kt_mode", "[\"main\"]") || !p.send("kt_call", "[901,\"play\",\"\"]")) {
    say("trang không nhận lệnh");
    return 1;
  }
  const std::string played = p.waitLine({"window.onGo(", "\"id\":901,"}, limit);
  say("vào game: " + played);
  if (played.empty() || played.find("\"error\"") != std::string::npos) return 1;
  const bool in = driver::waitUntil([&] { return embedded(window, pid); }, limit);
  say(in ? "game đã nằm trong cửa sổ launcher web" : "game chưa vào cửa sổ launcher web");
  return in ? 0 : 1;
}
