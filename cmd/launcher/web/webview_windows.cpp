#include "cmd/launcher/web/webview_windows.hpp"

#include <objbase.h>
#include <windowsx.h>

#include <type_traits>
#include <utility>

#include "cmd/launcher/web/webshell.hpp"
#include "cmd/launcher/web/webview2_windows.hpp"
#include "lib/osenv.hpp"
#include "lib/wide_windows.hpp"
#include "lib/windowobject_windows.hpp"

namespace launcher {

using namespace webview2;
using kt::win::comPtr;

namespace {

// A COM object that answers one handler interface with a function.
template <class I, class... A>
class handler final : public comObject<I> {
 public:
  explicit handler(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return fn_ ? fn_(a...) : S_OK; }

 private:
  std::function<HRESULT(A...)> fn_;
};

template <class I, class... A>
comPtr<I> makeHandler(std::type_identity_t<std::function<HRESULT(A...)>> fn) {
  return comPtr<I>::adopt(new handler<I, A...>(std::move(fn)));
}

// The answer of one asynchronous step, shared with its completion handler: the runtime may call
// the handler after the wait was given up (abandoned), and what it hands over then is let go.
template <class T>
struct pending {
  bool done = false;
  bool abandoned = false;
  HRESULT hr = E_FAIL;
  comPtr<T> value;
};

// The text a getter of the runtime's allocates, freed; empty when the call failed.
template <class Get>
std::wstring taken(Get get) {
  LPWSTR s = nullptr;
  const HRESULT hr = get(&s);
  const kt::win::taskMemory<wchar_t> owned(s);
  return SUCCEEDED(hr) && s ? std::wstring(s) : std::wstring();
}

HRESULT coCopy(const std::wstring& s, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (!*out) return E_OUTOFMEMORY;
  std::copy(s.c_str(), s.c_str() + s.size() + 1, *out);
  return S_OK;
}

// The options handed to environment creation.
class environmentOptions final : public comObject<ICoreWebView2EnvironmentOptions> {
 public:
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* v) override { return coCopy(arguments_, v); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR v) override {
    arguments_ = v ? v : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* v) override { return coCopy(language_, v); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR v) override {
    language_ = v ? v : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* v) override { return coCopy(target_, v); }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR v) override {
    target_ = v ? v : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }

 private:
  std::wstring arguments_, language_, target_ = webViewTargetVersion;
};

std::wstring envVar(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(got < n ? got : 0);
  return v;
}

std::wstring joined(std::wstring dir, std::wstring_view name) {
  if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
  return dir + std::wstring(name);
}

bool isFile(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring runtimeLibrary(const std::wstring& folder) {
  return joined(joined(joined(folder, L"EBWebView"), L"x64"), L"EmbeddedBrowserWebView.dll");
}

std::wstring registryText(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ ||
      size > 64 * 1024)
    return {};
  std::wstring v(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &size) != ERROR_SUCCESS)
    return {};
  v.resize(wcsnlen(v.c_str(), size / sizeof(wchar_t)));
  return v;
}

// The file version of a library as "a.b.c.d", or empty.
std::wstring fileVersion(const std::wstring& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return {};
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &len) || !info || len < sizeof *info)
    return {};
  return std::to_wstring(HIWORD(info->dwFileVersionMS)) + L"." + std::to_wstring(LOWORD(info->dwFileVersionMS)) +
         L"." + std::to_wstring(HIWORD(info->dwFileVersionLS)) + L"." + std::to_wstring(LOWORD(info->dwFileVersionLS));
}

template <class F>
F procedureOf(HMODULE m, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(m, name)));
}

enum class waited { done, closed, timedOut };

// Runs the thread's messages until done() holds, the window is asked to close (closing), or the
// deadline passes. A quit message ends the wait as a close and is posted again for the loop that
// follows.
waited pumpUntil(const std::function<bool()>& done, const bool& closing,
                 std::chrono::steady_clock::time_point deadline) {
  // An event that is never set, for the wait's time limit (the system's wait on no handle at all
  // does not always keep it).
  const kt::win::handle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const HANDLE h = never.get();
  MSG msg;
  while (!done()) {
    if (closing) return waited::closed;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return waited::timedOut;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    MsgWaitForMultipleObjectsEx(h ? 1 : 0, h ? &h : nullptr, static_cast<DWORD>(left), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
    while (!done() && !closing && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        return waited::closed;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return waited::done;
}

kt::error notReady(waited w) { return w == waited::closed ? errViewClosed : errViewTimedOut; }

constexpr wchar_t windowClassName[] = L"KorviTalWebLauncherWindow";
constexpr UINT_PTR keepAboveTimer = 1;

}  // namespace

webViewPlaces defaultWebViewPlaces() {
  webViewPlaces p;
  if (auto exe = kt::executablePath()) {
    const std::wstring w = kt::wide(*exe);
    p.exeDir = w.substr(0, w.find_last_of(L"\\/"));
  }
  p.fixedFolder = envVar(webViewFixedFolderVariable);
  p.registry = {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}, {HKEY_CURRENT_USER, 0}};
  return p;
}

kt::result<std::shared_ptr<webViewRuntime>> webViewRuntime::open(const webViewPlaces& places) {
  std::shared_ptr<webViewRuntime> rt(new webViewRuntime);
  // Never freed: by the time a view was asked for, the runtime has threads of its own in this
  // process, and a library that failed a check here may have started some too.
  const auto load = [&](const std::wstring& path) -> kt::result<> {
    rt->module_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!rt->module_) return kt::fail(kt::errorf("không nạp được %s", kt::narrow(path)));
    rt->library_ = path;
    return {};
  };

  // The loader library beside the executable speaks for the runtime.
  if (!places.exeDir.empty()) {
    const std::wstring loader = joined(places.exeDir, L"WebView2Loader.dll");
    if (isFile(loader)) {
      if (auto r = load(loader); !r) return kt::fail(r.error());
      const auto version = procedureOf<GetAvailableCoreWebView2BrowserVersionStringFn>(
          rt->module_, "GetAvailableCoreWebView2BrowserVersionString");
      rt->loaderCreate_ = procedureOf<loaderCreateFn>(
          rt->module_, "CreateCoreWebView2EnvironmentWithOptions");
      if (!version || !rt->loaderCreate_) return kt::fail("thư viện nạp WebView2 thiếu hàm cần dùng");
      HRESULT hr = S_OK;
      rt->version_ = taken([&](LPWSTR* v) { return hr = version(nullptr, v); });
      if (FAILED(hr)) return kt::fail(kt::win::failed("không hỏi được phiên bản WebView2", hr));
      if (rt->version_.empty()) return kt::fail("chưa cài WebView2 Runtime");
      return rt;
    }
  }

  // The launcher's own loader: the fixed-version folder, else the installed runtime.
  std::wstring library;
  if (!places.fixedFolder.empty()) {
    library = runtimeLibrary(places.fixedFolder);
    if (!isFile(library)) return kt::fail(kt::errorf("không thấy %s", kt::narrow(library)));
    rt->runtimeType_ = 1;
    rt->version_ = fileVersion(library);
  } else {
    for (const auto& r : places.registry) {
      kt::win::registryKey key;
      if (RegOpenKeyExW(r.root, r.key, 0, KEY_QUERY_VALUE | r.view, key.put()) != ERROR_SUCCESS) continue;
      const std::wstring version = registryText(key.get(), L"pv");
      const std::wstring location = registryText(key.get(), L"location");
      if (version.empty() || version == L"0.0.0.0" || location.empty()) continue;
      const std::wstring candidate = runtimeLibrary(joined(location, version));
      if (!isFile(candidate)) continue;
      library = candidate;
      rt->version_ = version;
      break;
    }
    if (library.empty()) return kt::fail("chưa cài WebView2 Runtime");
  }
  if (rt->version_.empty()) return kt::fail("không đọc được phiên bản WebView2 Runtime");
  if (auto r = load(library); !r) return kt::fail(r.error());
  rt->internalCreate_ = procedureOf<internalCreateFn>(
      rt->module_, "CreateWebViewEnvironmentWithOptionsInternal");
  if (!rt->internalCreate_) return kt::fail("WebView2 Runtime thiếu hàm tạo môi trường");
  return rt;
}

HRESULT webViewRuntime::createEnvironment(PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
                                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const {
  if (loaderCreate_) return loaderCreate_(nullptr, userDataFolder, options, done);
  if (internalCreate_) return internalCreate_(true, runtimeType_, userDataFolder, options, done);
  return E_UNEXPECTED;
}

kt::result<std::unique_ptr<webView>> webView::create(std::shared_ptr<const webViewRuntime> runtime,
                                                     const webViewOptions& options) {
  std::unique_ptr<webView> v(new webView);
  v->runtime_ = std::move(runtime);
  v->options_ = options;
  const HINSTANCE instance = GetModuleHandleW(nullptr);

  static const ATOM cls = [instance] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &webView::procedure;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = windowClassName;
    return RegisterClassExW(&wc);
  }();
  if (!cls) return kt::fail(kt::win::failed("không đăng ký được lớp cửa sổ"));

  // With its final style from the start: no caption shows while the runtime starts.
  const int x = (GetSystemMetrics(SM_CXSCREEN) - options.width) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - options.height) / 2;
  if (!CreateWindowExW(0, windowClassName, options.title.c_str(), options.style, x, y, options.width, options.height,
                       nullptr, nullptr, instance, v.get()))
    return kt::fail(kt::win::failed("không tạo được cửa sổ"));
  const HWND w = v->window();
  if (!(options.style & WS_VISIBLE)) ShowWindow(w, SW_SHOW);
  UpdateWindow(w);
  SetFocus(w);

  // The environment, then the controller, within one bound; each answers through its handler on
  // this thread.
  const auto deadline = std::chrono::steady_clock::now() + options.startLimit;
  auto env = std::make_shared<pending<ICoreWebView2Environment>>();
  auto envDone = makeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                             ICoreWebView2Environment*>([env](HRESULT hr, ICoreWebView2Environment* e) {
    env->done = true;
    env->hr = hr;
    if (SUCCEEDED(hr) && !env->abandoned) env->value = comPtr<ICoreWebView2Environment>::share(e);
    return S_OK;
  });
  const auto opts = comPtr<ICoreWebView2EnvironmentOptions>::adopt(new environmentOptions);
  HRESULT hr = v->runtime_->createEnvironment(options.dataPath.empty() ? nullptr : options.dataPath.c_str(),
                                              opts.get(), envDone.get());
  if (FAILED(hr)) return kt::fail(kt::win::failed("không tạo được môi trường WebView2", hr));
  if (const waited w = pumpUntil([&] { return env->done; }, v->closing_, deadline); w != waited::done) {
    env->abandoned = true;
    return kt::fail(notReady(w));
  }
  if (FAILED(env->hr) || !env->value) return kt::fail(kt::win::failed("không tạo được môi trường WebView2", env->hr));

  auto made = std::make_shared<pending<ICoreWebView2Controller>>();
  auto controllerDone = makeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                    ICoreWebView2Controller*>([made](HRESULT hr, ICoreWebView2Controller* c) {
    made->done = true;
    made->hr = hr;
    if (SUCCEEDED(hr) && c) {
      // A view that comes after the window gave up on it is closed at once.
      if (made->abandoned) c->Close();
      else made->value = comPtr<ICoreWebView2Controller>::share(c);
    }
    return S_OK;
  });
  hr = env->value->CreateCoreWebView2Controller(w, controllerDone.get());
  if (FAILED(hr)) return kt::fail(kt::win::failed("không tạo được khung WebView2", hr));
  if (const waited wait = pumpUntil([&] { return made->done; }, v->closing_, deadline); wait != waited::done) {
    made->abandoned = true;
    return kt::fail(notReady(wait));
  }
  if (FAILED(made->hr) || !made->value) return kt::fail(kt::win::failed("không tạo được khung WebView2", made->hr));
  v->controller_ = std::move(made->value);

  hr = v->controller_->get_CoreWebView2(v->view_.put());
  if (FAILED(hr) || !v->view_) return kt::fail(kt::win::failed("không lấy được WebView2", hr));

  // The browser's own tools, menus, zoom and status bar are off: the page is the launcher's.
  comPtr<ICoreWebView2Settings> settings;
  hr = v->view_->get_Settings(settings.put());
  if (FAILED(hr) || !settings) return kt::fail(kt::win::failed("không đọc được thiết lập WebView2", hr));
  if (FAILED(hr = settings->put_AreDevToolsEnabled(options.devTools ? TRUE : FALSE)) ||
      FAILED(hr = settings->put_AreDefaultContextMenusEnabled(options.contextMenu ? TRUE : FALSE)) ||
      FAILED(hr = settings->put_IsStatusBarEnabled(FALSE)) || FAILED(hr = settings->put_IsZoomControlEnabled(FALSE)))
    return kt::fail(kt::win::failed("không đặt được thiết lập WebView2", hr));

  if (auto r = v->subscribe(); !r) return kt::fail(r.error());

  v->controller_->put_IsVisible(TRUE);
  v->fitToWindow();
  SetTimer(w, keepAboveTimer, 250, nullptr);
  v->controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  return v;
}

kt::result<> webView::subscribe() {
  webView* self = this;
  EventRegistrationToken token{};

  auto message = makeHandler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                             ICoreWebView2WebMessageReceivedEventArgs*>(
      [self](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        if (!args || !self->onMessage) return S_OK;
        const std::wstring from = taken([&](LPWSTR* s) { return args->get_Source(s); });
        bool isString = true;
        std::wstring body = taken([&](LPWSTR* s) {
          const HRESULT hr = args->TryGetWebMessageAsString(s);
          isString = SUCCEEDED(hr);
          return hr;
        });
        if (!isString) body = taken([&](LPWSTR* s) { return args->get_WebMessageAsJson(s); });
        self->onMessage(kt::narrow(from), kt::narrow(body));
        return S_OK;
      });
  HRESULT hr = view_->add_WebMessageReceived(message.get(), &token);
  if (FAILED(hr)) return kt::fail(kt::win::failed("không nhận được tin nhắn của trang", hr));

  auto navigation = makeHandler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                ICoreWebView2NavigationStartingEventArgs*>(
      [self](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        if (!args || !self->allowNavigation) return S_OK;
        const std::wstring target = taken([&](LPWSTR* s) { return args->get_Uri(s); });
        if (!self->allowNavigation(kt::narrow(target))) args->put_Cancel(TRUE);
        return S_OK;
      });
  hr = view_->add_NavigationStarting(navigation.get(), &token);
  if (FAILED(hr)) return kt::fail(kt::win::failed("không theo dõi được điều hướng", hr));

  auto newWindow = makeHandler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                               ICoreWebView2NewWindowRequestedEventArgs*>(
      [self](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        if (!args) return S_OK;
        args->put_Handled(TRUE);
        const std::wstring target = taken([&](LPWSTR* s) { return args->get_Uri(s); });
        BOOL user = FALSE;
        if (FAILED(args->get_IsUserInitiated(&user))) user = FALSE;
        if (self->onNewWindow) self->onNewWindow(kt::narrow(target), user != FALSE);
        return S_OK;
      });
  hr = view_->add_NewWindowRequested(newWindow.get(), &token);
  if (FAILED(hr)) return kt::fail(kt::win::failed("không theo dõi được cửa sổ mới", hr));

  auto failed = makeHandler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
      [self](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
        if (!args || FAILED(args->get_ProcessFailedKind(&kind)) || !self->onProcessFailed) return S_OK;
        self->onProcessFailed(kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED  ? processFailure::browser
                              : kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ? processFailure::renderer
                                                                                               : processFailure::other);
        return S_OK;
      });
  hr = view_->add_ProcessFailed(failed.get(), &token);
  if (FAILED(hr)) return kt::fail(kt::win::failed("không theo dõi được tiến trình WebView2", hr));

  // The keys the settings leave to the browser: reload, print, find and the zoom keys.
  auto keys = makeHandler<ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller*,
                          ICoreWebView2AcceleratorKeyPressedEventArgs*>(
      [](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
        COREWEBVIEW2_KEY_EVENT_KIND kind{};
        UINT key = 0;
        if (!args || FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&key))) return S_OK;
        if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN)
          return S_OK;
        const keyPress k{key, GetKeyState(VK_CONTROL) < 0, GetKeyState(VK_SHIFT) < 0, GetKeyState(VK_MENU) < 0};
        if (isBrowserShortcut(k)) args->put_Handled(TRUE);
        return S_OK;
      });
  hr = controller_->add_AcceleratorKeyPressed(keys.get(), &token);
  if (FAILED(hr)) return kt::fail(kt::win::failed("không theo dõi được phím của trang", hr));
  return {};
}

webView::~webView() {
  closeView();
  hwnd_.reset();
}

void webView::closeView() noexcept {
  // Emptied before it is closed: the window procedure, which Close may call, finds no view.
  view_.reset();
  if (auto c = std::exchange(controller_, {})) c->Close();
}

kt::result<> webView::addScriptBeforeDocuments(std::string_view js) {
  if (!view_) return kt::fail(errViewClosed);
  auto added = std::make_shared<pending<IUnknown>>();
  auto done = makeHandler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
      [added](HRESULT hr, LPCWSTR) {
        added->done = true;
        added->hr = hr;
        return S_OK;
      });
  const HRESULT hr = view_->AddScriptToExecuteOnDocumentCreated(kt::wide(js).c_str(), done.get());
  if (FAILED(hr)) return kt::fail(kt::win::failed("không gắn được hàm vào trang", hr));
  const waited w =
      pumpUntil([&] { return added->done; }, closing_, std::chrono::steady_clock::now() + options_.scriptLimit);
  if (w != waited::done) {
    added->abandoned = true;
    return kt::fail(notReady(w));
  }
  if (FAILED(added->hr)) return kt::fail(kt::win::failed("không gắn được hàm vào trang", added->hr));
  return {};
}

void webView::setTitle(std::string_view title) { SetWindowTextW(window(), kt::wide(title).c_str()); }

kt::result<> webView::navigate(std::string_view url) {
  if (!view_) return kt::fail(errViewClosed);
  const HRESULT hr = view_->Navigate(kt::wide(url).c_str());
  if (FAILED(hr)) return kt::fail(kt::win::failed("không mở được trang", hr));
  return {};
}

kt::result<> webView::reload() {
  if (!view_) return kt::fail(errViewClosed);
  const HRESULT hr = view_->Reload();
  if (FAILED(hr)) return kt::fail(kt::win::failed("không tải lại được trang", hr));
  return {};
}

void webView::eval(std::string_view js) {
  if (view_) view_->ExecuteScript(kt::wide(js).c_str(), nullptr);
}

void webView::run() {
  MSG msg;
  while (!closing_) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    if (got < 0) return;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void webView::terminate() { PostMessageW(window(), WM_CLOSE, 0, 0); }

void webView::fitToWindow() {
  if (!controller_) return;
  RECT r{};
  GetClientRect(window(), &r);
  controller_->put_Bounds(r);
}

// The keyboard to a child window of another thread: its input joined with this thread's for the
// moment of the call, unless its thread does not answer.
void focusOn(HWND target) {
  if (IsHungAppWindow(target)) return;
  const DWORD mine = GetCurrentThreadId(), theirs = GetWindowThreadProcessId(target, nullptr);
  const bool joined = theirs && theirs != mine && AttachThreadInput(mine, theirs, TRUE);
  SetFocus(target);
  if (joined) AttachThreadInput(mine, theirs, FALSE);
}

void webView::giveFocus() {
  if (const HWND target = focusTarget ? focusTarget() : nullptr) {
    focusOn(target);
    return;
  }
  if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

LRESULT CALLBACK webView::procedure(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = kt::windowObject<webView>(w, msg, lp);
  if (!self) return DefWindowProcW(w, msg, wp, lp);
  if (msg == WM_NCCREATE) self->hwnd_.reset(w);
  return self->handle(msg, wp, lp);
}

LRESULT webView::handle(UINT msg, WPARAM wp, LPARAM lp) {
  const HWND w = window();
  switch (msg) {
    case WM_SIZE:
      fitToWindow();
      break;
    case WM_MOVE:
    case WM_MOVING:
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      break;
    case WM_ACTIVATE:
      if (LOWORD(wp) != WA_INACTIVE) giveFocus();
      break;
    case WM_TIMER:
      // The focus target (the game) stays above the view, without waiting for its thread.
      if (wp == keepAboveTimer) {
        const HWND target = focusTarget ? focusTarget() : nullptr;
        if (target && GetWindow(w, GW_CHILD) != target && !IsHungAppWindow(target))
          SetWindowPos(target, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
        return 0;
      }
      break;
    case WM_PARENTNOTIFY:
      // A click on a child window of another thread (the game) gives it the keyboard.
      if (const UINT what = LOWORD(wp); what == WM_LBUTTONDOWN || what == WM_RBUTTONDOWN || what == WM_MBUTTONDOWN) {
        const HWND target = focusTarget ? focusTarget() : nullptr;
        const POINT at{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
        if (target && ChildWindowFromPointEx(w, at, CWP_SKIPINVISIBLE) == target) focusOn(target);
      }
      break;
    case WM_CLOSE:
      // The owner ends its loop and takes the window down in its own order.
      closing_ = true;
      return 0;
    case WM_DESTROY:
      // Destroyed from outside: the view goes first, while its parent is still a window.
      closeView();
      closing_ = true;
      return 0;
    default:
      break;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace launcher
