// The page-to-shell protocol of the web launcher, apart from any transport.
//
// Page side: bindingScript() is the script added to the page before any of its own scripts run.
// It defines the eight functions of bindingNames as globals that return a promise, and posts each
// call as a web message: the JSON text {"seq": n, "name": "kt_call", "args": [...]}.
//
// Shell side: a bindingDispatcher takes one such message and the address of the document that
// posted it, checks the arguments, runs the handler and gives back the script that settles the
// call's promise. The window runs that script in the page; a message it must ignore (another
// document, no usable sequence number) gives an empty script.
//
//   bindingDispatcher d(pageOrigin, handlers);
//   std::string answer = d.handle(messageText, documentURL);   // on the UI thread
//   if (!answer.empty()) runScript(answer);
//
// Events go the other way as eventScript(event): "window.onGo({...})".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "cmd/launcher/web/backend.hpp"
#include "lib/error.hpp"

namespace launcher {

inline constexpr std::array<std::string_view, 8> bindingNames{
    "kt_init", "kt_call", "kt_mode", "kt_menu", "kt_game_show", "kt_minimize", "kt_close", "kt_drag"};

// The web view's own way to post a message, as a script expression giving a function of one text.
inline constexpr std::string_view webViewPost = "function (m) { window.chrome.webview.postMessage(m); }";

// The page-side script; post is a script expression that evaluates to a function taking the
// message text.
[[nodiscard]] std::string bindingScript(std::string_view post = webViewPost);

// What the shell does for each binding. An empty function is answered as the window not being
// ready. Every handler runs on the thread that calls handle().
struct bindingHandlers {
  std::function<boost::json::value()> init;  // kt_init: the promise's value
  // kt_call: starts the command and returns at once; the promise resolves with null.
  std::function<void(std::int64_t id, std::string method, std::string args)> call;
  std::function<kt::result<>(const std::string& mode)> mode;  // kt_mode
  std::function<kt::result<>(bool slim)> menu;                // kt_menu
  std::function<kt::result<>(bool show)> gameShow;            // kt_game_show
  std::function<kt::result<>()> minimize, close, drag;        // kt_minimize, kt_close, kt_drag
};

// The largest web message handled; longer ones are ignored.
inline constexpr std::size_t maxBindingMessage = 4 * 1024 * 1024;

class bindingDispatcher {
 public:
  // pageOrigin: "http://127.0.0.1:PORT", the only origin whose documents are answered.
  bindingDispatcher(std::string pageOrigin, bindingHandlers handlers);

  // Handles one web message posted by the document at source (its URL, or its origin). Gives the
  // script that resolves or rejects the call's promise, or "" when the message is ignored: a
  // document of another origin, a text that is not a call object with a sequence number.
  [[nodiscard]] std::string handle(std::string_view message, std::string_view source) const;

  // True when source (a URL or an origin) is of the page's origin.
  [[nodiscard]] bool fromPage(std::string_view source) const;

 private:
  std::string origin_;
  bindingHandlers h_;
};

// "window.onGo(" + the event's JSON (keys sorted, HTML-safe escapes) + ")".
[[nodiscard]] std::string eventScript(const boost::json::object& event);

// The "result" event of a finished command: {"type": "result", "id", "data"} and "error" when it
// failed.
[[nodiscard]] boost::json::object resultEvent(std::int64_t id, const callResult& r);

}  // namespace launcher
