#include "cmd/launcher/web/weblauncher_windows.hpp"

#include <objbase.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "cmd/launcher/engine/update.hpp"
#include "cmd/launcher/web/backend.hpp"
#include "cmd/launcher/web/bindings.hpp"
#include "cmd/launcher/game/skin_windows.hpp"
#include "cmd/launcher/web/webassets.hpp"
#include "cmd/launcher/web/webshell.hpp"
#include "lib/osenv.hpp"
#include "lib/scope.hpp"
#include "lib/system_windows.hpp"
#include "lib/wide_windows.hpp"
#include "lib/winargs.hpp"

namespace launcher {
namespace {

// The page's notice of a downloaded update.
boost::json::object updateEvent(const std::string& version) {
  return {{"type", "update"}, {"version", version}, {"text", updateNoticeText(version)}};
}

// DPI_AWARENESS_CONTEXT_UNAWARE
const auto dpiUnaware = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-1));

void setThreadDpi(HANDLE context) {
  using fn = HANDLE(WINAPI*)(HANDLE);
  static const fn set = kt::systemProcedure<fn>(L"user32.dll", "SetThreadDpiAwarenessContext");
  if (set) set(context);
}

UINT windowDpi(HWND w) {
  using fn = UINT(WINAPI*)(HWND);
  static const fn get = kt::systemProcedure<fn>(L"user32.dll", "GetDpiForWindow");
  const UINT dpi = get ? get(w) : 0;
  return dpi ? dpi : 96;
}

// The thread's single-threaded COM apartment, left again on the way out.
struct comApartment {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ~comApartment() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

// The way onto the UI thread for other threads; closed before the view goes, after which queued
// work is dropped.
class uiPort {
 public:
  explicit uiPort(webView* v) : view_(v) {}
  void post(std::function<void()> f) {
    std::lock_guard lock(mu_);
    if (view_) view_->dispatch(std::move(f));
  }
  void close() {
    std::lock_guard lock(mu_);
    view_ = nullptr;
  }

 private:
  std::mutex mu_;
  webView* view_;
};

// The WebView2 user-data folder: Korvi-Tal-Launcher\WebView2 in the user's cache folder, else a
// folder named after the executable in %AppData%.
std::wstring dataPath() {
  if (auto cache = kt::userCacheDir(); cache && !cache->empty())
    return kt::wide(kt::joinPath(kt::joinPath(*cache, "Korvi-Tal-Launcher"), "WebView2"));
  const std::string appData = kt::getenv("AppData");
  auto exe = kt::executablePath();
  if (appData.empty() || !exe) return {};
  const std::size_t slash = exe->find_last_of("\\/");
  return kt::wide(kt::joinPath(appData, slash == std::string::npos ? *exe : exe->substr(slash + 1)));
}

// Icon resource 1 at both sizes; the handles are destroyed with the window's end.
struct windowIcons {
  std::vector<HICON> loaded;
  void set(HWND w) {
    const HINSTANCE self = GetModuleHandleW(nullptr);
    if (!self) return;
    const struct {
      WPARAM kind;
      int cx, cy;
    } sizes[] = {{ICON_BIG, SM_CXICON, SM_CYICON}, {ICON_SMALL, SM_CXSMICON, SM_CYSMICON}};
    for (const auto& s : sizes) {
      auto* icon = static_cast<HICON>(LoadImageW(self, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(s.cx),
                                                 GetSystemMetrics(s.cy), 0));
      if (!icon) continue;
      loaded.push_back(icon);
      SendMessageW(w, WM_SETICON, s.kind, reinterpret_cast<LPARAM>(icon));
    }
  }
  ~windowIcons() {
    for (HICON i : loaded) DestroyIcon(i);
  }
};

constexpr LONG webWindowStyle = static_cast<LONG>(0x900A0000);  // WS_POPUP | WS_VISIBLE | WS_SYSMENU | WS_MINIMIZEBOX
constexpr UINT placeFlags = 0x24;                                // SWP_NOZORDER | SWP_FRAMECHANGED
constexpr UINT resizeFlags = 0x16;                               // SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE

kt::result<> startDetachedProcess(const std::wstring& program, const std::wstring& commandLine) {
  std::wstring cmd = commandLine;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return kt::fail(kt::errorf("không mở được trình duyệt: %s", kt::systemErrorText(GetLastError())));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

// An argument as the system's parser reads it back, quoted only when it must be.
std::string commandArg(std::string_view a) {
  if (!a.empty() && a.find_first_of(" \t\"") == std::string_view::npos) return std::string(a);
  return kt::quoteWindowsArg(a);
}

}  // namespace

kt::result<> openExternalURL(std::string_view raw, const detachedStart& start) {
  auto url = externalURL(raw);
  if (!url) return kt::fail(url.error());
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring program = (n > 0 && n < MAX_PATH ? std::wstring(system, n) : std::wstring(L"C:\\Windows\\System32")) +
                               L"\\rundll32.exe";
  return start(program, kt::wide("rundll32 url.dll,FileProtocolHandler " + commandArg(*url)));
}

kt::result<> openExternalURL(std::string_view raw) { return openExternalURL(raw, startDetachedProcess); }

kt::result<> runWebLauncher(const launcherConfig& cfg, const std::string& exe, const std::string& user) {
  return runWebLauncherWith(webLauncherHost{}, cfg, exe, user);
}

kt::result<> runWebLauncherWith(const webLauncherHost& host, const launcherConfig& cfg, const std::string& exe,
                            const std::string& user) {
  // 1-2: the classic window when asked for, or when there is no runtime.
  if (!kt::getenv("KORVI_LAUNCHER_CLASSIC").empty()) return kt::fail(errWebViewUnavailable);
  // This thread is the UI thread from here to the end, a single-threaded apartment.
  comApartment com;
  auto runtime = webViewRuntime::open(host.places);
  if (!runtime) return kt::fail(errWebViewUnavailable);

  // 4: the page server, stopped on every way out.
  auto server = serveWebAssets();
  if (!server) return kt::fail(kt::errorf("mở máy chủ giao diện nội bộ: %w", server.error()));
  auto stopServer = kt::onScopeExit([stop = server->stop] { stop(); });
  const std::string pageURL = server->pageURL;

  // 5-7: the window and its view, destroyed on every way out (after the backend is closed).
  const std::wstring data = dataPath();
  setThreadDpi(dpiUnaware);
  webViewOptions options;
  options.dataPath = data;
  options.title = L"Korvina";
  options.width = webWidth;
  options.height = webHeight;
  auto made = webView::create(*runtime, options);
  if (!made) return kt::fail(errWebViewUnavailable);
  std::unique_ptr<webView> view = std::move(*made);
  windowIcons icons;
  auto port = std::make_shared<uiPort>(view.get());
  auto destroyView = kt::onScopeExit([&] {
    port->close();
    view.reset();
  });
  const HWND hwnd = view->window();

  // 8-11: icons, the borderless style, the login size centred in the work area.
  icons.set(hwnd);
  SetWindowLongW(hwnd, GWL_STYLE, webWindowStyle);
  const auto dpi = static_cast<std::int32_t>(windowDpi(hwnd));
  const auto setMode = [hwnd, dpi](std::int32_t width, std::int32_t height) {
    const std::int32_t w = scaled(width, dpi), h = scaled(height, dpi);
    const kt::windowRect r = centeredWindow(w, h);
    SetWindowPos(hwnd, nullptr, r.left, r.top, w, h, placeFlags);
  };
  setMode(webWidth, webHeight);

  // 12-13: the backend and the hooks that reach this window.
  // Commands run on threads of their own; closing the backend ends them, and their end is awaited.
  std::unique_ptr<launcherBackend> backend = newLauncherBackend(cfg, user);
  backgroundCalls calls(*backend);
  auto closeBackend = kt::onScopeExit([&] { backend->Close(); });
  backend->dispatch = [port](std::function<void()> f) { port->post(std::move(f)); };
  webView* const page = view.get();
  backend->emit = [page](const boost::json::object& event) { page->eval(eventScript(event)); };
  const detachedStart browser = host.startBrowser ? host.startBrowser : detachedStart(startDetachedProcess);
  backend->openURL = [browser](const std::string& url) { return openExternalURL(url, browser); };

  // 14: the game, stopped (its projector killed, its watcher done) before anything else goes.
  launcherBackend* const b = backend.get();
  std::unique_ptr<embeddedGame> game = newEmbeddedGame(
      hwnd,
      [port, b](std::optional<kt::error> err) { port->post([b, err = std::move(err)] { b->Left(err); }); },
      host.timings);
  embeddedGame* const g = game.get();
  auto stopGame = kt::onScopeExit([&] {
    game->Stop();
    game.reset();
  });
  backend->stopGame = [g] { g->Stop(); };
  backend->openGame = [g, exe](const std::string& movieURL) { return g->Open(exe, movieURL, gameArea(false), true); };

  // 15: the bindings.
  bindingHandlers handlers;
  handlers.init = [b] {
    boost::json::object info = b->Info();
    if (const std::string v = readyUpdate(); !v.empty()) info["update"] = updateEvent(v);
    return boost::json::value(std::move(info));
  };
  handlers.call = [&calls](std::int64_t id, std::string method, std::string args) {
    calls.start(id, std::move(method), std::move(args));
  };
  handlers.mode = [setMode](const std::string& mode) -> kt::result<> {
    if (mode == "main")
      setMode(mainWidth, mainHeight);
    else
      setMode(webWidth, webHeight);
    return {};
  };
  handlers.menu = [hwnd, dpi, g](bool slim) -> kt::result<> {
    RECT r{};
    GetWindowRect(hwnd, &r);
    SetWindowPos(hwnd, nullptr, 0, 0, scaled(slim ? slimWidth : mainWidth, dpi), r.bottom - r.top, resizeFlags);
    g->SetRect(gameArea(slim));
    return {};
  };
  handlers.gameShow = [g](bool show) -> kt::result<> {
    g->SetVisible(show);
    return {};
  };
  handlers.minimize = [hwnd]() -> kt::result<> {
    ShowWindow(hwnd, SW_MINIMIZE);
    return {};
  };
  handlers.close = [hwnd]() -> kt::result<> {
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    return {};
  };
  handlers.drag = [hwnd]() -> kt::result<> {
    ReleaseCapture();
    SendMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
    return {};
  };
  const bindingDispatcher dispatcher(kt::parseURL(pageURL) ? kt::parseURL(pageURL)->origin() : pageURL,
                                     std::move(handlers));
  // Only the page server's documents reach the bindings, and the view never leaves the page
  // server: other addresses are refused, new windows go to the system's browser.
  view->onMessage = [&dispatcher, page](const std::string& source, const std::string& text) {
    const std::string answer = dispatcher.handle(text, source);
    if (!answer.empty()) page->eval(answer);
  };
  view->allowNavigation = [&dispatcher](const std::string& uri) { return dispatcher.fromPage(uri); };
  view->onNewWindow = [browser](const std::string& uri) {
    if (externalURL(uri)) (void)openExternalURL(uri, browser);
  };
  if (auto r = view->addScriptBeforeDocuments(bindingScript()); !r) return kt::fail(r.error());

  // 16: the page, then the message loop until the window is destroyed.
  view->setTitle("Korvina");
  if (auto r = view->navigate(pageURL); !r) return kt::fail(r.error());
  if (host.started) host.started(hwnd, pageURL);
  // A downloaded update: the page's notice, and "restart" applies it and closes the window.
  backend->restartForUpdate = [hwnd]() -> kt::result<> {
    if (auto r = applyReadyUpdate(); !r) return r;
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    return {};
  };
  const updateWatch update = watchUpdate([port, page](const std::string& v) {
    port->post([page, ev = updateEvent(v)] { page->eval(eventScript(ev)); });
  });
  view->run();
  // 17: the game, the backend (its commands end), the view, the page server, in that order.
  return {};
}

}  // namespace launcher
