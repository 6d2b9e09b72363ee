// The web view layer: finds and opens the web view runtime, and makes a top-level window whose
// client area is a web view. The runtime's COM declarations stay inside the layer
// (webview2_windows.hpp).
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "lib/win32_windows.hpp"

namespace launcher {

namespace webview2 {
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2EnvironmentOptions;
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
}  // namespace webview2

inline constexpr wchar_t webViewClientKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Where the runtime is looked for, in this order: the loader library beside the executable, the
// fixed-version folder, then the runtime's client key (its values "pv" and "location") in each
// registry view.
struct webViewPlaces {
  std::wstring exeDir;       // folder that may hold WebView2Loader.dll
  std::wstring fixedFolder;  // the fixed-version folder (WEBVIEW2_BROWSER_EXECUTABLE_FOLDER)
  struct registryView {
    HKEY root;
    REGSAM view;  // KEY_WOW64_32KEY or 0
    const wchar_t* key = webViewClientKey;
  };
  std::vector<registryView> registry;
};

inline constexpr wchar_t webViewFixedFolderVariable[] = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
// The oldest runtime the window is written against.
inline constexpr wchar_t webViewTargetVersion[] = L"86.0.616.0";

// The executable's folder, the fixed-version folder from the environment, the machine-wide 32-bit
// registry view and the per-user one.
[[nodiscard]] webViewPlaces defaultWebViewPlaces();

// An opened runtime: its version and its environment entry point. Its library stays loaded for
// the rest of the process's life: the runtime's threads and processes outlive any one view.
class webViewRuntime {
 public:
  // The loader library when it stands in exeDir, else the launcher's own loader. Fails when no
  // runtime can be found, loaded or asked for its version.
  [[nodiscard]] static kt::result<std::shared_ptr<webViewRuntime>> open(const webViewPlaces& places);
  webViewRuntime(const webViewRuntime&) = delete;
  webViewRuntime& operator=(const webViewRuntime&) = delete;

  [[nodiscard]] const std::wstring& version() const noexcept { return version_; }
  // The library whose entry point creates environments.
  [[nodiscard]] const std::wstring& library() const noexcept { return library_; }
  [[nodiscard]] bool viaLoader() const noexcept { return loaderCreate_ != nullptr; }

  HRESULT createEnvironment(PCWSTR userDataFolder, webview2::ICoreWebView2EnvironmentOptions* options,
                            webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const;

 private:
  webViewRuntime() = default;
  HMODULE module_ = nullptr;  // never freed
  std::wstring library_, version_;
  int runtimeType_ = 0;
  using loaderCreateFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, webview2::ICoreWebView2EnvironmentOptions*,
                                                  webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  using internalCreateFn = HRESULT(STDAPICALLTYPE*)(bool, int, PCWSTR, IUnknown*,
                                                    webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  loaderCreateFn loaderCreate_ = nullptr;
  internalCreateFn internalCreate_ = nullptr;
};

// The view's creation was given up because its window was closed (the player closed the
// launcher while it started), or because the runtime did not answer within its bound.
inline const kt::error errViewClosed{"cửa sổ đóng trước khi WebView2 sẵn sàng"};
inline const kt::error errViewTimedOut{"WebView2 không trả lời kịp"};

// Which of the runtime's processes failed.
enum class processFailure { browser, renderer, other };

struct webViewOptions {
  std::wstring dataPath;  // the user-data folder
  std::wstring title;
  int width = 0, height = 0;          // centred on the screen
  DWORD style = WS_OVERLAPPEDWINDOW;  // the window's style from its creation on (shown at once)
  bool devTools = false;
  bool contextMenu = false;
  // How long the runtime may take: for the environment and the controller together, and for a
  // script before documents.
  std::chrono::milliseconds startLimit{20'000};
  std::chrono::milliseconds scriptLimit{5'000};
};

// A top-level window whose client area is a web view. Made, used and destroyed on one thread, the
// UI thread, which must be a single-threaded COM apartment.
//
// The handlers below are called from inside the runtime's own callbacks: each must return at once
// and run no message loop (queue the work instead). The browser's own keys for zoom, reload,
// print and find, its zoom by the wheel and its status bar are off.
class webView {
 public:
  // Creates the window and the view, running the thread's messages until the runtime has
  // answered: errViewClosed when the window was closed meanwhile, errViewTimedOut when the runtime
  // took longer than startLimit (the half-made view is closed when it comes).
  [[nodiscard]] static kt::result<std::unique_ptr<webView>> create(std::shared_ptr<const webViewRuntime> runtime,
                                                                   const webViewOptions& options);
  // Closes the view, then destroys the window.
  ~webView();
  webView(const webView&) = delete;
  webView& operator=(const webView&) = delete;

  [[nodiscard]] HWND window() const noexcept { return hwnd_.get(); }

  // Runs js in every document before its own scripts; waits (within scriptLimit) for the runtime
  // to take it.
  [[nodiscard]] kt::result<> addScriptBeforeDocuments(std::string_view js);
  void setTitle(std::string_view title);
  [[nodiscard]] kt::result<> navigate(std::string_view url);
  [[nodiscard]] kt::result<> reload();
  // Runs js in the page; its result is not awaited.
  void eval(std::string_view js);

  // Runs the UI thread's messages until the window is asked to close (WM_CLOSE) or destroyed.
  // The window goes with this object.
  void run();
  // Asks the window to close.
  void terminate();

  // A web message: the address of the document that posted it and its text (the string itself
  // when a string was posted, else the message as JSON).
  std::function<void(const std::string& source, const std::string& message)> onMessage;
  // A top-level navigation is about to start; false cancels it.
  std::function<bool(const std::string& uri)> allowNavigation;
  // The page asked for a new window; none is ever opened.
  std::function<void(const std::string& uri, bool userInitiated)> onNewWindow;
  // A process of the runtime failed.
  std::function<void(processFailure)> onProcessFailed;
  // A child window that is kept above the view and takes the keyboard when the window is
  // activated or it is clicked (the game), or 0 for none: the view has the keyboard then.
  std::function<HWND()> focusTarget;

 private:
  webView() = default;
  static LRESULT CALLBACK procedure(HWND w, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  [[nodiscard]] kt::result<> subscribe();
  void fitToWindow();
  void giveFocus();
  void closeView() noexcept;

  std::shared_ptr<const webViewRuntime> runtime_;
  webViewOptions options_;
  bool closing_ = false;  // the window was asked to close
  kt::win::window hwnd_;
  kt::win::comPtr<webview2::ICoreWebView2Controller> controller_;
  kt::win::comPtr<webview2::ICoreWebView2> view_;
};

}  // namespace launcher
