// classicdriver signin ACCOUNT PASSWORD [SECONDS [SHOTS]]
// Signs in at the classic launcher window that is open on this desktop, as a player would, and
// waits until the play window has shown the projector's window (at most SECONDS, 60 by default).
// Prints the status texts it saw; exit status 0 once the game is embedded, 1 otherwise. With a
// folder SHOTS, asks for the screenshots "signin" (the form filled in) and "play" (the game
// embedded) as driver::screenshot does.
#include <windows.h>

#include <cstdio>
#include <string>

#include "cmd/launcher/classic/classic_flows.hpp"
#include "lib/wide_windows.hpp"
#include "testpeers/classic/driver.hpp"

namespace {

void say(const std::string& line) {
  const std::string l = line + "\n";
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), l.data(), static_cast<DWORD>(l.size()), &n, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using namespace std::chrono_literals;
  using launcher::control;
  if (argc < 4 || std::wstring_view(argv[1]) != L"signin") {
    say("cách dùng: classicdriver signin TÀI_KHOẢN MẬT_KHẨU [GIÂY [THƯ_MỤC_ẢNH]]");
    return 2;
  }
  const std::chrono::seconds limit(argc > 4 ? _wtoi(argv[4]) : 60);
  const std::string shots = argc > 5 ? kt::narrow(argv[5]) : "";
  HWND window = driver::waitWindow(L"KorviTalLauncherWindow", 0, limit);
  if (!window) {
    say("không thấy cửa sổ launcher");
    return 1;
  }
  const auto kids = driver::children(window);
  if (kids.size() != launcher::classicControls.size()) {
    say("cửa sổ launcher không đủ các ô");
    return 1;
  }
  const auto at = [&](control c) { return kids[static_cast<std::size_t>(c)]; };
  say("trạng thái: " + driver::text(at(control::status)));
  driver::type(at(control::accountBox), kt::narrow(argv[2]));
  driver::type(at(control::passwordBox), kt::narrow(argv[3]));
  driver::screenshot(shots, "signin");
  driver::pressEnter(at(control::passwordBox));

  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  std::string last;
  HWND play = nullptr;
  bool embedded = false;
  driver::waitUntil(
      [&] {
        if (const std::string now = driver::text(at(control::status)); now != last) say("trạng thái: " + (last = now));
        if (!play) {
          play = driver::waitWindow(L"KorviTalPlayWindow", pid, 0ms);
          if (play) say("cửa sổ chơi đã mở");
        }
        if (play)
          for (HWND h : driver::children(play)) {
            DWORD owner = 0;
            GetWindowThreadProcessId(h, &owner);
            if (owner != pid) embedded = true;
          }
        return embedded;
      },
      limit);
  if (embedded) driver::screenshot(shots, "play");
  say(embedded ? "Flash Player đã nằm trong cửa sổ chơi" : "Flash Player chưa vào cửa sổ chơi");
  return embedded ? 0 : 1;
}
