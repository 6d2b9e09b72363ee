// installer_probe: what e2e/installer.sh asks of the Windows side, one command per run.
//   version EXE             the version resource: each string on a line NAME=VALUE, then fixed=A.B.C.D
//   shortcut LNK            target=, arguments=, icon= of a shell link
//   server [SECONDS]        waits for the classic launcher window, prints its server line
//   close                   closes the classic launcher window and waits until its process has ended
//   box TITLE [SECONDS [SHOTS NAME]]
//                           waits for a message box titled TITLE, prints its text (screenshot NAME),
//                           presses OK
//   install EXE SHOTS       runs the installer EXE through its pages (screenshots "welcome" and
//                           "finish"), leaving "Chạy Korvi-Tal" ticked; prints its exit status
//   install-busy EXE SHOTS  the same while the launcher runs: prints the installer's question
//                           (screenshot "busy"), closes the launcher, retries, leaves it closed
//   uninstall EXE SHOTS [purge]
//                           runs the uninstaller through its page (screenshot "uninstall"),
//                           ticking "Xóa cả dữ liệu của launcher" with purge
// Exit status 0 when the command did what it says, 1 otherwise (with a line saying why).
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/launcher/classic/classic_flows.hpp"
#include "lib/wide_windows.hpp"
#include "testpeers/classic/driver.hpp"

namespace {

using namespace std::chrono_literals;

void say(const std::string& line) {
  const std::string l = line + "\n";
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), l.data(), static_cast<DWORD>(l.size()), &n, nullptr);
}

int fail(const std::string& why) {
  say("installer_probe: " + why);
  return 1;
}

std::chrono::seconds seconds(int argc, wchar_t** argv, int at, int byDefault) {
  return std::chrono::seconds(argc > at ? _wtoi(argv[at]) : byDefault);
}

int version(const std::wstring& exe) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  if (size == 0) return fail("no version resource");
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(exe.c_str(), 0, size, data.data())) return fail("version resource unreadable");
  struct translation {
    WORD language, codePage;
  };
  translation* tr = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr), &len) ||
      len < sizeof *tr)
    return fail("no translation");
  wchar_t block[64];
  swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", tr->language, tr->codePage);
  char trText[32];
  std::snprintf(trText, sizeof trText, "translation=%04x,%u", tr->language, tr->codePage);
  say(trText);
  for (const wchar_t* name : {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName",
                              L"LegalCopyright", L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
    wchar_t* value = nullptr;
    const std::wstring key = std::wstring(block) + name;
    if (VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void**>(&value), &len) && value)
      say(kt::narrow(name) + "=" + kt::narrow(value));
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) || !fixed)
    return fail("no fixed file information");
  say(kt::format("fixed=%d.%d.%d.%d", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                 HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)));
  return 0;
}

int shortcut(const std::wstring& lnk) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return fail("COM");
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link))))
    return fail("no shell link object");
  IPersistFile* file = nullptr;
  int rc = 0;
  if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) ||
      FAILED(file->Load(lnk.c_str(), STGM_READ))) {
    rc = fail("cannot read the link");
  } else {
    wchar_t buf[MAX_PATH * 2] = {};
    int icon = 0;
    if (SUCCEEDED(link->GetPath(buf, MAX_PATH * 2, nullptr, SLGP_RAWPATH))) say("target=" + kt::narrow(buf));
    buf[0] = 0;
    if (SUCCEEDED(link->GetArguments(buf, MAX_PATH * 2))) say("arguments=" + kt::narrow(buf));
    buf[0] = 0;
    if (SUCCEEDED(link->GetIconLocation(buf, MAX_PATH * 2, &icon)))
      say("icon=" + kt::narrow(buf) + kt::format(",%d", icon));
  }
  if (file) file->Release();
  link->Release();
  return rc;
}

// NSIS's Vietnamese texts come with separate combining marks: texts are compared composed (NFC).
std::string composed(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = NormalizeString(NormalizationC, w.data(), static_cast<int>(w.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  const int m = NormalizeString(NormalizationC, w.data(), static_cast<int>(w.size()), out.data(), n);
  if (m <= 0) return kt::narrow(w);
  out.resize(static_cast<std::size_t>(m));
  return kt::narrow(out);
}
std::string composedText(HWND h) { return composed(kt::wide(driver::text(h))); }

HWND launcherWindow(std::chrono::milliseconds limit) { return driver::waitWindow(L"KorviTalLauncherWindow", 0, limit); }

int server(std::chrono::seconds limit) {
  HWND window = launcherWindow(limit);
  if (!window) return fail("no launcher window");
  const auto kids = driver::children(window);
  const auto at = static_cast<std::size_t>(launcher::control::serverLabel);
  if (kids.size() <= at) return fail("the launcher window lacks its controls");
  say(driver::text(kids[at]));
  return 0;
}

int close() {
  HWND window = launcherWindow(5s);
  if (!window) return fail("no launcher window");
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  HANDLE proc = OpenProcess(SYNCHRONIZE, FALSE, pid);
  PostMessageW(window, WM_CLOSE, 0, 0);
  const bool ended = proc && WaitForSingleObject(proc, 20000) == WAIT_OBJECT_0;
  if (proc) CloseHandle(proc);
  return ended ? 0 : fail("the launcher did not end");
}

// A visible top-level dialog with that title, of any process.
HWND titled(std::wstring_view title, std::chrono::milliseconds limit) {
  struct search {
    std::string want;
    HWND found = nullptr;
  } s{composed(title)};
  driver::waitUntil(
      [&] {
        EnumWindows(
            [](HWND h, LPARAM lp) {
              auto& s = *reinterpret_cast<search*>(lp);
              if (!IsWindowVisible(h) || driver::className(h) != "#32770" || composedText(h) != s.want) return TRUE;
              s.found = h;
              return FALSE;
            },
            reinterpret_cast<LPARAM>(&s));
        return s.found != nullptr;
      },
      limit);
  return s.found;
}

int box(const std::wstring& title, std::chrono::seconds limit, const std::string& shots, const std::string& shot) {
  HWND h = titled(title, limit);
  if (!h) return fail("no message box " + kt::narrow(title));
  wchar_t buf[4096] = {};
  GetDlgItemTextW(h, 0xFFFF, buf, 4096);  // the message box's text
  say(kt::narrow(buf));
  driver::screenshot(shots, shot);
  SendMessageW(h, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  return 0;
}

// Every window below h, at any depth.
std::vector<HWND> descendants(HWND h) {
  std::vector<HWND> out;
  EnumChildWindows(
      h,
      [](HWND c, LPARAM lp) {
        reinterpret_cast<std::vector<HWND>*>(lp)->push_back(c);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// The visible window below wizard that shows exactly text, waiting for it.
HWND shown(HWND wizard, std::string_view text, std::chrono::milliseconds limit = 30s) {
  const std::string want = composed(kt::wide(text));
  HWND found = nullptr;
  driver::waitUntil(
      [&] {
        for (HWND c : descendants(wizard))
          if (IsWindowVisible(c) && composedText(c) == want) return (found = c) != nullptr;
        return false;
      },
      limit);
  return found;
}

// Presses the wizard's main button (Next, Install, Finish, Uninstall, Close) once it shows want.
bool next(HWND wizard, std::string_view label) {
  const std::string want = composed(kt::wide(label));
  HWND button = GetDlgItem(wizard, IDOK);
  if (!button || !driver::waitUntil([&] { return composedText(button) == want && IsWindowEnabled(button); }, 60s)) {
    say("installer_probe: the button shows \"" + composedText(button) + "\", not \"" + std::string(want) + "\"");
    return false;
  }
  SendMessageW(wizard, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(button));
  return true;
}

// A visible message box that window owns.
HWND ownedBox(HWND window, std::chrono::milliseconds limit) {
  struct search {
    HWND owner;
    HWND found = nullptr;
  } s{window};
  driver::waitUntil(
      [&] {
        EnumWindows(
            [](HWND h, LPARAM lp) {
              auto& s = *reinterpret_cast<search*>(lp);
              if (!IsWindowVisible(h) || GetWindow(h, GW_OWNER) != s.owner || driver::className(h) != "#32770") return TRUE;
              s.found = h;
              return FALSE;
            },
            reinterpret_cast<LPARAM>(&s));
        return s.found != nullptr;
      },
      limit);
  return s.found;
}

// busy: the launcher runs; the installer must ask for it to be closed (screenshot "busy"), and
// once it is (closed here) and Retry pressed, go on, here without starting it again.
int install(const std::string& exe, const std::string& shots, bool busy) {
  auto proc = driver::start(exe, {});
  if (!proc) return fail("cannot start " + exe);
  HWND wizard = titled(L"Cài đặt Korvi-Tal", 60s);
  if (!wizard) return fail("no installer window");
  if (!shown(wizard, "Chào mừng đến với Trợ lí Cài đặt Korvi-Tal")) return fail("no welcome page");
  if (!busy) driver::screenshot(shots, "welcome");
  if (!next(wizard, "&Tiến >")) return 1;                          // welcome
  if (!shown(wizard, "Thư mục đích")) return fail("no folder page");
  if (!next(wizard, "&Tiến >")) return 1;                          // folder
  if (!shown(wizard, "Chọn thành phần để cài đặt:")) return fail("no components page");
  if (!next(wizard, "&Cài đặt")) return 1;                         // components
  if (busy) {
    HWND box = ownedBox(wizard, 30s);
    if (!box) return fail("no question while the launcher runs");
    wchar_t buf[4096] = {};
    GetDlgItemTextW(box, 0xFFFF, buf, 4096);
    say("box=" + composed(buf));
    driver::screenshot(shots, "busy");
    if (close() != 0) return 1;
    SendMessageW(box, WM_COMMAND, MAKEWPARAM(IDRETRY, BN_CLICKED), 0);
  }
  HWND run = shown(wizard, "Chạy Korvi-Tal", 120s);
  if (!run) return fail("no finish page with \"Chạy Korvi-Tal\"");
  if (SendMessageW(run, BM_GETCHECK, 0, 0) != BST_CHECKED) return fail("\"Chạy Korvi-Tal\" is not ticked");
  if (busy) {
    SendMessageW(run, BM_SETCHECK, BST_UNCHECKED, 0);
  } else {
    driver::screenshot(shots, "finish");
  }
  SendMessageW(wizard, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(wizard, IDOK)));
  const auto status = proc->wait(60s);
  if (!status) return fail("the installer did not end");
  say(kt::format("exit=%d", static_cast<int>(*status)));
  return 0;
}

int uninstall(const std::string& exe, const std::string& shots, bool purge) {
  // The uninstaller runs on from a copy of itself in the temporary folder: its window is found
  // by title, and its end by the window's.
  auto proc = driver::start(exe, {});
  if (!proc) return fail("cannot start " + exe);
  HWND wizard = titled(L"Gỡ bỏ Korvi-Tal", 60s);
  if (!wizard) return fail("no uninstaller window");
  HWND data = shown(wizard, "Xóa cả dữ liệu của launcher");
  if (!data) return fail("no \"Xóa cả dữ liệu của launcher\"");
  if (SendMessageW(data, BM_GETCHECK, 0, 0) != BST_UNCHECKED) return fail("the data option is ticked by default");
  if (purge) SendMessageW(data, BM_SETCHECK, BST_CHECKED, 0);
  driver::screenshot(shots, "uninstall");
  if (!next(wizard, "&Gỡ bỏ")) return 1;
  if (!next(wizard, "Đón&g")) return 1;
  if (!driver::waitUntil([&] { return !IsWindow(wizard); }, 30s)) return fail("the uninstaller did not end");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring_view cmd = argc > 1 ? argv[1] : L"";
  if (cmd == L"version" && argc == 3) return version(argv[2]);
  if (cmd == L"shortcut" && argc == 3) return shortcut(argv[2]);
  if (cmd == L"server") return server(seconds(argc, argv, 2, 60));
  if (cmd == L"close") return close();
  if (cmd == L"box" && argc >= 3)
    return box(argv[2], seconds(argc, argv, 3, 30), argc > 5 ? kt::narrow(argv[4]) : "", argc > 5 ? kt::narrow(argv[5]) : "");
  if ((cmd == L"install" || cmd == L"install-busy") && argc == 4)
    return install(kt::narrow(argv[2]), kt::narrow(argv[3]), cmd == L"install-busy");
  if (cmd == L"uninstall" && (argc == 4 || argc == 5))
    return uninstall(kt::narrow(argv[2]), kt::narrow(argv[3]), argc == 5 && std::wstring_view(argv[4]) == L"purge");
  say("usage: installer_probe version|shortcut|server|close|box|install|uninstall ...");
  return 2;
}
