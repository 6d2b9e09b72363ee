// The test web view runtime's browser mode: the view is a page of a real browser, started by the
// test with its remote debugging port, which the runtime finds in KT_WEBVIEW_CDP_PORT. The page is
// driven over the debugging protocol; what it shows is painted into the view's window, under any
// child the launcher places over it (the embedded game).
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "cmd/launcher/web/webview2_windows.hpp"

namespace webviewtest::browser {

// What the runtime's common part lends this mode.
// The strict rules of the recording mode hold here through it: every completion is answered as
// the step's switch says, and every handler of the launcher's runs under the reentrancy guard.
struct host {
  HINSTANCE self = nullptr;
  std::function<void(std::string)> record;           // one line of the runtime's record
  std::function<void(std::function<void()>)> later;  // runs f later on the UI thread
  // Answers the step as its switch says: f(hr) on a later message, late, never or failed.
  std::function<void(const std::string& step, std::function<void(HRESULT)> f)> answer;
  // The error a call of the step is refused with by its switch, or S_OK.
  std::function<HRESULT(const std::string& step)> refusal;
  // Runs a handler of the launcher's (on the UI thread): one at a time.
  std::function<void(const char* name, const std::function<void()>& f)> invoke;
  // The view's settings, the same object in both modes.
  std::function<launcher::webview2::ICoreWebView2Settings*()> settings;
};

// The port when the browser mode is asked for (KT_WEBVIEW_CDP_PORT), else 0.
[[nodiscard]] unsigned short port();

// The controller of a new page of the browser; h gets it (or the failure) later on the UI thread.
HRESULT createController(const host& rt, HWND parent,
                         launcher::webview2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h);

// The module is going: what this mode registered goes with it.
void unload(HINSTANCE self);

}  // namespace webviewtest::browser
