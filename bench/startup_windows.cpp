// Start-up to the first window: the time from starting a process to a visible top-level window of
// it, for the windowed launcher (its classic window) next to a minimal Win32 program that opens
// one window, the two taking turns ROUNDS times. Run under Wine by bench/startup_wine.sh.
//
//   startup_windows LAUNCHER ROUNDS     LAUNCHER in a folder with launcher.json and FlashPlayer.exe
//   startup_windows --minimal           the minimal program itself
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using clock = std::chrono::steady_clock;

LRESULT CALLBACK minimalProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

int minimalWindow() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = minimalProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = L"MinimalWindow";
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(0, wc.lpszClassName, L"Minimal", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 400, 300,
                           nullptr, nullptr, wc.hInstance, nullptr);
  ShowWindow(w, SW_SHOW);
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return 0;
}

struct search {
  DWORD pid;
  bool found = false;
};

BOOL CALLBACK visibleOf(HWND w, LPARAM lp) {
  auto* s = reinterpret_cast<search*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  if (pid == s->pid && IsWindowVisible(w) && GetWindow(w, GW_OWNER) == nullptr) {
    s->found = true;
    return FALSE;
  }
  return TRUE;
}

// Seconds from CreateProcess to the process's first visible unowned top-level window; < 0 when
// none came within 30 s.
double timeToWindow(std::wstring commandLine) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const auto start = clock::now();
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  double seconds = -1;
  while (clock::now() - start < std::chrono::seconds(30)) {
    search s{pi.dwProcessId};
    EnumWindows(visibleOf, reinterpret_cast<LPARAM>(&s));
    if (s.found) {
      seconds = std::chrono::duration<double>(clock::now() - start).count();
      break;
    }
    if (WaitForSingleObject(pi.hProcess, 1) == WAIT_OBJECT_0) break;
  }
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::wstring widen(const char* s) {
  const int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_ACP, 0, s, -1, w.data(), n);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--minimal") return minimalWindow();
  if (argc != 3) {
    std::fprintf(stderr, "usage: startup_windows LAUNCHER ROUNDS\n");
    return 2;
  }
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring minimal = L"\"" + std::wstring(self) + L"\" --minimal";
  const std::wstring launcher = L"\"" + widen(argv[1]) + L"\"";
  const int rounds = std::max(1, std::atoi(argv[2]));
  SetEnvironmentVariableW(L"KORVI_LAUNCHER_CLASSIC", L"1");  // the classic window, the web view aside

  std::vector<double> mins, launchers;
  for (int i = 0; i < rounds; ++i) {
    const double m = timeToWindow(minimal), l = timeToWindow(launcher);
    if (m < 0 || l < 0) {
      std::fprintf(stderr, "startup_windows: %s showed no window\n", m < 0 ? "the minimal program" : "the launcher");
      return 1;
    }
    mins.push_back(m);
    launchers.push_back(l);
  }
  const double ratio = median(launchers) / median(mins);
  std::printf("start-up to the first window under Wine (median of %d): launcher %.1f ms, minimal Win32 program %.1f ms\n",
              rounds, median(launchers) * 1e3, median(mins) * 1e3);
  std::printf("\nfigure startup_vs_minimal %.3f target <= 1.50 %s\n", ratio, ratio <= 1.5 ? "met" : "not met");
  return 0;
}
