// The test web view runtime: a DLL that takes the runtime's place under Wine, as the loader
// library (its two entry points) and as the runtime library (its environment entry point). It
// implements the objects the launcher's window uses, records every call, fetches the page the
// view is sent to, shows a plain stand-in surface where the page would be, and lets a test deliver
// web messages, navigations, new-window requests, keys and process failures on the UI thread.
//
// It is strict where the real runtime is, and records what the real one would not forgive as a
// line beginning "error: " (a test fails on any):
//   - every asynchronous step answers on a later message, late or never, or with a chosen error,
//     as the switches say (see testapi.hpp);
//   - no event is raised while one of its handlers is on the stack, and a handler that runs a
//     nested message loop is an error;
//   - calls after Close fail with the real error; a controller used after its parent window is
//     gone is an error;
//   - its inputs are checked: the data folder, the parent window, the options;
//   - it is unloaded only by the launcher (no test holds it), and an unload after an environment
//     was made ends the process loudly: the real runtime's threads would run on in freed code.
//
// Sections: records and switches; the UI thread (answers, handler guard); the page fetch; the COM
// objects; the entry points and the test's controls.
#include <windows.h>
#include <objbase.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/launcher/web/webview2_windows.hpp"
#include "testpeers/projector/testkit.hpp"
#include "testpeers/webview/browser.hpp"
#include "testpeers/webview/testapi.hpp"

using namespace launcher::webview2;

namespace {

std::string utf8(std::wstring_view w) { return standin::testkit::toUtf8(w); }

std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}
std::string hex(const void* p) { return hex(reinterpret_cast<UINT_PTR>(p)); }

// Hands a string out by the COM convention: the copy comes from CoTaskMemAlloc and the caller
// frees it with CoTaskMemFree.
HRESULT copyOut(std::wstring_view s, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (!*out) return E_OUTOFMEMORY;
  std::copy(s.begin(), s.end(), *out);
  (*out)[s.size()] = L'\0';
  return S_OK;
}

// ---- Records and switches

// How one step answers.
struct stepMode {
  enum kind { next, late, never, fail, refuse, empty } how = next;
  DWORD delay = 0;       // late: milliseconds
  HRESULT hr = E_FAIL;   // fail: the answer's error; refuse: the call's
};

class view;

struct runtimeState {
  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, stepMode> steps;
  int pageStatus = 0;
  std::string page;
  HWND dispatcher = nullptr;  // message-only window on the UI thread
  DWORD uiThread = 0;
  HWND surface = nullptr;
  HWND parent = nullptr;
  view* current = nullptr;
  std::wstring logPath;  // KT_WEBVIEW_LOG: every record is appended there too
  int environments = 0;  // made so far: the library may not go after the first
};
runtimeState state;
HINSTANCE self = nullptr;  // this copy of the runtime: its window classes are its own
std::atomic<int> pendingWork{0};  // threads of this copy still running

void append(const std::wstring& path, const std::string& text) {
  HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  CloseHandle(f);
}

void record(std::string line) {
  std::lock_guard lock(state.mu);
  if (!state.logPath.empty()) append(state.logPath, line + "\n");
  state.calls.push_back(std::move(line));
}

// What the real runtime would not forgive.
void fault(const std::string& what) {
  record("error: " + what);
  const std::string text = "webview-test-runtime: error: " + what + "\n";
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

std::wstring envVar(const wchar_t* name) {
  wchar_t buf[1024];
  const DWORD n = GetEnvironmentVariableW(name, buf, 1024);
  // On success the call returns the length without the terminator; for a value that does not fit
  // it returns the size needed. A value of 1024 characters or more therefore reads as unset, and
  // 1023 is the longest that gets through.
  return n > 0 && n < 1024 ? std::wstring(buf, n) : std::wstring();
}

// The switches: "STEP=MODE" items separated by commas, or the single words of testapi.hpp.
std::map<std::string, stepMode> parseSwitches(std::string_view text) {
  std::map<std::string, stepMode> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string item(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) {
      // The single words.
      const HRESULT notFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
      if (item == "version") out["version"] = {stepMode::refuse, 0, notFound};
      else if (item == "version-empty") out["version"] = {stepMode::empty};
      else if (item == "environment") out["environment"] = {stepMode::refuse, 0, notFound};
      else if (item == "environment-handler") out["environment"] = {stepMode::fail};
      else if (item == "environment-late") out["environment"] = {stepMode::late, 3000};
      else if (item == "controller") out["controller"] = {stepMode::refuse};
      else if (item == "controller-handler") out["controller"] = {stepMode::fail};
      else if (item == "script") out["script"] = {stepMode::fail};
      else if (item == "settings") out["settings"] = {stepMode::refuse};
      else if (item == "navigate") out["navigate"] = {stepMode::refuse};
      else fault("unknown switch " + item);
      continue;
    }
    const std::string step = item.substr(0, eq), mode = item.substr(eq + 1);
    stepMode m;
    const auto number = [&](std::size_t from, int base) { return std::strtoul(mode.c_str() + from, nullptr, base); };
    if (mode == "next") m.how = stepMode::next;
    else if (mode == "never") m.how = stepMode::never;
    else if (mode == "empty") m.how = stepMode::empty;
    else if (mode.starts_with("late:")) m = {stepMode::late, static_cast<DWORD>(number(5, 10))};
    else if (mode.starts_with("fail:")) m = {stepMode::fail, 0, static_cast<HRESULT>(number(5, 16))};
    else if (mode.starts_with("refuse:")) m = {stepMode::refuse, 0, static_cast<HRESULT>(number(7, 16))};
    else if (mode == "fail") m.how = stepMode::fail;
    else if (mode == "refuse") m.how = stepMode::refuse;
    else {
      fault("unknown switch " + item);
      continue;
    }
    out[step] = m;
  }
  return out;
}

stepMode modeOf(const std::string& step) {
  std::lock_guard lock(state.mu);
  auto it = state.steps.find(step);
  return it == state.steps.end() ? stepMode{} : it->second;
}

// The real runtime's answer to a call on a closed view or controller.
const HRESULT errClosed = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// ---- The UI thread

// Work run on the UI thread through the dispatcher window; a probe tells whether a message loop
// ran inside a handler.
constexpr UINT runMessage = WM_APP + 7;
constexpr UINT probeMessage = WM_APP + 8;

int handlerDepth = 0;          // handlers of the launcher's on the stack (UI thread only)
std::string handlerName;       // the outermost of them
std::vector<std::function<void()>> deferred;  // raised while a handler ran, for after it returns

void runDeferred();

LRESULT CALLBACK dispatcherProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == probeMessage) {
    if (handlerDepth > 0) fault("a message loop ran inside the launcher's handler of " + handlerName);
    return 0;
  }
  if (msg == runMessage) {
    auto* f = reinterpret_cast<std::function<void()>*>(lp);
    if (handlerDepth > 0) {
      // A nested loop dispatched the runtime's own work: the real runtime would not raise it now.
      fault("a message loop ran inside the launcher's handler of " + handlerName);
      deferred.push_back(std::move(*f));
    } else {
      (*f)();
    }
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
  state.uiThread = GetCurrentThreadId();
  return state.dispatcher;
}

// Later on the UI thread, from a message of its own.
void later(std::function<void()> f) {
  // Posting returns at once, so the work runs when the thread gets back to its message loop and
  // not inside the call that asked for it. The heap copy is needed because the caller's function
  // is gone by then.
  PostMessageW(dispatcher(), runMessage, 1, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(f))));
}

// After delay milliseconds, from a thread of this copy, then on the UI thread.
void after(DWORD delay, std::function<void()> f) {
  const HWND d = dispatcher();
  ++pendingWork;
  std::thread([d, delay, f = std::move(f)] {
    Sleep(delay);
    PostMessageW(d, runMessage, 1, reinterpret_cast<LPARAM>(new std::function<void()>(f)));
    --pendingWork;
  }).detach();
}

// Answers a step as its switch says: f(hr) on a later message, late, or never.
void answer(const std::string& step, std::function<void(HRESULT)> f) {
  const stepMode m = modeOf(step);
  const HRESULT hr = m.how == stepMode::fail ? m.hr : S_OK;
  switch (m.how) {
    case stepMode::never:
      record("never-answers " + step);
      return;
    case stepMode::late:
      after(m.delay, [f, hr] { f(hr); });
      return;
    default:
      later([f, hr] { f(hr); });
  }
}

// Calls a handler of the launcher's: one at a time, and a probe that finds any message loop it runs.
template <class F>
void invoke(const char* name, F&& f) {
  if (handlerDepth == 0) {
    handlerName = name;
    PostMessageW(dispatcher(), probeMessage, 0, 0);
  }
  ++handlerDepth;
  f();
  --handlerDepth;
  if (handlerDepth == 0) runDeferred();
}

void runDeferred() {
  while (handlerDepth == 0 && !deferred.empty()) {
    auto f = std::move(deferred.front());
    deferred.erase(deferred.begin());
    f();
  }
}

// An event the test raises, on the UI thread from any thread; false when there is no UI thread.
// One raised while a handler runs (a nested loop took the test's message) is an error.
bool onUI(std::function<void()> f) {
  HWND d = state.dispatcher;
  if (!d || !IsWindow(d)) return false;
  std::function<void()> run = [&f] {
    if (handlerDepth > 0) {
      // The event is dropped: what it refers to is the test's, on a stack that does not wait.
      fault("a message loop ran inside the launcher's handler of " + handlerName);
      return;
    }
    f();
  };
  DWORD_PTR ignored = 0;
  return SendMessageTimeoutW(d, runMessage, 0, reinterpret_cast<LPARAM>(&run), SMTO_NORMAL, 30'000, &ignored) != 0;
}

// ---- The page fetch

// GET of an http:// address, over a plain socket: (status, Location, body), status 0 when it
// failed. (The system's HTTP library would leave a pool thread behind in the launcher's process
// for good.) HTTP/1.0 with the connection closed after the answer.
struct fetched {
  int status = 0;
  std::string location, body;
};

fetched fetch(const std::wstring& url) {
  const std::string u = utf8(url);
  constexpr std::string_view scheme = "http://";
  if (u.compare(0, scheme.size(), scheme) != 0) return {};
  const std::size_t slash = u.find('/', scheme.size());
  const std::string authority = u.substr(scheme.size(), slash - scheme.size());
  const std::string path = slash == std::string::npos ? "/" : u.substr(slash, u.find('#', slash) - slash);
  const std::size_t colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return {};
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

  fetched out;
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos || std::sscanf(raw.c_str(), "HTTP/%*d.%*d %d", &out.status) != 1) return {};
  const std::string head = raw.substr(0, headEnd + 2);
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    const std::string line = head.substr(at, end - at);
    if (line.size() > 9 && _strnicmp(line.c_str(), "location:", 9) == 0) {
      out.location = line.substr(9);
      out.location.erase(0, out.location.find_first_not_of(' '));
    }
    at = end == std::string::npos ? head.size() : end + 2;
  }
  out.body = raw.substr(headEnd + 4);
  return out;
}

// An absolute http:// address for a Location answered by the document at base.
std::wstring resolve(const std::wstring& base, const std::string& location) {
  std::wstring loc(location.begin(), location.end());
  if (loc.starts_with(L"http://") || loc.starts_with(L"https://")) return loc;
  const std::size_t slash = base.find(L'/', 7);
  return base.substr(0, slash) + (loc.starts_with(L"/") ? loc : L"/" + loc);
}

// ---- The COM objects

template <class I>
using object = launcher::webview2::comObject<I>;

#define KT_UNUSED_SLOT(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }

std::string flag(BOOL v) { return v ? "1" : "0"; }

class settings final : public object<ICoreWebView2Settings> {
 public:
  KT_UNUSED_SLOT(get_IsScriptEnabled, BOOL*)
  KT_UNUSED_SLOT(put_IsScriptEnabled, BOOL)
  KT_UNUSED_SLOT(get_IsWebMessageEnabled, BOOL*)
  KT_UNUSED_SLOT(put_IsWebMessageEnabled, BOOL)
  KT_UNUSED_SLOT(get_AreDefaultScriptDialogsEnabled, BOOL*)
  KT_UNUSED_SLOT(put_AreDefaultScriptDialogsEnabled, BOOL)
  KT_UNUSED_SLOT(get_IsStatusBarEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override {
    record("settings statusbar=" + flag(v));
    return S_OK;
  }
  KT_UNUSED_SLOT(get_AreDevToolsEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override {
    record("settings devtools=" + flag(v));
    return S_OK;
  }
  KT_UNUSED_SLOT(get_AreDefaultContextMenusEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override {
    record("settings contextmenu=" + flag(v));
    return S_OK;
  }
  KT_UNUSED_SLOT(get_AreHostObjectsAllowed, BOOL*)
  KT_UNUSED_SLOT(put_AreHostObjectsAllowed, BOOL)
  HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = zoomControl;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override {
    record("settings zoomcontrol=" + flag(v));
    zoomControl = v;
    return S_OK;
  }
  KT_UNUSED_SLOT(get_IsBuiltInErrorPageEnabled, BOOL*)
  KT_UNUSED_SLOT(put_IsBuiltInErrorPageEnabled, BOOL)

  static inline BOOL zoomControl = TRUE;  // of the current view
};

// One web message as a handler sees it. asString_ tells whether the page posted a string or a JSON
// value, and the two getters answer differently for each.
class messageArgs final : public object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  messageArgs(std::wstring source, std::wstring message, bool asString)
      : source_(std::move(source)), message_(std::move(message)), asString_(asString) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override { return copyOut(source_, v); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* v) override {
    // A message that is not a string is held as JSON text already and goes out unchanged.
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
    // A message that is not a string has no string form, so the out pointer is cleared and the
    // call fails.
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
  navigationArgs(std::wstring uri, bool user, bool redirected)
      : uri_(std::move(uri)), user_(user), redirected_(redirected) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return copyOut(uri_, v); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = user_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = redirected_;
    return S_OK;
  }
  KT_UNUSED_SLOT(get_RequestHeaders, IUnknown**)
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override {
    if (!v) return E_POINTER;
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
  BOOL user_, redirected_;
};

class newWindowArgs final : public object<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  newWindowArgs(std::wstring uri, bool user) : uri_(std::move(uri)), user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return copyOut(uri_, v); }
  KT_UNUSED_SLOT(put_NewWindow, ICoreWebView2*)
  KT_UNUSED_SLOT(get_NewWindow, ICoreWebView2**)
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    handled_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = handled_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = user_;
    return S_OK;
  }
  BOOL handled_ = FALSE;

 private:
  std::wstring uri_;
  BOOL user_;
};

class processFailedArgs final : public object<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit processFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND k) : kind_(k) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* v) override {
    if (!v) return E_POINTER;
    *v = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

class keyArgs final : public object<ICoreWebView2AcceleratorKeyPressedEventArgs> {
 public:
  explicit keyArgs(UINT key) : key_(key) {}
  HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* v) override {
    if (!v) return E_POINTER;
    *v = COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* v) override {
    if (!v) return E_POINTER;
    *v = key_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT* v) override {
    if (!v) return E_POINTER;
    *v = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_PhysicalKeyStatus(COREWEBVIEW2_PHYSICAL_KEY_STATUS* v) override {
    if (!v) return E_POINTER;
    *v = {1, MapVirtualKeyW(key_, MAPVK_VK_TO_VSC), FALSE, FALSE, FALSE, FALSE};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = handled_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    handled_ = v;
    return S_OK;
  }
  BOOL handled_ = FALSE;

 private:
  UINT key_;
};

// Keeps an event handler under a fresh token.
template <class H>
HRESULT subscribe(std::map<std::int64_t, H*>& to, std::int64_t& next, H* h, EventRegistrationToken* t,
                  const char* what) {
  // Recorded before the arguments are checked, so a refused subscription shows in the log too.
  record(what);
  if (!h || !t) return E_POINTER;
  // The map owns this reference until dropHandlers releases it.
  h->AddRef();
  // The three maps of a view draw on the same counter, so a token is unique across its event
  // kinds. The counter starts at 1, which leaves 0 unused.
  t->value = next++;
  to[t->value] = h;
  return S_OK;
}

template <class H>
void releaseAll(std::map<std::int64_t, H*>& handlers) {
  for (auto& [k, h] : handlers) h->Release();
  handlers.clear();
}

LRESULT CALLBACK surfaceProc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
int deliverMessage(const std::wstring& text, bool asString, const std::wstring* source);

class view final : public object<ICoreWebView2> {
 public:
  std::map<std::int64_t, ICoreWebView2WebMessageReceivedEventHandler*> messageHandlers;
  std::map<std::int64_t, ICoreWebView2NavigationStartingEventHandler*> navigationHandlers, frameHandlers;
  std::map<std::int64_t, ICoreWebView2NewWindowRequestedEventHandler*> newWindowHandlers;
  std::map<std::int64_t, ICoreWebView2ProcessFailedEventHandler*> failedHandlers;
  std::wstring source = L"about:blank";
  bool closed = false;   // Close was called
  bool browserGone = false;  // the browser process died

  ~view() override { dropHandlers(); }

  void dropHandlers() {
    releaseAll(messageHandlers);
    releaseAll(navigationHandlers);
    releaseAll(frameHandlers);
    releaseAll(newWindowHandlers);
    releaseAll(failedHandlers);
  }

  // True when no handler cancelled it.
  bool starting(const std::wstring& uri, bool user, bool redirected, bool frame = false) {
    bool allowed = true;
    for (auto& [k, h] : std::map(frame ? frameHandlers : navigationHandlers)) {
      auto* a = new navigationArgs(uri, user, redirected);
      invoke(frame ? "FrameNavigationStarting" : "NavigationStarting", [&] { h->Invoke(this, a); });
      allowed = allowed && !a->cancel_;
      a->Release();
    }
    return allowed;
  }

  // A top-level navigation to uri: the event, then the fetch; a redirect starts another navigation.
  void go(const std::wstring& uri, bool user, bool redirected);

  bool usable(const char* what) {
    if (!closed && !browserGone) return true;
    record(std::string("refused ") + what + (closed ? " after close" : " after the browser died"));
    return false;
  }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    record("get_Settings");
    if (!out) return E_POINTER;
    if (!usable("get_Settings")) return errClosed;
    if (modeOf("settings").how == stepMode::refuse) return modeOf("settings").hr;
    settings::zoomControl = TRUE;
    *out = new settings;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override { return copyOut(source, v); }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    const std::wstring target = uri ? uri : L"";
    record("navigate " + utf8(target));
    if (!usable("Navigate")) return errClosed;
    if (modeOf("navigate").how == stepMode::refuse) return modeOf("navigate").hr;
    AddRef();
    later([this, target] {
      go(target, false, false);
      Release();
    });
    return S_OK;
  }
  KT_UNUSED_SLOT(NavigateToString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    if (!usable("add_NavigationStarting")) return errClosed;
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
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(IUnknown* h, EventRegistrationToken* t) override {
    if (!usable("add_FrameNavigationStarting")) return errClosed;
    ICoreWebView2NavigationStartingEventHandler* typed = nullptr;
    if (h) typed = static_cast<ICoreWebView2NavigationStartingEventHandler*>(h);
    return subscribe(frameHandlers, next_, typed, t, "add_FrameNavigationStarting");
  }
  KT_UNUSED_SLOT(remove_FrameNavigationStarting, EventRegistrationToken)
  KT_UNUSED_SLOT(add_FrameNavigationCompleted, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_FrameNavigationCompleted, EventRegistrationToken)
  KT_UNUSED_SLOT(add_ScriptDialogOpening, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_ScriptDialogOpening, EventRegistrationToken)
  KT_UNUSED_SLOT(add_PermissionRequested, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_PermissionRequested, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* t) override {
    if (!usable("add_ProcessFailed")) return errClosed;
    return subscribe(failedHandlers, next_, h, t, "add_ProcessFailed");
  }
  KT_UNUSED_SLOT(remove_ProcessFailed, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR js, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override {
    record("script-before-documents " + utf8(js ? js : L""));
    if (!usable("AddScriptToExecuteOnDocumentCreated")) return errClosed;
    if (modeOf("script").how == stepMode::refuse) return modeOf("script").hr;
    if (h) {
      h->AddRef();
      answer("script", [h](HRESULT hr) {
        invoke("AddScriptToExecuteOnDocumentCreated's completion", [&] { h->Invoke(hr, hr == S_OK ? L"1" : nullptr); });
        h->Release();
      });
    }
    return S_OK;
  }
  KT_UNUSED_SLOT(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR js, ICoreWebView2ExecuteScriptCompletedHandler* h) override {
    record("execute " + utf8(js ? js : L""));
    if (!usable("ExecuteScript")) return errClosed;
    if (modeOf("execute").how == stepMode::refuse) return modeOf("execute").hr;
    if (h) {
      h->AddRef();
      answer("execute", [h](HRESULT hr) {
        invoke("ExecuteScript's completion", [&] { h->Invoke(hr, hr == S_OK ? L"null" : nullptr); });
        h->Release();
      });
    }
    return S_OK;
  }
  KT_UNUSED_SLOT(CapturePreview, int, IUnknown*, IUnknown*)
  HRESULT STDMETHODCALLTYPE Reload() override {
    record("reload");
    if (!usable("Reload")) return errClosed;
    AddRef();
    later([this] {
      go(source, false, false);
      Release();
    });
    return S_OK;
  }
  KT_UNUSED_SLOT(PostWebMessageAsJson, LPCWSTR)
  KT_UNUSED_SLOT(PostWebMessageAsString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    if (!usable("add_WebMessageReceived")) return errClosed;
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
    if (!usable("add_NewWindowRequested")) return errClosed;
    return subscribe(newWindowHandlers, next_, h, t, "add_NewWindowRequested");
  }

 private:
  std::int64_t next_ = 1;
};

void view::go(const std::wstring& uri, bool user, bool redirected) {
  if (closed || browserGone) return;
  if (!starting(uri, user, redirected)) {
    record("navigation-cancelled " + utf8(uri));
    return;
  }
  source = uri;
  if (state.surface) {
    SetWindowTextW(state.surface, (L"WebView2 (runtime thử nghiệm)\n" + uri).c_str());
    InvalidateRect(state.surface, nullptr, TRUE);
  }
  // The fetch runs on a thread of this copy, which holds no reference to it: an unload meanwhile
  // is caught when the library goes.
  AddRef();
  ++pendingWork;
  const HWND d = dispatcher();
  std::thread([this, uri, d] {
    fetched got = fetch(uri);
    {
      std::lock_guard lock(state.mu);
      state.pageStatus = got.status;
      state.page = got.body;
    }
    auto* next = new std::function<void()>([this, uri, got] {
      if ((got.status == 301 || got.status == 302 || got.status == 303 || got.status == 307) && !got.location.empty())
        go(resolve(uri, got.location), false, true);
      Release();
    });
    if (!PostMessageW(d, runMessage, 1, reinterpret_cast<LPARAM>(next))) delete next;
    --pendingWork;
  }).detach();
}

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
    // Hidden until the launcher shows it, at the top of its siblings as a new child window is.
    surface_ = CreateWindowExW(0, L"KtTestWebViewSurface", L"WebView2 (runtime thử nghiệm)",
                               WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent, nullptr, self, nullptr);
    view_ = new view;
    std::lock_guard lock(state.mu);
    state.surface = surface_;
    state.parent = parent;
    state.current = view_;
  }
  ~controller() override {
    if (view_) view_->Release();
  }

  std::map<std::int64_t, ICoreWebView2AcceleratorKeyPressedEventHandler*> keyHandlers;
  double zoom = 1.0;

  // A call the controller can take: not closed, its parent window still there.
  bool usable(const char* what) {
    if (closed_) {
      record(std::string("refused ") + what + " after close");
      return false;
    }
    if (!IsWindow(parent_)) {
      fault(std::string("controller used after its parent window was destroyed: ") + what);
      return false;
    }
    return true;
  }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
    if (!v) return E_POINTER;
    if (!usable("get_IsVisible")) return errClosed;
    *v = surface_ && IsWindowVisible(surface_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    record("visible " + std::to_string(v ? 1 : 0));
    if (!usable("put_IsVisible")) return errClosed;
    if (surface_) ShowWindow(surface_, v ? SW_SHOWNA : SW_HIDE);
    return S_OK;
  }
  KT_UNUSED_SLOT(get_Bounds, RECT*)
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    record("bounds " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
           std::to_string(r.bottom));
    if (!usable("put_Bounds")) return errClosed;
    // Where the launcher puts it, keeping its place among the siblings.
    if (surface_)
      SetWindowPos(surface_, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOACTIVATE | SWP_NOZORDER);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* v) override {
    if (!v) return E_POINTER;
    *v = zoom;
    return S_OK;
  }
  KT_UNUSED_SLOT(put_ZoomFactor, double)
  KT_UNUSED_SLOT(add_ZoomFactorChanged, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_ZoomFactorChanged, EventRegistrationToken)
  KT_UNUSED_SLOT(SetBoundsAndZoomFactor, RECT, double)
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    record("focus " + std::to_string(static_cast<int>(reason)));
    if (!usable("MoveFocus")) return errClosed;
    if (surface_) SetFocus(surface_);
    return S_OK;
  }
  KT_UNUSED_SLOT(add_MoveFocusRequested, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_MoveFocusRequested, EventRegistrationToken)
  KT_UNUSED_SLOT(add_GotFocus, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_GotFocus, EventRegistrationToken)
  KT_UNUSED_SLOT(add_LostFocus, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_LostFocus, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* h,
                                                      EventRegistrationToken* t) override {
    if (!usable("add_AcceleratorKeyPressed")) return errClosed;
    return subscribe(keyHandlers, nextKey_, h, t, "add_AcceleratorKeyPressed");
  }
  KT_UNUSED_SLOT(remove_AcceleratorKeyPressed, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* v) override {
    if (!v) return E_POINTER;
    *v = parent_;
    return S_OK;
  }
  KT_UNUSED_SLOT(put_ParentWindow, HWND)
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    if (!usable("NotifyParentWindowPositionChanged")) return errClosed;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    record("close");
    if (closed_) return S_OK;
    if (!IsWindow(parent_)) fault("controller closed after its parent window was destroyed");
    closed_ = true;
    releaseAll(keyHandlers);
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
    if (!out) return E_POINTER;
    if (!usable("get_CoreWebView2")) return errClosed;
    view_->AddRef();
    *out = view_;
    return S_OK;
  }

  // The key as the browser sees it: the launcher's handlers first, then the browser's own
  // shortcut if none handled it. 1 when a handler took it.
  int key(UINT vk, bool ctrl, bool shift, bool alt) {
    BYTE keys[256] = {};
    BYTE saved[256] = {};
    GetKeyboardState(saved);
    std::memcpy(keys, saved, sizeof keys);
    keys[VK_CONTROL] = ctrl ? 0x80 : 0;
    keys[VK_SHIFT] = shift ? 0x80 : 0;
    keys[VK_MENU] = alt ? 0x80 : 0;
    SetKeyboardState(keys);
    BOOL handled = FALSE;
    for (auto& [k, h] : std::map(keyHandlers)) {
      auto* a = new keyArgs(vk);
      invoke("AcceleratorKeyPressed", [&] { h->Invoke(this, a); });
      handled = handled || a->handled_;
      a->Release();
    }
    SetKeyboardState(saved);
    if (handled) return 1;
    // The browser's own.
    if (ctrl && (vk == VK_OEM_PLUS || vk == VK_ADD)) zoomBy(1.1);
    else if (ctrl && (vk == VK_OEM_MINUS || vk == VK_SUBTRACT)) zoomBy(1 / 1.1);
    else if (ctrl && (vk == '0' || vk == VK_NUMPAD0)) zoomBy(1 / zoom);
    else if (vk == VK_F5 || (ctrl && vk == 'R')) {
      if (view_) view_->Reload();
    } else if (ctrl && vk == 'P') record("print");
    else if ((ctrl && (vk == 'F' || vk == 'G')) || vk == VK_F3) record("find");
    return 0;
  }
  // Ctrl and the wheel over the page: zoom when the settings allow it.
  int wheel() {
    if (!settings::zoomControl) return 0;
    zoomBy(1.1);
    return 1;
  }
  void zoomBy(double f) {
    zoom *= f;
    char buf[32];
    std::snprintf(buf, sizeof buf, "zoom %.2f", zoom);
    record(buf);
  }
  view* page() const { return view_; }

 private:
  HWND parent_;
  HWND surface_ = nullptr;
  view* view_ = nullptr;
  bool closed_ = false;
  std::int64_t nextKey_ = 1;
};

controller* currentController = nullptr;  // UI thread only

// What the browser mode takes from here: the record, the UI thread, the switches, the guard.
webviewtest::browser::host browserHost() {
  webviewtest::browser::host h;
  h.self = self;
  h.record = record;
  h.later = later;
  h.answer = answer;
  h.refusal = [](const std::string& step) {
    const stepMode m = modeOf(step);
    return m.how == stepMode::refuse ? m.hr : S_OK;
  };
  h.invoke = [](const char* name, const std::function<void()>& f) { invoke(name, f); };
  h.settings = []() -> ICoreWebView2Settings* { return new settings; };
  return h;
}

class environment final : public object<ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    record("controller parent=" + hex(parent) + " style=" +
           hex(static_cast<std::uint64_t>(static_cast<DWORD>(GetWindowLongW(parent, GWL_STYLE)))));
    if (!h) return E_POINTER;
    if (!IsWindow(parent)) {
      record("refused controller: the parent is not a window");
      return E_INVALIDARG;
    }
    const stepMode m = modeOf("controller");
    if (m.how == stepMode::refuse) return m.hr;
    // The browser mode: the view is a page of the browser on KT_WEBVIEW_CDP_PORT.
    if (webviewtest::browser::port()) return webviewtest::browser::createController(browserHost(), parent, h);
    h->AddRef();
    answer("controller", [h, parent](HRESULT hr) {
      if (FAILED(hr) || !IsWindow(parent)) {
        invoke("CreateCoreWebView2Controller's completion", [&] { h->Invoke(FAILED(hr) ? hr : E_ABORT, nullptr); });
      } else {
        auto* c = new controller(parent);
        currentController = c;
        c->AddRef();  // the runtime's own, for the test's events
        invoke("CreateCoreWebView2Controller's completion", [&] { h->Invoke(S_OK, c); });
        c->Release();
      }
      h->Release();
    });
    return S_OK;
  }
};

// Takes the getter as a member pointer, so one function reads either option. A failed call or a
// null string gives "(none)", which keeps it apart from an option set to the empty string.
template <class T>
std::wstring optionText(T* opts, HRESULT (STDMETHODCALLTYPE T::*get)(LPWSTR*)) {
  LPWSTR v = nullptr;
  if (FAILED((opts->*get)(&v)) || !v) return L"(none)";
  std::wstring s = v;
  CoTaskMemFree(v);
  return s;
}

// "a.b.c.d" of digits.
bool isVersion(const std::wstring& v) {
  int parts = 0, digits = 0;
  for (wchar_t c : v) {
    if (c == L'.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= L'0' && c <= L'9') {
      ++digits;
    } else {
      return false;
    }
  }
  return digits > 0 && parts == 3;
}

HRESULT createEnvironment(const std::string& how, PCWSTR userDataFolder, IUnknown* options,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h) {
  std::string line = "environment " + how + " data=" + (userDataFolder ? utf8(userDataFolder) : "(none)");
  ICoreWebView2EnvironmentOptions* opts = nullptr;
  std::wstring target, arguments;
  if (options && SUCCEEDED(options->QueryInterface(ICoreWebView2EnvironmentOptions::iid,
                                                   reinterpret_cast<void**>(&opts))) && opts) {
    target = optionText(opts, &ICoreWebView2EnvironmentOptions::get_TargetCompatibleBrowserVersion);
    arguments = optionText(opts, &ICoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments);
    line += " target=" + utf8(target) + " arguments=" + utf8(arguments);
    opts->Release();
  }
  record(line);
  if (!h) return E_POINTER;
  // Its inputs, as the real runtime checks them.
  if (!userDataFolder || !*userDataFolder) {
    record("refused environment: no data folder");
    return E_INVALIDARG;
  }
  if (const DWORD a = GetFileAttributesW(userDataFolder);
      a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
    record("refused environment: the data folder is a file");
    return HRESULT_FROM_WIN32(ERROR_DIRECTORY);
  }
  if (options && !opts) {
    record("refused environment: options of an unknown kind");
    return E_INVALIDARG;
  }
  if (opts && ((target != L"(none)" && !target.empty() && !isVersion(target)) ||
               (arguments != L"(none)" && !arguments.empty() && !arguments.starts_with(L"--")))) {
    record("refused environment: options it does not know");
    return E_INVALIDARG;
  }
  const stepMode m = modeOf("environment");
  if (m.how == stepMode::refuse) return m.hr;
  {
    std::lock_guard lock(state.mu);
    ++state.environments;
  }
  h->AddRef();
  answer("environment", [h](HRESULT hr) {
    if (FAILED(hr)) {
      invoke("CreateCoreWebView2Environment's completion", [&] { h->Invoke(hr, nullptr); });
    } else {
      auto* e = new environment;
      invoke("CreateCoreWebView2Environment's completion", [&] { h->Invoke(S_OK, e); });
      e->Release();
    }
    h->Release();
  });
  return S_OK;
}

// ---- Events the test raises

std::wstring currentSource() { return state.current ? state.current->source : std::wstring(); }

// A web message of the current document (or of source); the number of handlers that got it, -1
// without a view.
int deliverMessage(const std::wstring& text, bool asString, const std::wstring* source) {
  int delivered = -1;
  onUI([&, text, asString, from = source ? *source : currentSource()] {
    view* v = state.current;
    if (!v) return;
    delivered = 0;
    for (auto& [k, h] : std::map(v->messageHandlers)) {
      auto* a = new messageArgs(from, text, asString);
      invoke("WebMessageReceived", [&] { h->Invoke(v, a); });
      a->Release();
      ++delivered;
    }
  });
  return delivered;
}

LRESULT CALLBACK surfaceProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COPYDATA) {
    // A web message of the current document from a driving program: UTF-16 text tagged
    // webMessageCopy; answers the number of handlers that got it.
    const auto* cd = reinterpret_cast<const COPYDATASTRUCT*>(lp);
    if (!cd || cd->dwData != webviewtest::webMessageCopy || cd->cbData % sizeof(wchar_t) != 0) return -1;
    const std::wstring text(static_cast<const wchar_t*>(cd->lpData), cd->cbData / sizeof(wchar_t));
    view* v = state.current;
    if (!v) return -1;
    if (handlerDepth > 0) {
      fault("a message loop ran inside the launcher's handler of " + handlerName);
      return -1;
    }
    int delivered = 0;
    for (auto& [k, h] : std::map(v->messageHandlers)) {
      auto* a = new messageArgs(v->source, text, true);
      invoke("WebMessageReceived", [&] { h->Invoke(v, a); });
      a->Release();
      ++delivered;
    }
    return delivered;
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

}  // namespace

#define KT_EXPORT extern "C" __declspec(dllexport)

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    // A launcher is told what to answer, and where to record, by its environment.
    self = instance;
    state.steps = parseSwitches(utf8(envVar(L"KT_WEBVIEW_FAIL")));
    state.logPath = envVar(L"KT_WEBVIEW_LOG");
  }
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    // Unloaded while the process runs on. The real runtime has browser processes and threads by
    // the time its first environment exists: that unload is a crash, so it ends the process here.
    if (state.environments > 0 || pendingWork > 0) {
      fault("the runtime library was unloaded after an environment was made (" + std::to_string(pendingWork.load()) +
            " threads still running)");
      TerminateProcess(GetCurrentProcess(), 70);
    }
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
  const stepMode m = modeOf("version");
  if (m.how == stepMode::refuse) {
    *version = nullptr;
    return m.hr;
  }
  return copyOut(m.how == stepMode::empty ? L"" : L"120.0.2210.91", version);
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
KT_EXPORT void __cdecl ktTestReset(const char* switches) {
  auto steps = parseSwitches(switches ? switches : "");
  std::lock_guard lock(state.mu);
  state.calls.clear();
  state.steps = std::move(steps);
  state.pageStatus = 0;
  state.page.clear();
}

// Returns the full size whatever cap is, so a caller can ask with a null buffer first and then
// fetch. No terminator is written: the records "a" and "bc" make 4 bytes with the separator.
KT_EXPORT std::size_t __cdecl ktTestCalls(char* buf, std::size_t cap) {
  std::lock_guard lock(state.mu);
  std::string all;
  for (const auto& c : state.calls) {
    // A record can itself hold line breaks, as script text does, so the records are parted by a
    // control character.
    if (!all.empty()) all += '\x1e';
    all += c;
  }
  if (buf) std::memcpy(buf, all.data(), std::min(cap, all.size()));
  return all.size();
}

// Delivers a web message from a document at source; the number of handlers that got it, or -1
// when no view is open.
KT_EXPORT int __cdecl ktTestPostMessage(const wchar_t* source, const wchar_t* message, int asString) {
  const std::wstring from = source ? source : L"";
  return deliverMessage(message ? message : L"", asString != 0, &from);
}

// A navigation the page starts (a click on a link): 1 when it went ahead, 0 when cancelled, -1
// without a view.
KT_EXPORT int __cdecl ktTestNavigate(const wchar_t* uri) {
  int outcome = -1;
  const std::wstring target = uri ? uri : L"";
  onUI([&] {
    if (view* v = state.current) {
      outcome = v->starting(target, true, false) ? 1 : 0;
      if (outcome) v->source = target;
    }
  });
  return outcome;
}

// A frame of the page navigates: 1 when it went ahead, 0 when cancelled, -1 without a view.
KT_EXPORT int __cdecl ktTestFrameNavigate(const wchar_t* uri, int userInitiated) {
  int outcome = -1;
  const std::wstring target = uri ? uri : L"";
  onUI([&] {
    if (view* v = state.current) outcome = v->starting(target, userInitiated != 0, false, true) ? 1 : 0;
  });
  return outcome;
}

// The player reloads the page as the browser would (what F5 does when nobody stops it).
KT_EXPORT int __cdecl ktTestReload() {
  int outcome = -1;
  onUI([&] {
    if (view* v = state.current) outcome = SUCCEEDED(v->Reload()) ? 1 : 0;
  });
  return outcome;
}

// A window.open of a frame, with or without a click of the player's: 1 when handled (no window),
// 0 when the runtime would open one, -1 without a view.
KT_EXPORT int __cdecl ktTestNewWindowFrom(const wchar_t* uri, int userInitiated) {
  int outcome = -1;
  const std::wstring target = uri ? uri : L"";
  onUI([&] {
    view* v = state.current;
    if (!v) return;
    BOOL handled = FALSE;
    for (auto& [k, h] : std::map(v->newWindowHandlers)) {
      auto* a = new newWindowArgs(target, userInitiated != 0);
      invoke("NewWindowRequested", [&] { h->Invoke(v, a); });
      handled = handled || a->handled_;
      a->Release();
    }
    outcome = handled ? 1 : 0;
  });
  return outcome;
}

// A window.open after a click.
KT_EXPORT int __cdecl ktTestNewWindow(const wchar_t* uri) { return ktTestNewWindowFrom(uri, 1); }

// A process of the browser failed (a COREWEBVIEW2_PROCESS_FAILED_KIND): the number of handlers
// told, -1 without a view. After the browser process, the view takes no more calls.
KT_EXPORT int __cdecl ktTestProcessFailed(int kind) {
  int told = -1;
  onUI([&] {
    view* v = state.current;
    if (!v) return;
    record("process-failed " + std::to_string(kind));
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) v->browserGone = true;
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED && state.surface) {
      SetWindowTextW(state.surface, L"WebView2 (runtime thử nghiệm)\n(trang đã dừng)");
      InvalidateRect(state.surface, nullptr, TRUE);
    }
    v->AddRef();
    told = 0;
    for (auto& [k, h] : std::map(v->failedHandlers)) {
      auto* a = new processFailedArgs(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind));
      invoke("ProcessFailed", [&] { h->Invoke(v, a); });
      a->Release();
      ++told;
    }
    v->Release();
  });
  return told;
}

// A key pressed in the page: 1 when the launcher took it, 0 when the browser acted on it (its
// zoom, reload, print or find), -1 without a view.
KT_EXPORT int __cdecl ktTestKey(unsigned key, int ctrl, int shift, int alt) {
  int outcome = -1;
  onUI([&] {
    if (currentController && state.current) outcome = currentController->key(key, ctrl, shift, alt);
  });
  return outcome;
}

// Ctrl and the mouse wheel over the page: 1 when the page zoomed, -1 without a view.
KT_EXPORT int __cdecl ktTestCtrlWheel() {
  int outcome = -1;
  onUI([&] {
    if (currentController && state.current) outcome = currentController->wheel();
  });
  return outcome;
}

// Status, size and text are read under one lock, so they belong to the same fetch. A status of 0
// means that no fetch has ended yet or that the last one failed, so a caller that waits for a page
// needs a time limit.
KT_EXPORT int __cdecl ktTestPage(char* buf, std::size_t cap, std::size_t* size) {
  std::lock_guard lock(state.mu);
  if (buf) std::memcpy(buf, state.page.data(), std::min(cap, state.page.size()));
  if (size) *size = state.page.size();
  return state.pageStatus;
}

// The window given to the newest controller, null before the first one. Close does not clear it,
// so it may name a window that is already gone.
KT_EXPORT HWND __cdecl ktTestParent() {
  std::lock_guard lock(state.mu);
  return state.parent;
}
