// The test web view runtime: a DLL that takes the runtime's place under Wine, as the loader
// library (its two entry points) and as the runtime library (its environment entry point). It
// implements the objects the launcher's window uses, records every call, fetches the page the
// view is sent to, shows a plain stand-in surface where the page would be, and lets a test deliver
// web messages, navigations and new-window requests on the UI thread.
#include <windows.h>
#include <objbase.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/launcher/web/webview_windows.hpp"
#include "testpeers/projector/testkit.hpp"
#include "testpeers/webview/browser.hpp"
#include "testpeers/webview/testapi.hpp"

using namespace launcher::webview2;

namespace {

std::string utf8(std::wstring_view w) { return standin::testkit::toUtf8(w); }

std::string hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(p)));
  return buf;
}

HRESULT copyOut(std::wstring_view s, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (!*out) return E_OUTOFMEMORY;
  std::copy(s.begin(), s.end(), *out);
  (*out)[s.size()] = L'\0';
  return S_OK;
}

template <class T>
std::wstring optionText(T* opts, HRESULT (STDMETHODCALLTYPE T::*get)(LPWSTR*)) {
  LPWSTR v = nullptr;
  if (FAILED((opts->*get)(&v)) || !v) return L"(none)";
  std::wstring s = v;
  CoTaskMemFree(v);
  return s;
}

class view;

struct runtimeState {
  std::mutex mu;
  std::vector<std::string> calls;
  std::string failAt;
  int pageStatus = 0;
  std::string page;
  HWND dispatcher = nullptr;  // message-only window on the UI thread
  HWND surface = nullptr;
  HWND parent = nullptr;
  view* current = nullptr;
  std::wstring logPath;  // KT_WEBVIEW_LOG: every record is appended there too
};
runtimeState state;
HINSTANCE self = nullptr;  // this copy of the runtime: its window classes are its own

void record(std::string line) {
  std::lock_guard lock(state.mu);
  if (!state.logPath.empty()) {
    HANDLE f = CreateFileW(state.logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      const std::string text = line + "\n";
      DWORD n = 0;
      WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
      CloseHandle(f);
    }
  }
  state.calls.push_back(std::move(line));
}

std::wstring envVar(const wchar_t* name) {
  wchar_t buf[1024];
  const DWORD n = GetEnvironmentVariableW(name, buf, 1024);
  return n > 0 && n < 1024 ? std::wstring(buf, n) : std::wstring();
}

bool failing(std::string_view step) {
  std::lock_guard lock(state.mu);
  return state.failAt == step;
}

// Work run on the UI thread through the dispatcher window.
constexpr UINT runMessage = WM_APP + 7;

LRESULT CALLBACK dispatcherProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == runMessage) {
    auto* f = reinterpret_cast<std::function<void()>*>(lp);
    (*f)();
    if (wp) delete f;
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

HWND dispatcher() {
  if (state.dispatcher && IsWindow(state.dispatcher)) return state.dispatcher;
  static const ATOM cls = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = dispatcherProc;
    wc.hInstance = self;
    wc.lpszClassName = L"KtTestWebViewDispatcher";
    return RegisterClassW(&wc);
  }();
  (void)cls;
  state.dispatcher = CreateWindowExW(0, L"KtTestWebViewDispatcher", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, self,
                                     nullptr);
  return state.dispatcher;
}

// Later on the UI thread, as the runtime answers.
void later(std::function<void()> f) {
  PostMessageW(dispatcher(), runMessage, 1, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(f))));
}

// Now on the UI thread, from any thread; false when there is no UI thread.
bool onUI(std::function<void()> f) {
  HWND d = state.dispatcher;
  if (!d || !IsWindow(d)) return false;
  SendMessageW(d, runMessage, 0, reinterpret_cast<LPARAM>(&f));
  return true;
}

int deliverMessage(const std::wstring& source, const std::wstring& text, bool asString);
std::wstring currentSource();

LRESULT CALLBACK surfaceProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COPYDATA) {
    // A web message of the current document from a driving program: UTF-16 text tagged
    // webMessageCopy; answers the number of handlers that got it.
    const auto* cd = reinterpret_cast<const COPYDATASTRUCT*>(lp);
    if (!cd || cd->dwData != webviewtest::webMessageCopy || cd->cbData % sizeof(wchar_t) != 0) return -1;
    const std::wstring text(static_cast<const wchar_t*>(cd->lpData), cd->cbData / sizeof(wchar_t));
    return deliverMessage(currentSource(), text, true);
  }
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    RECT r;
    GetClientRect(w, &r);
    HBRUSH b = CreateSolidBrush(RGB(0x1e, 0x2a, 0x44));
    FillRect(dc, &r, b);
    DeleteObject(b);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0xf0, 0xe6, 0xc8));
    wchar_t text[512];
    GetWindowTextW(w, text, 512);
    InflateRect(&r, -16, -16);
    DrawTextW(dc, text, -1, &r, DT_LEFT | DT_TOP | DT_WORDBREAK);
    EndPaint(w, &ps);
    return 0;
  }
  if (msg == WM_NCHITTEST) return HTTRANSPARENT;
  return DefWindowProcW(w, msg, wp, lp);
}

template <class I>
using object = comObject<I>;

#define KT_UNUSED_SLOT(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }

class settings final : public object<ICoreWebView2Settings> {
 public:
  KT_UNUSED_SLOT(get_IsScriptEnabled, BOOL*)
  KT_UNUSED_SLOT(put_IsScriptEnabled, BOOL)
  KT_UNUSED_SLOT(get_IsWebMessageEnabled, BOOL*)
  KT_UNUSED_SLOT(put_IsWebMessageEnabled, BOOL)
  KT_UNUSED_SLOT(get_AreDefaultScriptDialogsEnabled, BOOL*)
  KT_UNUSED_SLOT(put_AreDefaultScriptDialogsEnabled, BOOL)
  KT_UNUSED_SLOT(get_IsStatusBarEnabled, BOOL*)
  KT_UNUSED_SLOT(put_IsStatusBarEnabled, BOOL)
  KT_UNUSED_SLOT(get_AreDevToolsEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override {
    record("settings devtools=" + std::to_string(v ? 1 : 0));
    return S_OK;
  }
  KT_UNUSED_SLOT(get_AreDefaultContextMenusEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override {
    record("settings contextmenu=" + std::to_string(v ? 1 : 0));
    return S_OK;
  }
};

class messageArgs final : public object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  messageArgs(std::wstring source, std::wstring message, bool asString)
      : source_(std::move(source)), message_(std::move(message)), asString_(asString) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override { return copyOut(source_, v); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* v) override {
    if (!asString_) return copyOut(message_, v);
    // A posted string reads back as a JSON string literal.
    std::wstring j = L"\"";
    for (wchar_t c : message_) {
      if (c == L'"' || c == L'\\') j += L'\\';
      j += c;
    }
    return copyOut(j + L"\"", v);
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* v) override {
    if (!asString_) {
      if (v) *v = nullptr;
      return E_INVALIDARG;
    }
    return copyOut(message_, v);
  }

 private:
  std::wstring source_, message_;
  bool asString_;
};

class navigationArgs final : public object<ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit navigationArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return copyOut(uri_, v); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
    *v = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) override {
    *v = FALSE;
    return S_OK;
  }
  KT_UNUSED_SLOT(get_RequestHeaders, IUnknown**)
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override {
    *v = cancel_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
    cancel_ = v;
    return S_OK;
  }
  BOOL cancel_ = FALSE;

 private:
  std::wstring uri_;
};

class newWindowArgs final : public object<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit newWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return copyOut(uri_, v); }
  KT_UNUSED_SLOT(put_NewWindow, ICoreWebView2*)
  KT_UNUSED_SLOT(get_NewWindow, ICoreWebView2**)
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    handled_ = v;
    return S_OK;
  }
  BOOL handled_ = FALSE;

 private:
  std::wstring uri_;
};

// GET of an http:// address, over a plain socket: (status, body), status 0 when it failed. (The
// system's HTTP library would leave a pool thread behind in the launcher's process for good.)
// HTTP/1.0 with the connection closed after the answer, so the body runs to the end of the stream.
std::pair<int, std::string> fetch(const std::wstring& url) {
  const std::string u = utf8(url);
  constexpr std::string_view scheme = "http://";
  if (u.compare(0, scheme.size(), scheme) != 0) return {0, {}};
  const std::size_t slash = u.find('/', scheme.size());
  const std::string authority = u.substr(scheme.size(), slash - scheme.size());
  const std::string path = slash == std::string::npos ? "/" : u.substr(slash, u.find('#', slash) - slash);
  const std::size_t colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return {0, {}};
  std::pair<int, std::string> out{0, {}};
  std::string raw;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
    for (addrinfo* a = found; a; a = a->ai_next) {
      SOCKET sock = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (sock == INVALID_SOCKET) continue;
      const DWORD limit = 10000;  // each read and write waits at most this long
      setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
      setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
      if (connect(sock, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
        if (send(sock, request.data(), static_cast<int>(request.size()), 0) == static_cast<int>(request.size())) {
          char buf[8192];
          int n = 0;
          while (raw.size() < 8 * 1024 * 1024 && (n = recv(sock, buf, sizeof buf, 0)) > 0) raw.append(buf, std::size_t(n));
        }
        closesocket(sock);
        break;
      }
      closesocket(sock);
    }
    freeaddrinfo(found);
  }
  WSACleanup();

  const std::size_t headEnd = raw.find("\r\n\r\n");
  int status = 0;
  if (headEnd == std::string::npos || std::sscanf(raw.c_str(), "HTTP/%*d.%*d %d", &status) != 1) return out;
  out.first = status;
  out.second = raw.substr(headEnd + 4);
  return out;
}

// Keeps an event handler under a fresh token.
template <class H>
HRESULT subscribe(std::map<std::int64_t, H*>& to, std::int64_t& next, H* h, EventRegistrationToken* t,
                  const char* what) {
  record(what);
  if (!h || !t) return E_POINTER;
  h->AddRef();
  t->value = next++;
  to[t->value] = h;
  return S_OK;
}

class view final : public object<ICoreWebView2> {
 public:
  std::map<std::int64_t, ICoreWebView2WebMessageReceivedEventHandler*> messageHandlers;
  std::map<std::int64_t, ICoreWebView2NavigationStartingEventHandler*> navigationHandlers;
  std::map<std::int64_t, ICoreWebView2NewWindowRequestedEventHandler*> newWindowHandlers;
  std::wstring source = L"about:blank";
  bool closed = false;

  ~view() override { dropHandlers(); }

  void dropHandlers() {
    for (auto& [k, h] : messageHandlers) h->Release();
    for (auto& [k, h] : navigationHandlers) h->Release();
    for (auto& [k, h] : newWindowHandlers) h->Release();
    messageHandlers.clear();
    navigationHandlers.clear();
    newWindowHandlers.clear();
  }

  // True when no handler cancelled it.
  bool starting(const std::wstring& uri) {
    bool allowed = true;
    for (auto& [k, h] : navigationHandlers) {
      auto* a = new navigationArgs(uri);
      h->Invoke(this, a);
      allowed = allowed && !a->cancel_;
      a->Release();
    }
    return allowed;
  }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    record("get_Settings");
    if (failing("settings")) return E_FAIL;
    *out = new settings;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override { return copyOut(source, v); }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    const std::wstring target = uri ? uri : L"";
    record("navigate " + utf8(target));
    if (failing("navigate")) return E_FAIL;
    AddRef();
    later([this, target] {
      if (!closed && starting(target)) {
        source = target;
        if (state.surface) SetWindowTextW(state.surface, (L"WebView2 (runtime thử nghiệm)\n" + target).c_str());
        if (state.surface) InvalidateRect(state.surface, nullptr, TRUE);
        // The fetching thread holds this copy of the runtime loaded until it is done.
        HMODULE pin = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&fetch), &pin);
        HANDLE t = CreateThread(
            nullptr, 0,
            [](void* p) -> DWORD {
              auto* job = static_cast<std::pair<std::wstring, HMODULE>*>(p);
              auto got = fetch(job->first);
              const HMODULE pinned = job->second;
              delete job;
              {
                std::lock_guard lock(state.mu);
                state.pageStatus = got.first;
                state.page = std::move(got.second);
              }
              if (pinned) FreeLibraryAndExitThread(pinned, 0);
              return 0;
            },
            new std::pair<std::wstring, HMODULE>(target, pin), 0, nullptr);
        if (t) CloseHandle(t);
      } else {
        record("navigation-cancelled " + utf8(target));
      }
      Release();
    });
    return S_OK;
  }
  KT_UNUSED_SLOT(NavigateToString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return subscribe(navigationHandlers, next_, h, t, "add_NavigationStarting");
  }
  KT_UNUSED_SLOT(remove_NavigationStarting, EventRegistrationToken)
  KT_UNUSED_SLOT(add_ContentLoading, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_ContentLoading, EventRegistrationToken)
  KT_UNUSED_SLOT(add_SourceChanged, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_SourceChanged, EventRegistrationToken)
  KT_UNUSED_SLOT(add_HistoryChanged, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_HistoryChanged, EventRegistrationToken)
  KT_UNUSED_SLOT(add_NavigationCompleted, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_NavigationCompleted, EventRegistrationToken)
  KT_UNUSED_SLOT(add_FrameNavigationStarting, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_FrameNavigationStarting, EventRegistrationToken)
  KT_UNUSED_SLOT(add_FrameNavigationCompleted, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_FrameNavigationCompleted, EventRegistrationToken)
  KT_UNUSED_SLOT(add_ScriptDialogOpening, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_ScriptDialogOpening, EventRegistrationToken)
  KT_UNUSED_SLOT(add_PermissionRequested, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_PermissionRequested, EventRegistrationToken)
  KT_UNUSED_SLOT(add_ProcessFailed, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_ProcessFailed, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR js, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override {
    record("script-before-documents " + utf8(js ? js : L""));
    const HRESULT result = failing("script") ? E_FAIL : S_OK;
    if (h) {
      h->AddRef();
      later([h, result] {
        h->Invoke(result, result == S_OK ? L"1" : nullptr);
        h->Release();
      });
    }
    return S_OK;
  }
  KT_UNUSED_SLOT(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR js, ICoreWebView2ExecuteScriptCompletedHandler* h) override {
    record("execute " + utf8(js ? js : L""));
    if (h) {
      h->AddRef();
      later([h] {
        h->Invoke(S_OK, L"null");
        h->Release();
      });
    }
    return S_OK;
  }
  KT_UNUSED_SLOT(CapturePreview, int, IUnknown*, IUnknown*)
  KT_UNUSED_SLOT(Reload)
  KT_UNUSED_SLOT(PostWebMessageAsJson, LPCWSTR)
  KT_UNUSED_SLOT(PostWebMessageAsString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return subscribe(messageHandlers, next_, h, t, "add_WebMessageReceived");
  }
  KT_UNUSED_SLOT(remove_WebMessageReceived, EventRegistrationToken)
  KT_UNUSED_SLOT(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, IUnknown*)
  KT_UNUSED_SLOT(get_BrowserProcessId, UINT32*)
  KT_UNUSED_SLOT(get_CanGoBack, BOOL*)
  KT_UNUSED_SLOT(get_CanGoForward, BOOL*)
  KT_UNUSED_SLOT(GoBack)
  KT_UNUSED_SLOT(GoForward)
  KT_UNUSED_SLOT(GetDevToolsProtocolEventReceiver, LPCWSTR, IUnknown**)
  KT_UNUSED_SLOT(Stop)
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return subscribe(newWindowHandlers, next_, h, t, "add_NewWindowRequested");
  }

 private:
  std::int64_t next_ = 1;
};

class controller final : public object<ICoreWebView2Controller> {
 public:
  explicit controller(HWND parent) : parent_(parent) {
    static const ATOM cls = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = surfaceProc;
      wc.hInstance = self;
      wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
      wc.lpszClassName = L"KtTestWebViewSurface";
      return RegisterClassW(&wc);
    }();
    (void)cls;
    surface_ = CreateWindowExW(0, L"KtTestWebViewSurface", L"WebView2 (runtime thử nghiệm)",
                               WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent, nullptr, self, nullptr);
    view_ = new view;
    std::lock_guard lock(state.mu);
    state.surface = surface_;
    state.parent = parent;
    state.current = view_;
  }
  ~controller() override {
    if (view_) view_->Release();
  }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
    *v = surface_ && IsWindowVisible(surface_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    record("visible " + std::to_string(v ? 1 : 0));
    if (surface_) ShowWindow(surface_, v ? SW_SHOWNA : SW_HIDE);
    return S_OK;
  }
  KT_UNUSED_SLOT(get_Bounds, RECT*)
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    record("bounds " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
           std::to_string(r.bottom));
    // Below every other child, as the view's own window is: an embedded game stays above it.
    if (surface_)
      SetWindowPos(surface_, HWND_BOTTOM, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOACTIVATE);
    return S_OK;
  }
  KT_UNUSED_SLOT(get_ZoomFactor, double*)
  KT_UNUSED_SLOT(put_ZoomFactor, double)
  KT_UNUSED_SLOT(add_ZoomFactorChanged, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_ZoomFactorChanged, EventRegistrationToken)
  KT_UNUSED_SLOT(SetBoundsAndZoomFactor, RECT, double)
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    record("focus " + std::to_string(static_cast<int>(reason)));
    return S_OK;
  }
  KT_UNUSED_SLOT(add_MoveFocusRequested, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_MoveFocusRequested, EventRegistrationToken)
  KT_UNUSED_SLOT(add_GotFocus, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_GotFocus, EventRegistrationToken)
  KT_UNUSED_SLOT(add_LostFocus, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_LostFocus, EventRegistrationToken)
  KT_UNUSED_SLOT(add_AcceleratorKeyPressed, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_AcceleratorKeyPressed, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* v) override {
    *v = parent_;
    return S_OK;
  }
  KT_UNUSED_SLOT(put_ParentWindow, HWND)
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    record("close");
    if (view_) {
      view_->closed = true;
      view_->dropHandlers();
    }
    std::lock_guard lock(state.mu);
    if (state.current == view_) state.current = nullptr;
    if (state.surface == surface_) state.surface = nullptr;
    if (surface_ && IsWindow(surface_)) DestroyWindow(surface_);
    surface_ = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    view_->AddRef();
    *out = view_;
    return S_OK;
  }

 private:
  HWND parent_;
  HWND surface_ = nullptr;
  view* view_ = nullptr;
};

class environment final : public object<ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    record("controller parent=" + hex(parent));
    if (failing("controller")) return E_FAIL;
    // The browser mode: the view is a page of the browser on KT_WEBVIEW_CDP_PORT.
    if (webviewtest::browser::port())
      return webviewtest::browser::createController({self, record, later}, parent, h);
    const bool fail = failing("controller-handler");
    h->AddRef();
    later([h, parent, fail] {
      if (fail) {
        h->Invoke(E_FAIL, nullptr);
      } else {
        auto* c = new controller(parent);
        h->Invoke(S_OK, c);
        c->Release();
      }
      h->Release();
    });
    return S_OK;
  }
};

HRESULT createEnvironment(const std::string& how, PCWSTR userDataFolder, IUnknown* options,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h) {
  std::string line = "environment " + how + " data=" + (userDataFolder ? utf8(userDataFolder) : "(none)");
  ICoreWebView2EnvironmentOptions* opts = nullptr;
  if (options && SUCCEEDED(options->QueryInterface(ICoreWebView2EnvironmentOptions::iid,
                                                   reinterpret_cast<void**>(&opts))) && opts) {
    line += " target=" + utf8(optionText(opts, &ICoreWebView2EnvironmentOptions::get_TargetCompatibleBrowserVersion));
    line += " arguments=" + utf8(optionText(opts, &ICoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments));
    opts->Release();
  }
  record(line);
  if (!h) return E_POINTER;
  if (failing("environment")) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  const bool fail = failing("environment-handler");
  h->AddRef();
  auto answer = [h, fail] {
    if (fail) {
      h->Invoke(E_FAIL, nullptr);
    } else {
      auto* e = new environment;
      h->Invoke(S_OK, e);
      e->Release();
    }
    h->Release();
  };
  if (!failing("environment-late")) {
    later(answer);
    return S_OK;
  }
  // A slow runtime: the answer comes seconds later, whatever became of the window meanwhile.
  dispatcher();
  std::thread([answer] {
    Sleep(3000);
    PostMessageW(state.dispatcher, runMessage, 1, reinterpret_cast<LPARAM>(new std::function<void()>(answer)));
  }).detach();
  return S_OK;
}

int deliverMessage(const std::wstring& source, const std::wstring& text, bool asString) {
  int delivered = -1;
  onUI([&] {
    view* v = state.current;
    if (!v) return;
    delivered = 0;
    for (auto& [k, h] : std::map(v->messageHandlers)) {
      auto* a = new messageArgs(source, text, asString);
      h->Invoke(v, a);
      a->Release();
      ++delivered;
    }
  });
  return delivered;
}

std::wstring currentSource() { return state.current ? state.current->source : std::wstring(); }

}  // namespace

#define KT_EXPORT extern "C" __declspec(dllexport)

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    // A launcher run as a program of its own is told what to fail, and where to record, by its
    // environment.
    self = instance;
    state.failAt = utf8(envVar(L"KT_WEBVIEW_FAIL"));
    state.logPath = envVar(L"KT_WEBVIEW_LOG");
  }
  if (reason == DLL_PROCESS_DETACH) {
    // Nothing of this copy may outlive it: a later copy registers the classes afresh.
    if (state.dispatcher && IsWindow(state.dispatcher)) DestroyWindow(state.dispatcher);
    UnregisterClassW(L"KtTestWebViewDispatcher", self);
    UnregisterClassW(L"KtTestWebViewSurface", self);
    webviewtest::browser::unload(self);
  }
  return TRUE;
}

// The loader library's entry points.
KT_EXPORT HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR folder, LPWSTR* version) {
  record("version folder=" + (folder ? utf8(folder) : std::string("(none)")));
  if (!version) return E_POINTER;
  if (failing("version")) {
    *version = nullptr;
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  return copyOut(failing("version-empty") ? L"" : L"120.0.2210.91", version);
}

KT_EXPORT HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h) {
  return createEnvironment("loader", userDataFolder, options, h);
}

// The runtime library's entry point.
KT_EXPORT HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool, int runtimeType, PCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h) {
  return createEnvironment("internal type=" + std::to_string(runtimeType), userDataFolder, options, h);
}

// The test's controls.
KT_EXPORT void __cdecl ktTestReset(const char* failAt) {
  std::lock_guard lock(state.mu);
  state.calls.clear();
  state.failAt = failAt ? failAt : "";
  state.pageStatus = 0;
  state.page.clear();
}

KT_EXPORT std::size_t __cdecl ktTestCalls(char* buf, std::size_t cap) {
  std::lock_guard lock(state.mu);
  std::string all;
  for (const auto& c : state.calls) {
    if (!all.empty()) all += '\x1e';
    all += c;
  }
  if (buf) std::memcpy(buf, all.data(), std::min(cap, all.size()));
  return all.size();
}

// Delivers a web message from a document at source; the number of handlers that got it, or -1
// when no view is open.
KT_EXPORT int __cdecl ktTestPostMessage(const wchar_t* source, const wchar_t* message, int asString) {
  return deliverMessage(source ? source : L"", message ? message : L"", asString != 0);
}

// A navigation the page starts: 1 when it went ahead, 0 when cancelled, -1 without a view.
KT_EXPORT int __cdecl ktTestNavigate(const wchar_t* uri) {
  int outcome = -1;
  const std::wstring target = uri ? uri : L"";
  onUI([&] {
    if (view* v = state.current) {
      outcome = v->starting(target) ? 1 : 0;
      if (outcome) v->source = target;
    }
  });
  return outcome;
}

// A window.open of the page: 1 when handled (no window), 0 when the runtime would open one.
KT_EXPORT int __cdecl ktTestNewWindow(const wchar_t* uri) {
  int outcome = -1;
  const std::wstring target = uri ? uri : L"";
  onUI([&] {
    view* v = state.current;
    if (!v) return;
    BOOL handled = FALSE;
    for (auto& [k, h] : std::map(v->newWindowHandlers)) {
      auto* a = new newWindowArgs(target);
      h->Invoke(v, a);
      handled = handled || a->handled_;
      a->Release();
    }
    outcome = handled ? 1 : 0;
  });
  return outcome;
}

KT_EXPORT int __cdecl ktTestPage(char* buf, std::size_t cap, std::size_t* size) {
  std::lock_guard lock(state.mu);
  if (buf) std::memcpy(buf, state.page.data(), std::min(cap, state.page.size()));
  if (size) *size = state.page.size();
  return state.pageStatus;
}

KT_EXPORT HWND __cdecl ktTestParent() {
  std::lock_guard lock(state.mu);
  return state.parent;
}
