/*
 * Stands in for a WebView2 environment by driving one page of a running browser over the DevTools
 * protocol. createController starts a set-up thread in which prepare opens the connection, creates
 * and attaches the page and turns its events on; the controller and its view are then made on the
 * UI thread. Both share one page object, which holds the state: their calls become protocol
 * commands sent through it, and replies come back to the UI thread. Events enter at page::onEvent
 * on the reader thread, which answers the urgent ones itself and queues the rest for targetEvent
 * and pageEvent, where the launcher's handlers are called. Close marks the page closed before it
 * takes anything down, since queued work tests that flag.
 */
#include "testpeers/webview/browser.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "lib/json.hpp"
#include "lib/png.hpp"
#include "lib/url.hpp"
#include "lib/wide_windows.hpp"
#include "testpeers/webview/cdp.hpp"

using namespace launcher::webview2;

namespace webviewtest::browser {

namespace {

// The binding the page's chrome.webview.postMessage calls; its calls name the sending context.
constexpr const char* bindingName = "__ktWebviewPost";

// window.chrome.webview in every document, before the launcher's own script: postMessage sends
// the message as JSON through the binding, and messages of the host arrive as "message" events.
constexpr const char* webviewScript = R"js((function () {
  'use strict';
  if (window.chrome && window.chrome.webview) return;
  var binding = window.__ktWebviewPost;
  var target = new EventTarget();
  var webview = {
    postMessage: function (message) {
      var text = JSON.stringify(message);
      if (text === undefined) throw new TypeError('postMessage: the message is not JSON');
      (binding || window.__ktWebviewPost)(text);
    },
    addEventListener: function (type, f, o) { target.addEventListener(type, f, o); },
    removeEventListener: function (type, f, o) { target.removeEventListener(type, f, o); }
  };
  Object.defineProperty(webview, '__ktDeliver', {
    value: function (data) { target.dispatchEvent(new MessageEvent('message', { data: data })); }
  });
  if (!window.chrome) window.chrome = {};
  Object.defineProperty(window.chrome, 'webview', { value: webview, enumerable: true });
})();
)js";

constexpr HRESULT invalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);  // the view is closed
// How long Close lets the browser take to answer Target.closeTarget, since that call holds up the
// UI thread.
constexpr auto shortWait = std::chrono::seconds(5);
const wchar_t* const surfaceClass = L"KtTestWebViewPage";

// Hands out a string by COM's rule: the memory comes from CoTaskMemAlloc and the caller frees it.
// An empty string still gives a block with just the terminator, so null means a failure here and
// not "no text".
HRESULT copyOut(std::wstring_view s, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (!*out) return E_OUTOFMEMORY;
  // A string_view need not end in a zero, so the characters are copied by count and the terminator
  // is written after them; "ab" takes three wchar_t.
  std::copy(s.begin(), s.end(), *out);
  (*out)[s.size()] = L'\0';
  return S_OK;
}

// A missing member, another JSON type and an empty string all come back as "", so callers cannot
// tell them apart.
std::string str(const boost::json::value* v) {
  return v && v->is_string() ? std::string(v->get_string().data(), v->get_string().size()) : std::string();
}

// A JSON number may be held as signed, unsigned or floating, so each form is tried. Fractions are
// cut towards zero (7.9 gives 7), and a missing or non-numeric value reads as 0.
std::int64_t integer(const boost::json::value* v) {
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<std::int64_t>(v->get_double());
  return 0;
}

// The result points into o, so it is good only while o lives and is not changed. Null covers both
// a missing key and a value that is no object.
const boost::json::object* member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

template <class I>
using object = comObject<I>;

// Gives an interface method a body that answers E_NOTIMPL and leaves its out parameters untouched.
// A method the launcher comes to need has to be taken out of this macro and written in full.
#define KT_UNUSED_SLOT(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }

// A message the page posted: its JSON as the page's JSON.stringify wrote it.
class messageArgs final : public object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  messageArgs(std::wstring source, std::string json) : source_(std::move(source)), json_(std::move(json)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override { return copyOut(source_, v); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* v) override { return copyOut(kt::wide(json_), v); }
  // Succeeds only if the page posted a plain string: the JSON "hi" with its quotes gives hi
  // without them, while 5 or {"a":1} gives E_INVALIDARG and a null result.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* v) override {
    auto parsed = kt::json::parse(json_);
    if (!parsed || !parsed->is_string()) {
      if (v) *v = nullptr;
      return E_INVALIDARG;
    }
    return copyOut(kt::wide(str(&*parsed)), v);
  }

 private:
  std::wstring source_;
  std::string json_;
};

// Carries one navigation to one handler and the handler's verdict back. pageEvent reads cancel_ as
// soon as Invoke returns, so a put_Cancel made later has no effect.
class navigationArgs final : public object<ICoreWebView2NavigationStartingEventArgs> {
 public:
  navigationArgs(std::wstring uri, bool user, bool redirected) : uri_(std::move(uri)), user_(user), redirected_(redirected) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return copyOut(uri_, v); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = user_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = redirected_ ? TRUE : FALSE;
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
  bool user_, redirected_;
};

// Like navigationArgs, this is read right after Invoke returns. As put_NewWindow is not
// implemented, a handler can mark the request handled but cannot supply a window of its own.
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
    *v = user_ ? TRUE : FALSE;
    return S_OK;
  }
  BOOL handled_ = FALSE;

 private:
  std::wstring uri_;
  bool user_;
};

class processFailedArgs final : public object<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit processFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* v) override {
    if (!v) return E_POINTER;
    *v = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

template <class H>
HRESULT subscribe(std::map<std::int64_t, H*>& to, std::int64_t& next, H* h, EventRegistrationToken* t) {
  // Tested before AddRef, so a refused call leaves no reference behind and uses up no token.
  if (!h || !t) return E_POINTER;
  h->AddRef();
  // The counter is shared by all handler maps of a page and starts at 1: a navigation handler may
  // get 1 and a message handler 2. The same handler added twice gets two tokens and is called
  // twice, and the maps' order by token is the order of subscription.
  t->value = next++;
  to[t->value] = h;
  return S_OK;
}

template <class H>
HRESULT unsubscribe(std::map<std::int64_t, H*>& from, EventRegistrationToken t) {
  auto it = from.find(t.value);
  // An unknown token counts as success, so removing a handler twice, or after Close has emptied
  // the maps, does nothing.
  if (it == from.end()) return S_OK;
  it->second->Release();
  from.erase(it);
  return S_OK;
}

// One page of the browser and all the view's state. The protocol's events arrive on the
// connection's reader thread and are handed to the UI thread, where every handler of the launcher
// runs; the picture is decoded on the reader thread.
class page : public std::enable_shared_from_this<page> {
 public:
  // Must be owned by a shared_ptr, as command, onEvent and onGone call shared_from_this to keep
  // the page alive until their queued work has run.
  explicit page(host rt) : rt_(std::move(rt)) {}

  host rt_;
  // Set by prepare and left null if the connection could not be opened, which is why command and
  // Close test it.
  std::shared_ptr<cdp::connection> conn;
  // Also compared with frame ids: the page's top frame carries the same id as its target, so a
  // frame id equal to this one means the page's own document.
  std::string targetId;
  unsigned short port = 0;
  // Joined on the UI thread once the set-up has posted its result; destroying the page with this
  // thread still joinable would end the process.
  std::thread setup;

  // UI thread only.
  bool closed = false;
  std::wstring source = L"about:blank";
  std::map<std::int64_t, std::string> contexts;  // execution context -> frame
  std::map<std::string, std::string> frames;     // frame -> document address
  std::set<std::string> children;                // pages this page opened
  int closesOwed = 0;                            // new windows handled before their page showed
  std::map<std::int64_t, ICoreWebView2WebMessageReceivedEventHandler*> messageHandlers;
  std::map<std::int64_t, ICoreWebView2NavigationStartingEventHandler*> navigationHandlers;
  std::map<std::int64_t, ICoreWebView2NewWindowRequestedEventHandler*> newWindowHandlers;
  std::map<std::int64_t, ICoreWebView2ProcessFailedEventHandler*> failureHandlers;
  std::map<std::int64_t, ICoreWebView2AcceleratorKeyPressedEventHandler*> keyHandlers;
  std::int64_t nextToken = 1;
  bool browserGone = false;  // the browser went: the view takes no more calls
  // Calls of the launcher are refused in either state. Close tests closed alone, so it still
  // cleans up after the browser has gone.
  [[nodiscard]] bool gone() const { return closed || browserGone; }
  // The sender given to handlers, not counted here: the controller holds the reference and sets
  // this in its constructor.
  ICoreWebView2* sender = nullptr;
  // The UI thread's own copy of the window handle; the reader thread uses surfaceForPaint_ under
  // the lock.
  HWND surface = nullptr;
  // Starts true to match prepare, which already starts the screencast.
  bool visible = true;
  RECT bounds{};

  // Returned as a copy made under the lock, because the set-up thread writes the session while
  // other threads read it.
  std::string sessionId() const {
    std::lock_guard lock(mu_);
    return session_;
  }
  void setSession(std::string s) {
    std::lock_guard lock(mu_);
    session_ = std::move(s);
  }

  // A command of the page; done runs on the UI thread, also after Close (with the connection's
  // error), so that it can let go of what it holds.
  void command(std::string_view method, boost::json::object params, std::function<void(cdp::reply)> done = {}) {
    // Controllers and views are made only after prepare succeeded, so their commands find a
    // connection here.
    if (!conn) return;
    std::function<void(cdp::reply)> back;
    if (done) {
      // The reply does not arrive on the UI thread, so done is wrapped and queued there. Holding
      // self keeps the page alive until done has run, and mutable lets done and the reply be moved
      // instead of copied.
      back = [self = shared_from_this(), done = std::move(done)](cdp::reply r) mutable {
        self->rt_.later([self, done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
      };
    }
    conn->send(method, std::move(params), sessionId(), std::move(back));
  }

  // Releases the reference subscribe took for each handler. Close and the view's destructor both
  // come here; clearing the maps makes the second call find nothing, so no handler is released
  // twice. Doing it at Close also breaks a cycle in which a handler holds the view.
  void dropHandlers() {
    for (auto& [k, h] : messageHandlers) h->Release();
    for (auto& [k, h] : navigationHandlers) h->Release();
    for (auto& [k, h] : newWindowHandlers) h->Release();
    for (auto& [k, h] : failureHandlers) h->Release();
    for (auto& [k, h] : keyHandlers) h->Release();
    messageHandlers.clear();
    navigationHandlers.clear();
    newWindowHandlers.clear();
    failureHandlers.clear();
    keyHandlers.clear();
  }

  // A process of the browser failed, as far as the protocol tells: the page's renderer (crashed)
  // or the browser itself (its connection ended).
  void failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    // The end of the browser is reported once at most, and after it no renderer failure is
    // reported. A renderer failure sets no flag, so a later one is reported again.
    if (closed || browserGone) return;
    rt_.record("process-failed " + std::to_string(static_cast<int>(kind)));
    // Set before the handlers run, so a call they make on the view is already refused with
    // invalidState.
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) browserGone = true;
    // Walks a copy of the map, so that a handler which subscribes during the call does not change
    // what is being walked.
    for (auto& [k, h] : std::map(failureHandlers)) {
      auto* a = new processFailedArgs(kind);
      rt_.invoke("ProcessFailed", [&] { h->Invoke(sender, a); });
      // Drops the page's own reference; a handler that wants the arguments after its call must
      // have taken one itself.
      a->Release();
    }
  }

  // On the reader thread: what must be answered at once is answered here, the rest goes to the
  // UI thread in order.
  void onEvent(const cdp::event& e) {
    // Tested before the session filter, because these events concern the browser's targets and do
    // not come under the page's session.
    if (e.method == "Target.targetCreated" || e.method == "Target.targetDestroyed" ||
        e.method == "Target.detachedFromTarget") {
      rt_.later([self = shared_from_this(), e] { self->targetEvent(e); });
      return;
    }
    // The test for an empty session matters before prepare has stored one: without it, an event
    // with no session would equal the still empty sessionId().
    if (e.session.empty() || e.session != sessionId()) return;
    if (e.method == "Page.screencastFrame") {
      // The browser holds back further pictures until this one is acknowledged, so it is done
      // before the slower decoding. The sessionId in the parameters is the screencast's number,
      // while e.session is the attached session the command goes to.
      conn->send("Page.screencastFrameAck", {{"sessionId", integer(e.params.if_contains("sessionId"))}}, e.session, {});
      picture(cdp::text(e.params, "data"));
      return;
    }
    if (e.method == "Fetch.requestPaused" && cdp::text(e.params, "frameId") != targetId) {
      // A frame's document: frames navigate freely, as the view's own navigation filter sees only
      // the page's.
      conn->send("Fetch.continueRequest", {{"requestId", cdp::text(e.params, "requestId")}}, e.session, {});
      return;
    }
    // The event is copied into the task, since the reference is the reader thread's and the task
    // runs later.
    rt_.later([self = shared_from_this(), e] { self->pageEvent(e); });
  }

  void onGone() {
    // Queued like the events, so that those which came before the connection ended are handled
    // first.
    rt_.later([self = shared_from_this()] { self->failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED); });
  }

  void targetEvent(const cdp::event& e) {
    if (closed) return;
    if (e.method == "Target.targetCreated") {
      const auto* info = member(e.params, "targetInfo");
      // Discovery reports targets of the whole browser; just those that name this page as their
      // opener are of interest.
      if (!info || cdp::text(*info, "openerId") != targetId) return;
      const std::string child = cdp::text(*info, "targetId");
      // A new window is announced by two events, Page.windowOpen and Target.targetCreated, and
      // either may be handled first. If the handled windowOpen came first, with no child known, it
      // raised closesOwed from 0 to 1; this event takes it back to 0 and closes the child.
      // Otherwise the child is noted in children until its windowOpen is handled.
      if (closesOwed > 0) {
        --closesOwed;
        closeChild(child);
      } else {
        children.insert(child);
      }
      return;
    }
    // Tested before the general case below, which takes a destroyed target for a page this page
    // opened. The session is compared too, as a detach names the session and not the target.
    if ((e.method == "Target.targetDestroyed" && cdp::text(e.params, "targetId") == targetId) ||
        (e.method == "Target.detachedFromTarget" && cdp::text(e.params, "sessionId") == sessionId())) {
      // Closed from outside, or the browser is going (its end comes next): no failure of its own.
      rt_.record("page-gone");
      return;
    }
    if (e.method == "Target.targetDestroyed") children.erase(cdp::text(e.params, "targetId"));
  }

  void closeChild(const std::string& id) {
    children.erase(id);
    conn->send("Target.closeTarget", {{"targetId", id}}, {}, {});
  }

  void pageEvent(const cdp::event& e) {
    if (closed) return;
    const auto& p = e.params;
    if (e.method == "Runtime.executionContextCreated") {
      const auto* c = member(p, "context");
      const auto* aux = c ? member(*c, "auxData") : nullptr;
      if (!aux) return;
      // Only a frame's default context is entered. A binding call from another context, such as an
      // isolated world, then finds no frame and is dropped.
      const auto* isDefault = aux->if_contains("isDefault");
      if (isDefault && isDefault->is_bool() && isDefault->get_bool())
        contexts[integer(c->if_contains("id"))] = cdp::text(*aux, "frameId");
    } else if (e.method == "Runtime.executionContextDestroyed") {
      contexts.erase(integer(p.if_contains("executionContextId")));
    } else if (e.method == "Runtime.executionContextsCleared") {
      contexts.clear();
    } else if (e.method == "Page.frameNavigated") {
      const auto* f = member(p, "frame");
      if (!f) return;
      // The protocol reports the fragment apart from the address, so the two are joined: "a/b" and
      // "#c" give "a/b#c".
      const std::string url = cdp::text(*f, "url") + cdp::text(*f, "urlFragment");
      frames[cdp::text(*f, "id")] = url;
      // A frame without a parent is the top one, and its address is what get_Source returns.
      if (!f->contains("parentId")) source = kt::wide(url);
    } else if (e.method == "Page.navigatedWithinDocument") {
      // The document stays, as after a change of fragment, so contexts are left as they are and
      // just the address is updated.
      const std::string frame = cdp::text(p, "frameId");
      frames[frame] = cdp::text(p, "url");
      if (frame == targetId) source = kt::wide(cdp::text(p, "url"));
    } else if (e.method == "Page.frameRequestedNavigation") {
      // The page's own navigation: a click on a link or a form sent is the user's, a script's is not.
      if (cdp::text(p, "frameId") == targetId) {
        const std::string why = cdp::text(p, "reason");
        // The rfind from position 0 is a test for a prefix, so "formSubmissionGet" and
        // "formSubmissionPost" both count, while "scriptInitiated" does not. The flag waits for
        // the Fetch.requestPaused of the same navigation.
        userNavigation_ = why == "anchorClick" || why.rfind("formSubmission", 0) == 0;
      }
    } else if (e.method == "Page.frameDetached") {
      frames.erase(cdp::text(p, "frameId"));
    } else if (e.method == "Runtime.bindingCalled") {
      // The page may have other bindings; calls of those are no web messages.
      if (cdp::text(p, "name") != bindingName) return;
      // Two lookups find the sender's address: context 3 leads to its frame, and the frame to the
      // document it shows. The handler thus sees the address of the frame that posted, which need
      // not be the page's.
      const auto ctx = contexts.find(integer(p.if_contains("executionContextId")));
      const auto frame = ctx == contexts.end() ? frames.end() : frames.find(ctx->second);
      if (frame == frames.end()) return;  // a document that is already gone
      rt_.record("message " + frame->second);
      const std::wstring from = kt::wide(frame->second);
      const std::string json = cdp::text(p, "payload");
      for (auto& [k, h] : std::map(messageHandlers)) {
        // A handler may call Close, which releases the remaining handlers, and the copied map
        // holds no references of its own.
        if (closed) break;
        auto* a = new messageArgs(from, json);
        rt_.invoke("WebMessageReceived", [&] { h->Invoke(sender, a); });
        a->Release();
      }
    } else if (e.method == "Fetch.requestPaused") {
      const std::string id = cdp::text(p, "requestId");
      const auto* req = member(p, "request");
      const std::string url = req ? cdp::text(*req, "url") : "";
      // The protocol adds this member when the request follows from a redirect, so its presence is
      // enough.
      const bool redirected = p.contains("redirectedRequestId");
      bool allowed = true;
      for (auto& [k, h] : std::map(navigationHandlers)) {
        auto* a = new navigationArgs(kt::wide(url), userNavigation_, redirected);
        rt_.invoke("NavigationStarting", [&] { h->Invoke(sender, a); });
        // One cancel is enough and a later handler cannot undo it, yet the later ones are still
        // asked. With no handler the navigation is allowed.
        allowed = allowed && !a->cancel_;
        a->Release();
      }
      const std::string user = userNavigation_ ? " user=1" : " user=0";
      // The flag serves one request. A click that leads to a redirect is thus recorded first with
      // user=1 and then, for the redirected request, with user=0, unless another
      // Page.frameRequestedNavigation comes between.
      userNavigation_ = false;
      // A handler may have called Close, and then the page is gone and there is no request left to
      // answer.
      if (closed) return;
      // The browser holds the request until it gets one of these two answers, so each way through
      // must send one.
      if (allowed) {
        rt_.record("navigation " + url + user);
        command("Fetch.continueRequest", {{"requestId", id}});
      } else {
        rt_.record("navigation-cancelled " + url + user);
        command("Fetch.failRequest", {{"requestId", id}, {"errorReason", "Aborted"}});
      }
    } else if (e.method == "Page.windowOpen") {
      const std::string url = cdp::text(p, "url");
      const auto* gesture = p.if_contains("userGesture");
      const bool user = gesture && gesture->is_bool() && gesture->get_bool();
      BOOL handled = FALSE;
      for (auto& [k, h] : std::map(newWindowHandlers)) {
        auto* a = new newWindowArgs(kt::wide(url), user);
        rt_.invoke("NewWindowRequested", [&] { h->Invoke(sender, a); });
        // One handler that sets Handled is enough, and a later one cannot take it back.
        handled = handled || a->handled_;
        a->Release();
      }
      rt_.record("new-window " + url + " user=" + (user ? "1" : "0") + " handled=" + (handled ? "1" : "0"));
      // A window nobody handled stays open as the browser made it.
      if (!handled || closed) return;
      // Handled without a window given: the page the browser opened for it goes again.
      if (!children.empty())
        closeChild(*children.rbegin());
      else
        ++closesOwed;
    } else if (e.method == "Inspector.targetCrashed") {
      failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    }
  }

  // The page's picture, painted into the view's window.
  void picture(const std::string& base64) {
    const auto bytes = cdp::fromBase64(base64);
    auto img = kt::decodePNG(bytes);
    // A picture that cannot be decoded is skipped, and the last good one stays on show.
    if (!img) return;
    std::vector<unsigned char> bgra(img->rgba.size());
    // The decoder gives red, green, blue, alpha, while a 32-bit DIB wants blue first: 10, 20, 30,
    // 80 becomes 30, 20, 10, 255. The alpha is set to opaque.
    for (std::size_t i = 0; i + 3 < img->rgba.size(); i += 4) {
      bgra[i] = img->rgba[i + 2];
      bgra[i + 1] = img->rgba[i + 1];
      bgra[i + 2] = img->rgba[i];
      bgra[i + 3] = 0xff;
    }
    HWND w = nullptr;
    {
      // Decoding and reordering are done by now, so the lock is held just for the exchange. Size
      // and pixels change together, or paint could read the new size with the old, smaller buffer.
      std::lock_guard lock(mu_);
      frameW_ = img->width;
      frameH_ = img->height;
      frame_ = std::move(bgra);
      w = surfaceForPaint_;
    }
    // Called after the lock is let go, with a copy of the handle, so no window function runs while
    // paint might be waiting for mu_.
    if (w) invalidateUncovered(w);
  }

  // The page is painted only around the windows the launcher placed over the view (the embedded
  // game), which draw themselves.
  static void invalidateUncovered(HWND w) {
    RECT client;
    GetClientRect(w, &client);
    HRGN rgn = CreateRectRgnIndirect(&client);
    // GW_HWNDPREV goes up the z-order, so the loop meets just the siblings above the surface. With
    // a client area of 800 by 600 and a visible sibling from 100,100 to 300,200, that rectangle is
    // cut out and the rest is repainted.
    for (HWND above = GetWindow(w, GW_HWNDPREV); above; above = GetWindow(above, GW_HWNDPREV)) {
      if (!IsWindowVisible(above)) continue;
      RECT r;
      GetWindowRect(above, &r);
      // GetWindowRect gives screen coordinates, while the region is in the surface's client
      // coordinates; the rectangle is mapped as its two corner points.
      MapWindowPoints(HWND_DESKTOP, w, reinterpret_cast<POINT*>(&r), 2);
      HRGN cut = CreateRectRgnIndirect(&r);
      CombineRgn(rgn, rgn, cut, RGN_DIFF);
      // A region object is made on each pass and CombineRgn does not take it over, so it is
      // deleted here or it would leak with every picture.
      DeleteObject(cut);
    }
    // FALSE leaves out the erasing of the background, as paint covers the area itself.
    InvalidateRgn(w, rgn, FALSE);
    DeleteObject(rgn);
  }


  void paint(HWND w) {
    PAINTSTRUCT ps;
    // Needed even when there is no picture yet: BeginPaint marks the area as painted, and without
    // it Windows would go on sending WM_PAINT.
    HDC dc = BeginPaint(w, &ps);
    RECT r;
    GetClientRect(w, &r);
    // Held until the drawing is done, because SetDIBitsToDevice reads straight from frame_, which
    // picture replaces on the reader thread.
    std::lock_guard lock(mu_);
    // Until the first picture has come, the surface is filled with a plain dark colour.
    if (frame_.empty()) {
      HBRUSH b = CreateSolidBrush(RGB(0x10, 0x14, 0x20));
      FillRect(dc, &r, b);
      DeleteObject(b);
    } else {
      BITMAPINFO bi{};
      bi.bmiHeader.biSize = sizeof bi.bmiHeader;
      bi.bmiHeader.biWidth = static_cast<LONG>(frameW_);
      // A negative height tells GDI that the rows run from the top down, as in the decoded
      // picture; a positive one would show it upside down.
      bi.bmiHeader.biHeight = -static_cast<LONG>(frameH_);
      bi.bmiHeader.biPlanes = 1;
      bi.bmiHeader.biBitCount = 32;
      bi.bmiHeader.biCompression = BI_RGB;
      // Drawn pixel for pixel from the top left corner, without scaling. The sizes agree because
      // put_Bounds gives the browser the view's size with a scale factor of 1.
      SetDIBitsToDevice(dc, 0, 0, frameW_, frameH_, 0, 0, 0, frameH_, frame_.data(), &bi, DIB_RGB_COLORS);
    }
    EndPaint(w, &ps);
  }

  // Keeps both copies of the handle in step. Close passes null before it destroys the window, so
  // pictures that arrive afterwards find nothing to repaint.
  void setSurface(HWND w) {
    surface = w;
    std::lock_guard lock(mu_);
    surfaceForPaint_ = w;
  }

  // Navigate of the launcher: its NavigationStarting is not the user's.
  void markNavigate() { userNavigation_ = false; }

 private:
  // Guards the session, the picture with its size, and surfaceForPaint_, which more than one
  // thread uses. It is not recursive: code that holds it must not call sessionId, setSession or
  // setSurface.
  mutable std::mutex mu_;
  std::string session_;
  std::vector<unsigned char> frame_;
  std::uint32_t frameW_ = 0, frameH_ = 0;
  HWND surfaceForPaint_ = nullptr;
  bool userNavigation_ = false;  // the next navigation of the page is the user's (UI thread)
};

LRESULT CALLBACK surfaceProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  // Null for messages that come before WM_NCCREATE, which is why WM_PAINT tests it. The window
  // holds no reference to the page; the controller keeps the page alive and destroys the window in
  // Close.
  auto* p = reinterpret_cast<page*>(GetWindowLongPtrW(w, GWLP_USERDATA));
  // Stores the page that the controller passed to CreateWindowExW. The message still goes on to
  // DefWindowProcW, whose answer lets the creation continue.
  if (msg == WM_NCCREATE) {
    SetWindowLongPtrW(w, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
  } else if (msg == WM_PAINT && p) {
    p->paint(w);
    return 0;
  } else if (msg == WM_ERASEBKGND) {
    // Says the background is erased although nothing was drawn: paint fills the area, and erasing
    // first would make it flicker.
    return 1;
  } else if (msg == WM_NCHITTEST) {
    // Mouse input passes through to the window beneath, so the surface only shows the picture.
    return HTTRANSPARENT;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

// The view's methods turn calls into commands of the shared page. S_OK from them means that the
// command was handed over, not that the browser has carried it out; the outcome comes through a
// completion or an event.
class view final : public object<ICoreWebView2> {
 public:
  explicit view(std::shared_ptr<page> p) : p_(std::move(p)) {}
  // Covers handlers added to a view that outlives its controller's Close or was never closed;
  // after a Close the maps are normally empty already.
  ~view() override { p_->dropHandlers(); }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    if (!out) return E_POINTER;
    if (p_->gone()) return invalidState;
    // The host can make a step fail: its failing HRESULT is returned unchanged, before the
    // settings are handed out.
    if (const HRESULT hr = p_->rt_.refusal("settings"); FAILED(hr)) return hr;
    *out = p_->rt_.settings();
    return S_OK;
  }
  // Has no test of gone(), so the last address can still be read after Close.
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override { return copyOut(p_->source, v); }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    const std::string target = kt::narrow(uri ? uri : L"");
    // Recorded before the checks, so the test's record also shows calls that are then refused.
    p_->rt_.record("navigate " + target);
    if (p_->gone()) return invalidState;
    auto u = kt::parseURL(target);
    // An address without a scheme is refused here, without asking the browser.
    if (!u || u->scheme.empty()) return E_INVALIDARG;
    if (const HRESULT hr = p_->rt_.refusal("navigate"); FAILED(hr)) return hr;
    // Clears what an earlier click may have left, for instance one whose navigation never reached
    // a request. It has to come before the command, whose request reads the flag.
    p_->markNavigate();
    p_->command("Page.navigate", {{"url", target}});
    return S_OK;
  }
  KT_UNUSED_SLOT(NavigateToString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    p_->rt_.record("add_NavigationStarting");
    if (p_->gone()) return invalidState;
    return subscribe(p_->navigationHandlers, p_->nextToken, h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken t) override {
    return unsubscribe(p_->navigationHandlers, t);
  }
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
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* t) override {
    p_->rt_.record("add_ProcessFailed");
    if (p_->gone()) return invalidState;
    return subscribe(p_->failureHandlers, p_->nextToken, h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken t) override {
    return unsubscribe(p_->failureHandlers, t);
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR js, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override {
    p_->rt_.record("script-before-documents");
    if (p_->gone()) return invalidState;
    if (!js) return E_INVALIDARG;
    // The completion comes after this method has returned, so the handler needs a reference until
    // then. Each way through the callback gives it back once: at Close without a call, otherwise
    // after Invoke.
    if (h) h->AddRef();
    p_->command("Page.addScriptToEvaluateOnNewDocument", {{"source", kt::narrow(js)}}, [h, p = p_](cdp::reply r) {
      if (!h) return;
      if (p->closed) {  // no completion after Close
        h->Release();
        return;
      }
      const std::wstring id = kt::wide(cdp::text(r.result, "identifier"));
      // The identifier and the outcome are taken out of the reply here, as the reply is gone by
      // the time the answer is given.
      const bool taken = !r.error;
      p->rt_.answer("script", [h, p, id, taken](HRESULT hr) {
        // A failure chosen by the host is passed on as it is; an error of the browser only turns a
        // success into E_FAIL.
        if (SUCCEEDED(hr) && !taken) hr = E_FAIL;
        p->rt_.invoke("AddScriptToExecuteOnDocumentCreated's completion",
                      [&] { h->Invoke(hr, SUCCEEDED(hr) ? id.c_str() : nullptr); });
        h->Release();
      });
    });
    return S_OK;
  }
  KT_UNUSED_SLOT(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR js, ICoreWebView2ExecuteScriptCompletedHandler* h) override {
    if (p_->gone()) return invalidState;
    if (!js) return E_INVALIDARG;
    // Held for the completion and released once on each way through, as in
    // AddScriptToExecuteOnDocumentCreated.
    if (h) h->AddRef();
    // returnByValue asks for the value itself; without it an object would come back as a mere
    // handle with no value to encode.
    p_->command("Runtime.evaluate", {{"expression", kt::narrow(js)}, {"returnByValue", true}},
                [h, p = p_](cdp::reply r) {
                  if (!h) return;
                  if (p->closed) {  // no completion after Close
        h->Release();
        return;
      }
                  // The script's value as JSON; undefined, a failure or a thrown exception is null.
                  std::string json = "null";
                  const auto* res = member(r.result, "result");
                  // The script 1+1 gives 2, and "a" gives the JSON text with its quotes; undefined
                  // has no value member and stays null. A script that throws still completes with
                  // success and null, as just a protocol error clears ran below.
                  if (!r.error && res && !r.result.contains("exceptionDetails")) {
                    if (const auto* v = res->if_contains("value")) json = kt::json::encode(*v);
                  }
                  const bool ran = !r.error;
                  p->rt_.answer("execute", [h, p, json, ran](HRESULT hr) {
                    if (SUCCEEDED(hr) && !ran) hr = E_FAIL;
                    const std::wstring w = kt::wide(json);
                    p->rt_.invoke("ExecuteScript's completion", [&] { h->Invoke(hr, SUCCEEDED(hr) ? w.c_str() : nullptr); });
                    h->Release();
                  });
                });
    return S_OK;
  }
  KT_UNUSED_SLOT(CapturePreview, int, IUnknown*, IUnknown*)
  HRESULT STDMETHODCALLTYPE Reload() override {
    p_->rt_.record("reload");
    if (p_->gone()) return invalidState;
    if (const HRESULT hr = p_->rt_.refusal("reload"); FAILED(hr)) return hr;
    // As for Navigate, a reload asked for by the launcher is not the user's.
    p_->markNavigate();
    p_->command("Page.reload", {});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    if (p_->gone()) return invalidState;
    const std::string text = kt::narrow(json ? json : L"");
    // Parsed and encoded anew because post puts the text into a script expression: text that is no
    // JSON is refused instead of being run as part of that script.
    auto parsed = kt::json::parse(text);
    if (!parsed) return E_INVALIDARG;
    return post(kt::json::encode(*parsed));
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR s) override {
    if (p_->gone()) return invalidState;
    // The string is encoded as JSON, so quotes and line breaks in it are escaped before post puts
    // it into the script. A null pointer is sent as an empty string.
    return post(kt::json::encode(boost::json::value(boost::json::string(kt::narrow(s ? s : L"")))));
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    p_->rt_.record("add_WebMessageReceived");
    if (p_->gone()) return invalidState;
    return subscribe(p_->messageHandlers, p_->nextToken, h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken t) override {
    return unsubscribe(p_->messageHandlers, t);
  }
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
    p_->rt_.record("add_NewWindowRequested");
    if (p_->gone()) return invalidState;
    return subscribe(p_->newWindowHandlers, p_->nextToken, h, t);
  }

 private:
  // A message of the host to the top document: a "message" event whose data is the JSON's value.
  HRESULT post(const std::string& json) {
    // The message {"a":1} ends the expression with __ktDeliver({"a":1}), so the JSON is read as a
    // script literal and the page gets an object. The && chain makes it do nothing in a document
    // without chrome.webview. No completion is given, so the launcher does not learn of that.
    p_->command("Runtime.evaluate",
                {{"expression", "window.chrome && window.chrome.webview && window.chrome.webview.__ktDeliver(" + json + ")"}});
    return S_OK;
  }
  std::shared_ptr<page> p_;
};

// Owns the view and the surface window and ends the page. It must be made on the UI thread, since
// a window belongs to the thread that creates it.
class controller final : public object<ICoreWebView2Controller> {
 public:
  controller(std::shared_ptr<page> p, HWND parent) : p_(std::move(p)), parent_(parent) {
    // A static local, so the window class is registered with the first controller and used again
    // by the later ones.
    static const ATOM cls = [this] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = surfaceProc;
      wc.hInstance = p_->rt_.self;
      wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
      wc.lpszClassName = surfaceClass;
      return RegisterClassW(&wc);
    }();
    (void)cls;
    // The page pointer reaches surfaceProc as the creation parameter. The window starts with no
    // size until put_Bounds, and WS_CLIPSIBLINGS keeps its painting out of siblings that lie over
    // it.
    HWND w = CreateWindowExW(0, surfaceClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent,
                             nullptr, p_->rt_.self, p_.get());
    p_->setSurface(w);
    // The reference that comes with new is the controller's own and is released in the destructor;
    // get_CoreWebView2 adds one for each caller.
    view_ = new view(p_);
    p_->sender = view_;
  }
  ~controller() override {
    // Comes before the release of the view. If the launcher closed the controller itself, this
    // second Close returns at once.
    Close();
    view_->Release();
  }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = p_->visible ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    p_->rt_.record("visible " + std::to_string(v ? 1 : 0));
    if (p_->gone()) return invalidState;
    p_->visible = v != FALSE;
    // SW_SHOWNA shows the surface without activating it, so the focus stays where it is.
    if (p_->surface) ShowWindow(p_->surface, v ? SW_SHOWNA : SW_HIDE);
    // A hidden view draws nothing: the browser stops sending its pictures.
    if (v)
      p_->command("Page.startScreencast", {{"format", "png"}});
    else
      p_->command("Page.stopScreencast", {});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* r) override {
    if (!r) return E_POINTER;
    *r = p_->bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    p_->rt_.record("bounds " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) +
                   " " + std::to_string(r.bottom));
    if (p_->gone()) return invalidState;
    p_->bounds = r;
    // Below every other child, as the view's own window is: an embedded game stays above it.
    if (p_->surface)
      SetWindowPos(p_->surface, HWND_BOTTOM, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOACTIVATE);
    // Bounds are edges and not sizes: left 10 and right 810 make a width of 800.
    const long w = r.right - r.left, h = r.bottom - r.top;
    // Empty bounds still move the window but are not sent, because the protocol takes a width or
    // height of 0 as an end to the override, not as a size.
    if (w > 0 && h > 0)
      p_->command("Emulation.setDeviceMetricsOverride",
                  {{"width", w}, {"height", h}, {"deviceScaleFactor", 1}, {"mobile", false}});
    return S_OK;
  }
  KT_UNUSED_SLOT(get_ZoomFactor, double*)
  KT_UNUSED_SLOT(put_ZoomFactor, double)
  KT_UNUSED_SLOT(add_ZoomFactorChanged, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_ZoomFactorChanged, EventRegistrationToken)
  KT_UNUSED_SLOT(SetBoundsAndZoomFactor, RECT, double)
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    p_->rt_.record("focus " + std::to_string(static_cast<int>(reason)));
    if (p_->gone()) return invalidState;
    // The reason for the move is only recorded; each of them brings the page to the front in the
    // same way.
    p_->command("Page.bringToFront", {});
    return S_OK;
  }
  KT_UNUSED_SLOT(add_MoveFocusRequested, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_MoveFocusRequested, EventRegistrationToken)
  KT_UNUSED_SLOT(add_GotFocus, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_GotFocus, EventRegistrationToken)
  KT_UNUSED_SLOT(add_LostFocus, IUnknown*, EventRegistrationToken*)
  KT_UNUSED_SLOT(remove_LostFocus, EventRegistrationToken)
  // Taken, never raised: the keys reach the browser's page straight from the test.
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* h,
                                                      EventRegistrationToken* t) override {
    p_->rt_.record("add_AcceleratorKeyPressed");
    if (p_->gone()) return invalidState;
    return subscribe(p_->keyHandlers, p_->nextToken, h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken t) override {
    return unsubscribe(p_->keyHandlers, t);
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* v) override {
    if (!v) return E_POINTER;
    *v = parent_;
    return S_OK;
  }
  KT_UNUSED_SLOT(put_ParentWindow, HWND)
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    // There is nothing to move along with the parent, as the surface is a child window; just the
    // state is reported.
    return p_->gone() ? invalidState : S_OK;
  }
  // The page goes, and the connection with it; the browser stays for the test's next case.
  HRESULT STDMETHODCALLTYPE Close() override {
    if (p_->closed) return S_OK;
    p_->rt_.record("close");
    // Set before the rest, so that events and replies still in the queue find the page closed and
    // call no handler.
    p_->closed = true;
    p_->dropHandlers();
    HWND w = p_->surface;
    p_->setSurface(nullptr);
    // The surface may be gone already, since Windows destroys child windows together with their
    // parent.
    if (w && IsWindow(w)) DestroyWindow(w);
    if (p_->conn) {
      // Sent without a session, to the browser itself, and while the connection is still open. The
      // result is ignored because the connection is closed next whatever it says.
      if (p_->conn->open()) (void)p_->conn->call("Target.closeTarget", {{"targetId", p_->targetId}}, {}, shortWait);
      p_->conn->close();
    }
    if (p_->setup.joinable()) p_->setup.join();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    if (!out) return E_POINTER;
    if (p_->gone()) return invalidState;
    // The caller gets a reference of its own and has to release it.
    view_->AddRef();
    *out = view_;
    return S_OK;
  }

 private:
  std::shared_ptr<page> p_;
  HWND parent_;
  view* view_ = nullptr;
};

// The page's set-up, on a thread of its own: a new page of the browser, attached with a session
// of its own, its domains enabled, its binding and chrome.webview in place, its pictures coming.
kt::result<> prepare(const std::shared_ptr<page>& p, unsigned short port) {
  // The page owns the connection and the connection holds these callbacks, so a shared_ptr in them
  // would keep both alive for ever. An event that comes after the page has gone is dropped.
  std::weak_ptr<page> weak = p;
  auto c = cdp::connection::open(
      port,
      [weak](const cdp::event& e) {
        if (auto s = weak.lock()) s->onEvent(e);
      },
      [weak] {
        if (auto s = weak.lock()) s->onGone();
      });
  if (!c) return kt::fail(c.error());
  p->conn = *c;
  auto& conn = *p->conn;
  auto made = conn.call("Target.createTarget", {{"url", "about:blank"}});
  if (!made) return kt::fail(made.error());
  p->targetId = cdp::text(*made, "targetId");
  // With flatten the page's messages travel over this same connection, marked with the session id
  // that onEvent filters by.
  auto attached = conn.call("Target.attachToTarget", {{"targetId", p->targetId}, {"flatten", true}});
  if (!attached) return kt::fail(attached.error());
  // Must come before the domains are enabled: onEvent drops events of an unknown session, and the
  // first contexts and frames would be missed.
  p->setSession(cdp::text(*attached, "sessionId"));
  const std::string s = p->sessionId();
  // Pauses documents alone, before they are sent, so a handler can stop a navigation; scripts,
  // pictures and other requests are not held up.
  boost::json::array patterns{boost::json::object{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}}};
  // The binding and webviewScript are in place before the launcher gets its controller, so
  // chrome.webview exists when the scripts the launcher adds later run. The domains come first, as
  // the other steps build on them.
  const std::pair<const char*, boost::json::object> steps[] = {
      {"Page.enable", {}},
      {"Runtime.enable", {}},
      {"Runtime.addBinding", {{"name", bindingName}}},
      {"Page.addScriptToEvaluateOnNewDocument", {{"source", webviewScript}}},
      {"Fetch.enable", {{"patterns", patterns}}},
      {"Emulation.setFocusEmulationEnabled", {{"enabled", true}}},
      {"Page.startScreencast", {{"format", "png"}}},
  };
  for (const auto& [method, params] : steps)
    if (auto r = conn.call(method, params, s); !r) return kt::fail(r.error());
  // Sent without a session because discovery covers the whole browser. targetId is already set by
  // then, and targetEvent needs it to pick out the page's own children.
  if (auto r = conn.call("Target.setDiscoverTargets", {{"discover", true}}); !r) return kt::fail(r.error());
  return {};
}

const wchar_t* portVariable = L"KT_WEBVIEW_CDP_PORT";

}  // namespace

unsigned short port() {
  wchar_t buf[16];
  const DWORD n = GetEnvironmentVariableW(portVariable, buf, 16);
  // The call gives 0 for a missing or empty variable, and the size it needs when the text does not
  // fit into the 16 characters with its terminator.
  if (n == 0 || n >= 16) return 0;
  const unsigned long v = wcstoul(buf, nullptr, 10);
  // wcstoul reads up to the first character that is no digit, so "8080x" gives 8080, while "abc"
  // and 70000 both give 0, which stands for no port.
  return v > 0 && v < 65536 ? static_cast<unsigned short>(v) : 0;
}

// Returns before anything is connected. S_OK only says that the set-up has started; the outcome,
// good or bad, reaches h later on the UI thread.
HRESULT createController(const host& rt, HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) {
  if (!h) return E_POINTER;
  const unsigned short at = port();
  auto p = std::make_shared<page>(rt);
  p->port = at;
  // Held across the set-up thread and both queued steps, and released after the completion has
  // been called.
  h->AddRef();
  p->setup = std::thread([p, at, h, parent] {
    auto ready = prepare(p, at);
    p->rt_.later([p, h, parent, ok = ready.has_value()] {
      // The set-up thread posts this step as its last act, so the join is short. It cannot be done
      // on that thread, which would be waiting for itself.
      if (p->setup.joinable()) p->setup.join();
      if (!ok) {
        p->rt_.record("controller failed: no browser on port " + std::to_string(p->port));
        if (p->conn) p->conn->close();
      }
      // The answer as the step's switch says, once the browser's page is there (or is not).
      p->rt_.answer("controller", [p, h, parent, ok](HRESULT hr) {
        // Any failure of prepare is reported with this one code, unless the host has already
        // chosen a failure, which is kept.
        if (SUCCEEDED(hr) && !ok) hr = HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED);
        // The parent may have been destroyed while the set-up was running, and the surface cannot
        // be made without it.
        if (SUCCEEDED(hr) && !IsWindow(parent)) hr = E_ABORT;
        if (FAILED(hr)) {
          // Only after a good set-up, because the connection of a failed one was closed above.
          if (ok) p->conn->close();
          p->rt_.invoke("CreateCoreWebView2Controller's completion", [&] { h->Invoke(hr, nullptr); });
        } else {
          auto* c = new controller(p, parent);
          p->rt_.invoke("CreateCoreWebView2Controller's completion", [&] { h->Invoke(S_OK, c); });
          // Drops the reference made here. If the completion took none, the controller is
          // destroyed now and its destructor closes the page.
          c->Release();
        }
        h->Release();
      });
    });
  });
  return S_OK;
}

// Takes the same instance the class was registered with. Windows refuses while a window of the
// class exists, so the controllers must have been closed before.
void unload(HINSTANCE self) { UnregisterClassW(surfaceClass, self); }

}  // namespace webviewtest::browser
