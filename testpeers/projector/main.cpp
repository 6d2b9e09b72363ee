// standin-projector MOVIE-URL
//
// Plays the projector's part in tests and demos: opens an unowned captioned window that shows
// the movie URL, reads the configuration document named by the URL's `config` parameter,
// connects to the game server it names and has one line echoed back.
//
// Environment:
//   KT_PROJECTOR_REPORT  a file that gets one UTF-8 key=value line per event: url, config,
//                        endpoint, decoy, window, exchange ("ok" or "error: ...")
//   KT_PROJECTOR_MODE    comma-separated switches: owned, captionless (show such a window for a
//                        second first), nowindow, exit-early (exit 3 at once),
//                        exit-after-exchange (exit 0, or 1 when the exchange failed), hold=N
//                        (exit after N seconds), wander / hide-self (once the window has a
//                        parent, three times 300 ms apart: move and shrink it / hide it; each time
//                        reported as wander=N / hidden=N), decorated (the window gets a menu bar
//                        and the extended frame styles a real projector's window has),
//                        count-placing (each WM_WINDOWPOSCHANGING of the window, which every
//                        SetWindowPos on it brings, reported as placed=N), hang=MS / hang (the
//                        window thread stops answering for MS milliseconds, or for good, right
//                        after the window exists), hang-embedded=MS / hang-embedded (the same,
//                        300 ms after the window got a parent; reported as hung=1 when it starts),
//                        die-embedding (the process ends, status 4, as soon as its window's style
//                        is changed from outside; reported as died=1), hang-embedding (the window
//                        thread stops answering for good at that moment, inside the call that
//                        changes the style; reported as hung=1)
// Always reported: each WM_SETFOCUS of the main window as focus=N, each key pressed in it as
// key=VK.
// Exit status 2: the command line or the switches are wrong.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testpeers/projector/standin.hpp"

namespace {

constexpr UINT wmUpdate = WM_APP + 1;
constexpr DWORD decoyMs = 1000;
const wchar_t* const windowClass = L"KorviStandinProjector";

enum class decoy { owned, captionless };

struct options {
  std::vector<decoy> decoys;
  bool noWindow = false;
  bool exitEarly = false;
  bool exitAfterExchange = false;
  bool wander = false;
  bool hideSelf = false;
  bool decorated = false;
  bool countPlacing = false;
  bool dieEmbedding = false;
  bool hangEmbedding = false;
  int holdSeconds = -1;   // -1: until the window is closed
  DWORD hangMs = 0;       // at the start; INFINITE: for good
  DWORD hangEmbeddedMs = 0;  // once embedded; INFINITE: for good
};

constexpr UINT_PTR embeddedTimer = 8;
constexpr DWORD hangDelayMs = 300;

constexpr UINT_PTR selfMoveTimer = 7;
constexpr int selfMoves = 3;

std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::wstring envVar(const wchar_t* name) {
  std::wstring v(256, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(name, v.data(), static_cast<DWORD>(v.size()));
    if (n == 0) return {};
    if (n < v.size()) {
      v.resize(n);
      return v;
    }
    v.resize(n);
  }
}

// The number of a switch "prefixN" (at most 9 digits), or none.
std::optional<int> number(std::string_view item, std::string_view prefix) {
  if (!item.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = item.substr(prefix.size());
  if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoi(std::string(digits));
}

// Switches from KT_PROJECTOR_MODE; the unknown one on failure.
std::expected<options, std::string> parseModes(std::string_view text) {
  options o;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    if (item == "owned") {
      o.decoys.push_back(decoy::owned);
    } else if (item == "captionless") {
      o.decoys.push_back(decoy::captionless);
    } else if (item == "nowindow") {
      o.noWindow = true;
    } else if (item == "exit-early") {
      o.exitEarly = true;
    } else if (item == "exit-after-exchange") {
      o.exitAfterExchange = true;
    } else if (item == "wander") {
      o.wander = true;
    } else if (item == "hide-self") {
      o.hideSelf = true;
    } else if (item == "decorated") {
      o.decorated = true;
    } else if (item == "count-placing") {
      o.countPlacing = true;
    } else if (item == "die-embedding") {
      o.dieEmbedding = true;
    } else if (item == "hang-embedding") {
      o.hangEmbedding = true;
    } else if (item == "hang") {
      o.hangMs = INFINITE;
    } else if (item == "hang-embedded") {
      o.hangEmbeddedMs = INFINITE;
    } else if (const auto n = number(item, "hold=")) {
      o.holdSeconds = *n;
    } else if (const auto n = number(item, "hang=")) {
      o.hangMs = static_cast<DWORD>(*n);
    } else if (const auto n = number(item, "hang-embedded=")) {
      o.hangEmbeddedMs = static_cast<DWORD>(*n);
    } else {
      return std::unexpected(std::string(item));
    }
  }
  return o;
}

// The report file; lines go straight to the file, so a reader sees each as soon as it is written.
class report {
 public:
  void open(const std::wstring& path) {
    if (path.empty()) return;
    file_ = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  void line(std::string_view key, std::string_view value) {
    std::string text(key);
    text += '=';
    for (char c : value) text += (c == '\r' || c == '\n') ? ' ' : c;
    text += '\n';
    const std::lock_guard lock(mu_);
    if (file_ == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  // No line is left half written when the process ends.
  void close() {
    mu_.lock();
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }

 private:
  std::mutex mu_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

report theReport;

// What the window shows, written by the exchange thread.
struct view {
  std::mutex mu;
  std::wstring url, config, endpoint, status = L"Đang tải cấu hình trò chơi…";
};
view theView;
std::atomic<HWND> mainWindow{nullptr};
HFONT font = nullptr;
options theOptions;

std::string handleText(HWND h) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(h)));
  return buf;
}

void refresh() {
  if (HWND w = mainWindow.load()) PostMessageW(w, wmUpdate, 0, 0);
}

void setView(std::wstring view::*field, std::wstring value) {
  {
    const std::lock_guard lock(theView.mu);
    theView.*field = std::move(value);
  }
  refresh();
}

// The game's side of a run; true when the line came back.
bool runExchange(const std::string& url) {
  auto failed = [](const std::string& why) {
    theReport.line("exchange", "error: " + why);
    setView(&view::status, L"Không kết nối được trò chơi: " + wide(why));
    return false;
  };
  const std::optional<std::string> config = standin::queryParam(url, "config");
  if (!config || config->empty()) return failed("địa chỉ phim không có tham số config");
  theReport.line("config", *config);
  setView(&view::config, wide(*config));

  const standin::outcome<std::string> body = standin::fetchConfig(*config);
  if (!body) return failed("tải cấu hình: " + body.error());
  const standin::outcome<standin::endpoint> ep = standin::parseGameConfig(*body);
  if (!ep) return failed(ep.error());
  theReport.line("endpoint", ep->text());
  setView(&view::endpoint, wide(ep->text()));
  setView(&view::status, L"Đang kết nối trò chơi…");

  if (const standin::outcome<void> done = standin::exchangeLine(*ep, standin::helloLine()); !done)
    return failed(done.error());
  theReport.line("exchange", "ok");
  setView(&view::status, L"Đã kết nối trò chơi: " + wide(ep->text()));
  return true;
}

void paint(HWND hwnd) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT r;
  GetClientRect(hwnd, &r);
  FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  InflateRect(&r, -16, -16);
  std::wstring text;
  if (hwnd == mainWindow.load()) {
    const std::lock_guard lock(theView.mu);
    text = L"Phim: " + theView.url + L"\n\nCấu hình: " + (theView.config.empty() ? L"—" : theView.config) +
           L"\n\nMáy chủ trò chơi: " + (theView.endpoint.empty() ? L"—" : theView.endpoint) + L"\n\n" +
           theView.status;
  } else {
    text = L"Cửa sổ phụ (chưa phải cửa sổ game)";
  }
  HGDIOBJ old = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(0x20, 0x20, 0x20));
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_LEFT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
  SelectObject(dc, old);
  EndPaint(hwnd, &ps);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT:
      paint(hwnd);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_SIZE:
    case wmUpdate:
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    case WM_WINDOWPOSCHANGING:
      if (theOptions.countPlacing && hwnd == mainWindow.load()) {
        static int placed = 0;
        theReport.line("placed", std::to_string(++placed));
      }
      return DefWindowProcW(hwnd, msg, wp, lp);
    case WM_STYLECHANGING:
      if (theOptions.dieEmbedding && hwnd == mainWindow.load()) {
        theReport.line("died", "1");
        theReport.close();
        ExitProcess(4);
      }
      if (theOptions.hangEmbedding && hwnd == mainWindow.load()) {
        theReport.line("hung", "1");
        Sleep(INFINITE);
      }
      return DefWindowProcW(hwnd, msg, wp, lp);
    case WM_SETFOCUS:
      if (hwnd == mainWindow.load()) {
        static int focused = 0;
        theReport.line("focus", std::to_string(++focused));
      }
      return 0;
    case WM_KEYDOWN:
      if (hwnd == mainWindow.load()) theReport.line("key", std::to_string(wp));
      return 0;
    case WM_TIMER:
      // Stops answering a while after it got a parent.
      if (wp == embeddedTimer) {
        static ULONGLONG since = 0;
        if (GetAncestor(hwnd, GA_PARENT) == GetDesktopWindow()) return 0;
        if (since == 0) since = GetTickCount64();
        if (GetTickCount64() - since < hangDelayMs) return 0;
        KillTimer(hwnd, embeddedTimer);
        theReport.line("hung", "1");
        Sleep(theOptions.hangEmbeddedMs);
        theReport.line("hung", "0");
        return 0;
      }
      // Moves or hides itself against its host's wish, once it has one.
      if (wp == selfMoveTimer && GetParent(hwnd)) {
        static int moves = 0;
        ++moves;
        if (theOptions.wander) {
          RECT r;
          GetWindowRect(hwnd, &r);
          MapWindowPoints(HWND_DESKTOP, GetParent(hwnd), reinterpret_cast<POINT*>(&r), 2);
          SetWindowPos(hwnd, nullptr, r.left + 41, r.top + 27, 300, 200, SWP_NOZORDER | SWP_NOACTIVATE);
          theReport.line("wander", std::to_string(moves));
        }
        if (theOptions.hideSelf) {
          ShowWindow(hwnd, SW_HIDE);
          theReport.line("hidden", std::to_string(moves));
        }
        if (moves >= selfMoves) KillTimer(hwnd, selfMoveTimer);
      }
      return 0;
    case WM_DESTROY:
      if (hwnd == mainWindow.load()) PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// Handles messages until `ms` have passed, the quit message came or `done` fired (when given).
// False after the quit message.
bool pump(DWORD ms, HANDLE done = nullptr) {
  const ULONGLONG end = ms == INFINITE ? 0 : GetTickCount64() + ms;
  for (;;) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) return false;
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    DWORD wait = INFINITE;
    if (ms != INFINITE) {
      const ULONGLONG now = GetTickCount64();
      if (now >= end) return true;
      wait = static_cast<DWORD>(end - now);
    }
    const DWORD r = MsgWaitForMultipleObjectsEx(done ? 1 : 0, done ? &done : nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (done && r == WAIT_OBJECT_0) return true;
  }
}

HWND makeWindow(DWORD style, HWND owner, const wchar_t* title, int x, int y, int w, int h) {
  return CreateWindowExW(0, windowClass, title, style, x, y, w, h, owner, nullptr, GetModuleHandleW(nullptr), nullptr);
}

// Shows one window that the launcher must pass over, for a second.
bool showDecoy(decoy kind) {
  HWND owner = nullptr;
  HWND w = nullptr;
  if (kind == decoy::owned) {
    // The owner itself has no caption, so it is no candidate either.
    owner = makeWindow(WS_POPUP, nullptr, L"", 0, 0, 10, 10);
    w = makeWindow(WS_OVERLAPPEDWINDOW, owner, L"Cửa sổ phụ", CW_USEDEFAULT, CW_USEDEFAULT, 480, 240);
  } else {
    w = makeWindow(WS_POPUP | WS_BORDER, nullptr, L"", 120, 120, 480, 240);
  }
  if (w) {
    ShowWindow(w, SW_SHOWNA);
    theReport.line("decoy", handleText(w));
  }
  const bool go = pump(decoyMs);
  if (w) DestroyWindow(w);
  if (owner) DestroyWindow(owner);
  return go;
}

[[noreturn]] void leave(int code) {
  theReport.close();
  ExitProcess(static_cast<UINT>(code));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 2 || argv[1][0] == L'\0') return 2;
  const std::wstring movie = argv[1];
  LocalFree(argv);

  theReport.open(envVar(L"KT_PROJECTOR_REPORT"));
  const std::string url = utf8(movie);
  theReport.line("pid", std::to_string(GetCurrentProcessId()));
  theReport.line("url", url);
  const auto modes = parseModes(utf8(envVar(L"KT_PROJECTOR_MODE")));
  if (!modes) {
    theReport.line("mode", "error: chế độ không rõ \"" + modes.error() + "\"");
    leave(2);
  }
  theOptions = *modes;
  const options& opt = theOptions;
  if (opt.exitEarly) leave(3);

  theView.url = movie;
  HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> exchanged{false};
  std::thread worker([&] {
    exchanged = runExchange(url);
    SetEvent(finished);
  });
  worker.detach();

  const ULONGLONG start = GetTickCount64();
  auto holdLeft = [&]() -> DWORD {
    if (opt.holdSeconds < 0) return INFINITE;
    const ULONGLONG end = start + static_cast<ULONGLONG>(opt.holdSeconds) * 1000;
    const ULONGLONG now = GetTickCount64();
    return now >= end ? 0 : static_cast<DWORD>(end - now);
  };

  if (!opt.noWindow) {
    font = CreateFontW(-18, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, L"DejaVu Sans");
    WNDCLASSW wc{};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = windowClass;
    RegisterClassW(&wc);
    for (decoy d : opt.decoys)
      if (!showDecoy(d)) leave(0);
    HWND w = CreateWindowExW(opt.decorated ? WS_EX_APPWINDOW | WS_EX_CLIENTEDGE | WS_EX_WINDOWEDGE : 0, windowClass,
                             L"Máy chiếu thử nghiệm", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 900, 560, nullptr,
                             nullptr, instance, nullptr);
    if (w && opt.decorated) {
      HMENU bar = CreateMenu();
      AppendMenuW(bar, MF_STRING, 1, L"Tệp");
      AppendMenuW(bar, MF_STRING, 2, L"Xem");
      SetMenu(w, bar);
      theReport.line("menu", handleText(reinterpret_cast<HWND>(bar)));
    }
    if (!w) {
      theReport.line("window", "error: không tạo được cửa sổ");
      leave(1);
    }
    mainWindow = w;
    if (opt.wander || opt.hideSelf) SetTimer(w, selfMoveTimer, 300, nullptr);
    if (opt.hangEmbeddedMs) SetTimer(w, embeddedTimer, 50, nullptr);
    ShowWindow(w, show);
    UpdateWindow(w);
    theReport.line("window", handleText(w));
    // Not a message handled: whoever sends one waits.
    if (opt.hangMs) Sleep(opt.hangMs);
  }

  // Until the window is closed, the hold time is up, or (when asked) the exchange is over.
  bool waitingForExchange = opt.exitAfterExchange;
  for (;;) {
    const DWORD left = holdLeft();
    if (left == 0) leave(0);
    if (!pump(left, waitingForExchange ? finished : nullptr)) leave(0);
    if (waitingForExchange && WaitForSingleObject(finished, 0) == WAIT_OBJECT_0) leave(exchanged ? 0 : 1);
  }
}
