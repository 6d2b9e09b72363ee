#include "cmd/launcher/web/webview_windows.hpp"

#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <type_traits>
#include <utility>

#include "lib/osenv.hpp"
#include "lib/wide_windows.hpp"
#include "lib/windowobject_windows.hpp"

namespace launcher {

using namespace webview2;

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
I* makeHandler(std::type_identity_t<std::function<HRESULT(A...)>> fn) {
  return new handler<I, A...>(std::move(fn));
}

// What a completion handler answered: its result and the object it handed over (held).
template <class T>
struct answer {
  bool done = false;
  HRESULT hr = E_FAIL;
  T* value = nullptr;
  HRESULT set(HRESULT result, T* v) {
    done = true;
    hr = result;
    if (SUCCEEDED(result) && v && !value) {
      v->AddRef();
      value = v;
    }
    return S_OK;
  }
  ~answer() {
    if (value) value->Release();
  }
};

// Releases a COM pointer on the way out.
template <class T>
struct released {
  T* p = nullptr;
  ~released() {
    if (p) p->Release();
  }
};

std::wstring coText(LPWSTR s) {
  std::wstring out = s ? s : L"";
  if (s) CoTaskMemFree(s);
  return out;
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

kt::error failure(std::string_view what, HRESULT hr) {
  return kt::errorf("%s (mã lỗi 0x%s)", what, [hr] {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(hr));
    return std::string(buf);
  }());
}

// Runs the thread's messages until done() holds; false when the thread was asked to quit first
// (the quit is posted again for the loop that follows).
bool pumpUntil(const std::function<bool()>& done) {
  MSG msg;
  while (!done()) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return false;
    }
    if (got < 0) return false;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return true;
}

constexpr wchar_t windowClassName[] = L"KorviTalWebLauncherWindow";
constexpr UINT queueMessage = WM_APP;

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
      rt->loaderCreate_ = procedureOf<CreateCoreWebView2EnvironmentWithOptionsFn>(
          rt->module_, "CreateCoreWebView2EnvironmentWithOptions");
      if (!version || !rt->loaderCreate_) return kt::fail("thư viện nạp WebView2 thiếu hàm cần dùng");
      LPWSTR v = nullptr;
      const HRESULT hr = version(nullptr, &v);
      rt->version_ = coText(v);
      if (FAILED(hr)) return kt::fail(failure("không hỏi được phiên bản WebView2", hr));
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
      HKEY key = nullptr;
      if (RegOpenKeyExW(r.root, r.key, 0, KEY_QUERY_VALUE | r.view, &key) != ERROR_SUCCESS) continue;
      const std::wstring version = registryText(key, L"pv");
      const std::wstring location = registryText(key, L"location");
      RegCloseKey(key);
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
  rt->internalCreate_ = procedureOf<CreateWebViewEnvironmentWithOptionsInternalFn>(
      rt->module_, "CreateWebViewEnvironmentWithOptionsInternal");
  if (!rt->internalCreate_) return kt::fail("WebView2 Runtime thiếu hàm tạo môi trường");
  return rt;
}

webViewRuntime::~webViewRuntime() {
  if (module_) FreeLibrary(module_);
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
  if (!cls) return kt::fail("không đăng ký được lớp cửa sổ");

  const int x = (GetSystemMetrics(SM_CXSCREEN) - options.width) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - options.height) / 2;
  v->hwnd_ = CreateWindowExW(0, windowClassName, options.title.c_str(), WS_OVERLAPPEDWINDOW, x, y, options.width,
                             options.height, nullptr, nullptr, instance, v.get());
  if (!v->hwnd_) return kt::fail("không tạo được cửa sổ");
  ShowWindow(v->hwnd_, SW_SHOW);
  UpdateWindow(v->hwnd_);
  SetFocus(v->hwnd_);

  // The environment, then the controller; each answers through its handler on this thread. The
  // handler's answer is shared with it: the runtime may call it after the wait was given up.
  auto env = std::make_shared<answer<ICoreWebView2Environment>>();
  auto* envDone = makeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                              ICoreWebView2Environment*>(
      [env](HRESULT hr, ICoreWebView2Environment* e) { return env->set(hr, e); });
  auto* opts = new environmentOptions;
  HRESULT hr = v->runtime_->createEnvironment(options.dataPath.empty() ? nullptr : options.dataPath.c_str(), opts,
                                              envDone);
  opts->Release();
  const bool envAnswered = SUCCEEDED(hr) && pumpUntil([&] { return env->done; });
  envDone->Release();
  if (FAILED(hr)) return kt::fail(failure("không tạo được môi trường WebView2", hr));
  if (!envAnswered) return kt::fail("cửa sổ đóng trước khi WebView2 sẵn sàng");
  if (FAILED(env->hr) || !env->value) return kt::fail(failure("không tạo được môi trường WebView2", env->hr));

  auto controller = std::make_shared<answer<ICoreWebView2Controller>>();
  auto* controllerDone = makeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                     ICoreWebView2Controller*>(
      [controller](HRESULT hr, ICoreWebView2Controller* c) { return controller->set(hr, c); });
  hr = env->value->CreateCoreWebView2Controller(v->hwnd_, controllerDone);
  const bool controllerAnswered = SUCCEEDED(hr) && pumpUntil([&] { return controller->done; });
  controllerDone->Release();
  if (FAILED(hr)) return kt::fail(failure("không tạo được khung WebView2", hr));
  if (!controllerAnswered) return kt::fail("cửa sổ đóng trước khi WebView2 sẵn sàng");
  if (FAILED(controller->hr) || !controller->value)
    return kt::fail(failure("không tạo được khung WebView2", controller->hr));
  v->controller_ = std::exchange(controller->value, nullptr);

  hr = v->controller_->get_CoreWebView2(&v->view_);
  if (FAILED(hr) || !v->view_) return kt::fail(failure("không lấy được WebView2", hr));

  released<ICoreWebView2Settings> settings;
  hr = v->view_->get_Settings(&settings.p);
  if (FAILED(hr) || !settings.p) return kt::fail(failure("không đọc được thiết lập WebView2", hr));
  if (FAILED(hr = settings.p->put_AreDevToolsEnabled(options.devTools ? TRUE : FALSE)) ||
      FAILED(hr = settings.p->put_AreDefaultContextMenusEnabled(options.contextMenu ? TRUE : FALSE)))
    return kt::fail(failure("không đặt được thiết lập WebView2", hr));

  webView* self = v.get();
  EventRegistrationToken token{};
  auto* message = makeHandler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                              ICoreWebView2WebMessageReceivedEventArgs*>(
      [self](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        if (!args || !self->onMessage) return S_OK;
        LPWSTR source = nullptr, text = nullptr;
        if (FAILED(args->get_Source(&source))) source = nullptr;
        const std::wstring from = coText(source);
        if (FAILED(args->TryGetWebMessageAsString(&text)) || !text) {
          coText(text);
          text = nullptr;
          if (FAILED(args->get_WebMessageAsJson(&text))) text = nullptr;
        }
        const std::wstring body = coText(text);
        self->onMessage(kt::narrow(from), kt::narrow(body));
        return S_OK;
      });
  hr = v->view_->add_WebMessageReceived(message, &token);
  message->Release();
  if (FAILED(hr)) return kt::fail(failure("không nhận được tin nhắn của trang", hr));

  auto* navigation = makeHandler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                 ICoreWebView2NavigationStartingEventArgs*>(
      [self](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        if (!args || !self->allowNavigation) return S_OK;
        LPWSTR uri = nullptr;
        if (FAILED(args->get_Uri(&uri))) uri = nullptr;
        if (!self->allowNavigation(kt::narrow(coText(uri)))) args->put_Cancel(TRUE);
        return S_OK;
      });
  hr = v->view_->add_NavigationStarting(navigation, &token);
  navigation->Release();
  if (FAILED(hr)) return kt::fail(failure("không theo dõi được điều hướng", hr));

  auto* newWindow = makeHandler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                ICoreWebView2NewWindowRequestedEventArgs*>(
      [self](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        if (!args) return S_OK;
        args->put_Handled(TRUE);
        LPWSTR uri = nullptr;
        if (FAILED(args->get_Uri(&uri))) uri = nullptr;
        const std::string target = kt::narrow(coText(uri));
        if (self->onNewWindow) self->onNewWindow(target);
        return S_OK;
      });
  hr = v->view_->add_NewWindowRequested(newWindow, &token);
  newWindow->Release();
  if (FAILED(hr)) return kt::fail(failure("không theo dõi được cửa sổ mới", hr));

  v->controller_->put_IsVisible(TRUE);
  v->fitToWindow();
  v->controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  return v;
}

webView::~webView() {
  if (controller_) controller_->Close();
  if (view_) view_->Release();
  if (controller_) controller_->Release();
  view_ = nullptr;
  controller_ = nullptr;
  if (hwnd_ && IsWindow(hwnd_)) {
    kt::forgetWindowObject(hwnd_);
    DestroyWindow(hwnd_);
  }
  hwnd_ = nullptr;
}

kt::result<> webView::addScriptBeforeDocuments(std::string_view js) {
  auto added = std::make_shared<answer<IUnknown>>();
  auto* done = makeHandler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
      [added](HRESULT hr, LPCWSTR) { return added->set(hr, nullptr); });
  const HRESULT hr = view_->AddScriptToExecuteOnDocumentCreated(kt::wide(js).c_str(), done);
  const bool ok = SUCCEEDED(hr) && pumpUntil([&] { return added->done; });
  done->Release();
  if (FAILED(hr)) return kt::fail(failure("không gắn được hàm vào trang", hr));
  if (!ok) return kt::fail("cửa sổ đóng trước khi gắn được hàm vào trang");
  if (FAILED(added->hr)) return kt::fail(failure("không gắn được hàm vào trang", added->hr));
  return {};
}

void webView::setTitle(std::string_view title) { SetWindowTextW(hwnd_, kt::wide(title).c_str()); }

kt::result<> webView::navigate(std::string_view url) {
  const HRESULT hr = view_->Navigate(kt::wide(url).c_str());
  if (FAILED(hr)) return kt::fail(failure("không mở được trang", hr));
  return {};
}

void webView::eval(std::string_view js) { view_->ExecuteScript(kt::wide(js).c_str(), nullptr); }

void webView::dispatch(std::function<void()> f) {
  {
    std::lock_guard lock(queueMu_);
    queue_.push_back(std::move(f));
  }
  // Posted to the window rather than to the thread, so that a modal loop (a window drag, a
  // message box) dispatches it too.
  PostMessageW(hwnd_, queueMessage, 0, 0);
}

void webView::runQueue() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(queueMu_);
    batch.swap(queue_);
  }
  for (auto& f : batch) f();
}

void webView::run() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void webView::terminate() { PostMessageW(hwnd_, WM_CLOSE, 0, 0); }

void webView::fitToWindow() {
  if (!controller_) return;
  RECT r{};
  GetClientRect(hwnd_, &r);
  controller_->put_Bounds(r);
}

LRESULT CALLBACK webView::procedure(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = kt::windowObject<webView>(w, msg, lp);
  if (!self) return DefWindowProcW(w, msg, wp, lp);
  if (msg == WM_NCCREATE) self->hwnd_ = w;
  return self->handle(msg, wp, lp);
}

LRESULT webView::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case queueMessage:
      runQueue();
      return 0;
    case WM_SIZE:
      fitToWindow();
      break;
    case WM_MOVE:
    case WM_MOVING:
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      break;
    case WM_ACTIVATE:
      if (LOWORD(wp) != WA_INACTIVE && controller_)
        controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      break;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

}  // namespace launcher
