#include "cmd/launcher/web/weblauncher_windows.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "cmd/launcher/web/backend.hpp"
#include "cmd/launcher/web/bindings.hpp"
#include "cmd/launcher/web/commands.hpp"
#include "cmd/launcher/game/skin_windows.hpp"
#include "cmd/launcher/web/webassets.hpp"
#include "lib/osenv.hpp"
#include "lib/system_windows.hpp"
#include "lib/url.hpp"
#include "lib/wide_windows.hpp"
#include "lib/win32_windows.hpp"
#include "lib/winargs.hpp"

namespace launcher {
namespace {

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

// No caption, no frame, no maximise box; the system menu keeps Alt+F4 and the taskbar's close and
// minimise.
constexpr DWORD webWindowStyle = WS_POPUP | WS_VISIBLE | WS_SYSMENU | WS_MINIMIZEBOX;
static_assert(webWindowStyle == 0x900A0000);
constexpr UINT placeFlags = SWP_NOZORDER | SWP_FRAMECHANGED;
constexpr UINT resizeFlags = SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE;

kt::result<> startDetachedProcess(const std::wstring& program, const std::wstring& commandLine) {
  std::wstring cmd = commandLine;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return kt::fail(kt::win::failed("không mở được trình duyệt"));
  const kt::win::handle thread(pi.hThread), process(pi.hProcess);
  return {};
}

// An argument as the system's parser reads it back, quoted only when it must be.
std::string commandArg(std::string_view a) {
  if (!a.empty() && a.find_first_of(" \t\"") == std::string_view::npos) return std::string(a);
  return kt::quoteWindowsArg(a);
}

// The page server, stopped when it goes.
class runningPageServer {
 public:
  explicit runningPageServer(webAssetServer s) : s_(std::move(s)) {}
  runningPageServer(const runningPageServer&) = delete;
  runningPageServer& operator=(const runningPageServer&) = delete;
  ~runningPageServer() {
    if (s_.stop) s_.stop();
  }
  [[nodiscard]] const std::string& pageURL() const noexcept { return s_.pageURL; }

 private:
  webAssetServer s_;
};

// Where the backend's threads find the game: a pointer under a lock, emptied before the game goes,
// so that a late stop finds nothing.
class gameSlot {
 public:
  // Runs f on the game while it is there; false when there is none.
  template <class F>
  bool with(F&& f) {
    std::lock_guard lock(mu_);
    if (!g_) return false;
    f(*g_);
    return true;
  }
  // Waits for a call in flight.
  void put(embeddedGame* g) {
    std::lock_guard lock(mu_);
    g_ = g;
  }

 private:
  std::mutex mu_;
  embeddedGame* g_ = nullptr;
};

// The game, taken out of its slot before it goes (its projector killed, its watcher done).
class slottedGame {
 public:
  explicit slottedGame(gameSlot& slot) : slot_(slot) {}
  slottedGame(const slottedGame&) = delete;
  slottedGame& operator=(const slottedGame&) = delete;
  ~slottedGame() { slot_.put(nullptr); }
  void set(std::unique_ptr<embeddedGame> g) {
    game_ = std::move(g);
    slot_.put(game_.get());
  }

 private:
  gameSlot& slot_;
  std::unique_ptr<embeddedGame> game_;
};

// The web launcher's window: the page server, the view, the backend with its running commands and
// the game, and the UI queue that carries work onto this thread. Made, run and destroyed on the UI
// thread.
class webLauncherWindow final : public launcherShell {
 public:
  webLauncherWindow(const webLauncherHost& host, const launcherConfig& cfg, std::string exe, std::string user)
      : host_(host),
        cfg_(cfg),
        exe_(std::move(exe)),
        user_(std::move(user)),
        browser_(host.startBrowser ? host.startBrowser : detachedStart(startDetachedProcess)) {}
  webLauncherWindow(const webLauncherWindow&) = delete;
  webLauncherWindow& operator=(const webLauncherWindow&) = delete;

  // Starts everything and runs the window until it closes.
  [[nodiscard]] kt::result<> run();

  // launcherShell
  void dispatch(std::function<void()> f) override { toUI_.post(std::move(f)); }
  void emit(const boost::json::object& event) override { view_->eval(eventScript(event)); }
  kt::result<> openURL(const std::string& url) override { return openExternalURL(url, browser_); }
  kt::result<> openGame(const std::string& movieURL) override;
  void stopGame() override;

 private:
  [[nodiscard]] kt::result<> startPageServer();
  [[nodiscard]] kt::result<> makeView(std::shared_ptr<webViewRuntime> runtime);
  void setIcons();
  void setMode(std::int32_t width, std::int32_t height);
  [[nodiscard]] kt::result<> startQueue();
  void startBackend();
  void startGame();
  [[nodiscard]] bindingHandlers bindings();
  void listenToPage();
  [[nodiscard]] kt::result<> openPage();
  void onPageMessage(const std::string& source, const std::string& text);
  void onProcessFailed(processFailure what);
  [[nodiscard]] HWND gameWindow() const;
  [[nodiscard]] HWND hwnd() const { return view_->window(); }

  const webLauncherHost& host_;
  const launcherConfig cfg_;
  const std::string exe_, user_;
  const detachedStart browser_;
  std::int32_t dpi_ = 96;
  bool pageAskedInit_ = false, reloadNotice_ = false;  // the page was reloaded after a crash
  std::optional<kt::error> ended_;  // why the window ends when not by the player's close

  // Destroyed in the reverse order: the UI queue is closed (what waits in it is dropped), the game
  // is taken out of its slot and goes (its projector killed), the running commands end (the
  // backend closed, then awaited), the backend goes, then the view (closed before its window),
  // then the page server; the thread leaves its COM apartment last.
  kt::win::apartment com_;
  std::optional<runningPageServer> pages_;
  kt::win::icon bigIcon_, smallIcon_;
  std::unique_ptr<webView> view_;
  std::optional<bindingDispatcher> bindings_;
  kt::win::uiQueue::sender toUI_;
  gameSlot gameSlot_;
  std::unique_ptr<launcherBackend> backend_;
  std::optional<runningCommands> commands_;
  slottedGame game_{gameSlot_};
  std::unique_ptr<kt::win::uiQueue> ui_;
};

kt::result<> webLauncherWindow::run() {
  // The classic window when asked for, or when there is no runtime.
  if (!kt::getenv("KORVI_LAUNCHER_CLASSIC").empty()) return kt::fail(errWebViewUnavailable);
  auto runtime = webViewRuntime::open(host_.places);
  if (!runtime) return kt::fail(errWebViewUnavailable);

  if (auto r = startPageServer(); !r) return r;
  if (auto r = makeView(std::move(*runtime)); !r) {
    if (is(r.error(), errViewClosed)) return {};  // the player closed the launcher as it started
    return kt::fail(errWebViewUnavailable);
  }
  setIcons();
  dpi_ = static_cast<std::int32_t>(windowDpi(hwnd()));
  setMode(webWidth, webHeight);
  if (auto r = startQueue(); !r) return r;
  startBackend();
  startGame();
  listenToPage();
  if (auto r = openPage(); !r) {
    if (is(r.error(), errViewClosed)) return {};
    if (is(r.error(), errViewTimedOut)) return kt::fail(errWebViewUnavailable);
    return r;
  }
  if (host_.started) host_.started(hwnd(), pages_->pageURL());
  view_->run();
  if (ended_) return kt::fail(*ended_);
  return {};
}

kt::result<> webLauncherWindow::startPageServer() {
  auto server = serveWebAssets();
  if (!server) return kt::fail(kt::errorf("mở máy chủ giao diện nội bộ: %w", server.error()));
  pages_.emplace(std::move(*server));
  return {};
}

kt::result<> webLauncherWindow::makeView(std::shared_ptr<webViewRuntime> runtime) {
  setThreadDpi(dpiUnaware);
  webViewOptions options;
  options.dataPath = dataPath();
  options.title = L"Korvina";
  options.width = webWidth;
  options.height = webHeight;
  options.style = webWindowStyle;
  auto made = webView::create(std::move(runtime), options);
  if (!made) return kt::fail(made.error());
  view_ = std::move(*made);
  return {};
}

// Icon resource 1 of the executable at both sizes; they live as long as the window.
void webLauncherWindow::setIcons() {
  const HINSTANCE self = GetModuleHandleW(nullptr);
  if (!self) return;
  const struct {
    WPARAM kind;
    int cx, cy;
    kt::win::icon* into;
  } sizes[] = {{ICON_BIG, SM_CXICON, SM_CYICON, &bigIcon_}, {ICON_SMALL, SM_CXSMICON, SM_CYSMICON, &smallIcon_}};
  for (const auto& s : sizes) {
    s.into->reset(static_cast<HICON>(
        LoadImageW(self, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(s.cx), GetSystemMetrics(s.cy), 0)));
    if (*s.into) SendMessageW(hwnd(), WM_SETICON, s.kind, reinterpret_cast<LPARAM>(s.into->get()));
  }
}

// The size in 96-DPI units, centred in the work area.
void webLauncherWindow::setMode(std::int32_t width, std::int32_t height) {
  const std::int32_t w = scaled(width, dpi_), h = scaled(height, dpi_);
  const kt::windowRect r = centeredWindow(w, h);
  SetWindowPos(hwnd(), nullptr, r.left, r.top, w, h, placeFlags);
}

kt::result<> webLauncherWindow::startQueue() {
  auto q = kt::win::uiQueue::create();
  if (!q) return kt::fail(q.error());
  ui_ = std::move(*q);
  toUI_ = ui_->poster();
  return {};
}

void webLauncherWindow::startBackend() {
  backend_ = newLauncherBackend(cfg_, user_, *this);
  commands_.emplace(*backend_);
}

// The game's end is queued onto this thread as the backend's Left.
void webLauncherWindow::startGame() {
  auto onExit = [ui = toUI_, this](std::optional<kt::error> err) {
    ui.post([this, err = std::move(err)] { backend_->Left(err); });
  };
  game_.set(newEmbeddedGame(hwnd(), std::move(onExit), host_.timings));
}

kt::result<> webLauncherWindow::openGame(const std::string& movieURL) {
  kt::result<> opened = kt::fail(errNoWindow);
  gameSlot_.with([&](embeddedGame& g) { opened = g.Open(exe_, movieURL, gameArea(false), true); });
  return opened;
}

void webLauncherWindow::stopGame() {
  if (host_.stoppingGame) host_.stoppingGame();
  const bool found = gameSlot_.with([](embeddedGame& g) { g.Stop(); });
  if (host_.gameStopped) host_.gameStopped(found);
}

bindingHandlers webLauncherWindow::bindings() {
  bindingHandlers h;
  h.init = [this] {
    pageAskedInit_ = true;
    return boost::json::value(backend_->Info());
  };
  h.call = [this](std::int64_t id, std::string method, std::string args) {
    commands_->start(id, std::move(method), std::move(args));
  };
  h.mode = [this](const std::string& mode) -> kt::result<> {
    if (mode == "main")
      setMode(mainWidth, mainHeight);
    else
      setMode(webWidth, webHeight);
    return {};
  };
  h.menu = [this](bool slim) -> kt::result<> {
    RECT r{};
    GetWindowRect(hwnd(), &r);
    SetWindowPos(hwnd(), nullptr, 0, 0, scaled(slim ? slimWidth : mainWidth, dpi_), r.bottom - r.top, resizeFlags);
    gameSlot_.with([slim](embeddedGame& g) { g.SetRect(gameArea(slim)); });
    return {};
  };
  h.gameShow = [this](bool show) -> kt::result<> {
    gameSlot_.with([show](embeddedGame& g) { g.SetVisible(show); });
    return {};
  };
  h.minimize = [this]() -> kt::result<> {
    ShowWindow(hwnd(), SW_MINIMIZE);
    return {};
  };
  h.close = [this]() -> kt::result<> {
    view_->terminate();
    return {};
  };
  // The system's move loop follows the mouse until the button is released; the queue's work still
  // runs meanwhile.
  h.drag = [this]() -> kt::result<> {
    ReleaseCapture();
    SendMessageW(hwnd(), WM_NCLBUTTONDOWN, HTCAPTION, 0);
    return {};
  };
  return h;
}

// What the page says and does reaches the window through the UI queue, after the runtime's
// callback has returned, in arrival order: a binding may run a message loop of its own (the drag).
// Only the page server's documents reach the bindings, and the view never leaves the page server:
// other addresses are refused, new windows go to the system's browser.
void webLauncherWindow::listenToPage() {
  const std::string& page = pages_->pageURL();
  auto u = kt::parseURL(page);
  bindings_.emplace(u ? u->origin() : page, bindings());
  view_->onMessage = [this](const std::string& source, const std::string& text) {
    toUI_.post([this, source, text] { onPageMessage(source, text); });
  };
  view_->allowNavigation = [this](const std::string& uri) { return bindings_->fromPage(uri); };
  view_->onNewWindow = [this](const std::string& uri, bool userInitiated) {
    if (opensInBrowser(uri, userInitiated)) (void)openExternalURL(uri, browser_);
  };
  view_->onProcessFailed = [this](processFailure what) {
    toUI_.post([this, what] { onProcessFailed(what); });
  };
  view_->focusTarget = [this] { return gameWindow(); };
}

kt::result<> webLauncherWindow::openPage() {
  if (auto r = view_->addScriptBeforeDocuments(bindingScript()); !r) return r;
  view_->setTitle("Korvina");
  return view_->navigate(pages_->pageURL());
}

void webLauncherWindow::onPageMessage(const std::string& source, const std::string& text) {
  const std::string answer = bindings_->handle(text, source);
  if (!answer.empty()) view_->eval(answer);
  // A page reloaded after its renderer crashed is told so once it has asked who it is.
  if (std::exchange(pageAskedInit_, false) && std::exchange(reloadNotice_, false))
    emit({{"type", "status"}, {"text", rendererReloadedText}});
}

// A crashed page is loaded again (the backend stays signed in, the game stays); a dead browser
// ends the window: with the classic window when nobody signed in, else with a message.
void webLauncherWindow::onProcessFailed(processFailure what) {
  if (what == processFailure::renderer) {
    reloadNotice_ = true;
    pageAskedInit_ = false;
    if (auto r = view_->reload(); !r) (void)view_->navigate(pages_->pageURL());
    return;
  }
  if (what != processFailure::browser) return;
  ended_ = backend_->session() ? errBrowserStopped : errWebViewUnavailable;
  view_->terminate();
}

// The projector's window: a visible child of the launcher window owned by another process.
HWND webLauncherWindow::gameWindow() const {
  struct search {
    DWORD self = GetCurrentProcessId();
    HWND found = nullptr;
  } s;
  EnumChildWindows(
      hwnd(),
      [](HWND w, LPARAM lp) -> BOOL {
        auto* q = reinterpret_cast<search*>(lp);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid == q->self || !IsWindowVisible(w)) return TRUE;
        q->found = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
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
  webLauncherWindow window(host, cfg, exe, user);
  return window.run();
}

}  // namespace launcher
