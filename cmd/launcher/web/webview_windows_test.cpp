// The web view layer against the test runtime: found as the loader library, in a fixed-version
// folder and through the registry; every creation step failing cleanly; messages, navigations and
// new windows reaching the window's handlers.
#include "cmd/launcher/web/webview_windows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/win32_windows.hpp"
#include "testpeers/webview/testapi.hpp"
#include "testsupport/scopedenv.hpp"
#include "testsupport/tempdir.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;

const std::wstring runtimeDll = KT_WEBVIEW_TEST_RUNTIME;


fs::path place(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  return to;
}

fs::path runtimeLibraryIn(const fs::path& folder) { return folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll"; }

// A client key of the test's own in one registry view, for as long as the value lives; other
// tests of the prefix see no runtime.
const std::wstring testKey = L"SOFTWARE\\KorviTalTest\\" + std::to_wstring(GetCurrentProcessId()) +
                             L"\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

struct clientKey {
  HKEY root;
  REGSAM view;
  clientKey(HKEY r, REGSAM v, const std::wstring& pv, const std::wstring& location) : root(r), view(v) {
    kt::win::registryKey k;
    EXPECT_EQ(RegCreateKeyExW(root, testKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, k.put(), nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(k.get(), L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(pv.c_str()),
                   static_cast<DWORD>((pv.size() + 1) * sizeof(wchar_t)));
    RegSetValueExW(k.get(), L"location", 0, REG_SZ, reinterpret_cast<const BYTE*>(location.c_str()),
                   static_cast<DWORD>((location.size() + 1) * sizeof(wchar_t)));
  }
  ~clientKey() { RegDeleteKeyExW(root, testKey.c_str(), view, 0); }
};

bool has(const std::vector<std::string>& calls, std::string_view prefix) {
  return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
}

// No window of the launcher's class is left, and no quit message waits for the next loop.
void expectNothingLeft() {
  EXPECT_EQ(FindWindowW(L"KorviTalWebLauncherWindow", nullptr), nullptr);
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

webViewOptions testOptions(const std::wstring& data) {
  webViewOptions o;
  o.dataPath = data;
  o.title = L"Korvina";
  o.width = 780;
  o.height = 329;
  return o;
}

class WebViewLayer : public ::testing::Test {
 protected:
  kt::win::apartment com;
  kt::testing::tempDir dir;
};

TEST(WebViewPlaces, DefaultsAreTheDocumentedOnes) {
  kt::testing::scopedEnv fixed("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "C:\\Runtimes\\Fixed");
  const webViewPlaces p = defaultWebViewPlaces();
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_EQ(fs::path(p.exeDir), fs::path(std::wstring(self, n)).parent_path());
  EXPECT_EQ(p.fixedFolder, L"C:\\Runtimes\\Fixed");
  EXPECT_EQ(std::wstring(webViewClientKey),
            L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
  ASSERT_EQ(p.registry.size(), 2u);
  EXPECT_EQ(p.registry[0].root, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(p.registry[0].view, static_cast<REGSAM>(KEY_WOW64_32KEY));
  EXPECT_EQ(p.registry[1].root, HKEY_CURRENT_USER);
  EXPECT_EQ(p.registry[1].view, 0u);
}

TEST_F(WebViewLayer, FindsTheRuntimeEachWay) {
  struct way {
    const char* name;
    bool loader;
    std::string environment;  // the recorded environment creation, before " data="
  };
  const way ways[] = {
      {"loader library beside the executable", true, "environment loader"},
      {"fixed-version folder", false, "environment internal type=1"},
      {"per-user registry", false, "environment internal type=0"},
      {"machine-wide 32-bit registry", false, "environment internal type=0"},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    kt::testing::tempDir here;
    webViewPlaces places;
    std::unique_ptr<clientKey> key;
    fs::path library;
    const std::string name = w.name;
    if (w.loader) {
      places.exeDir = here.path().wstring();
      library = place(runtimeDll, here.path() / L"WebView2Loader.dll");
    } else if (name.starts_with("fixed")) {
      places.fixedFolder = (here.path() / L"fixed").wstring();
      library = place(runtimeDll, runtimeLibraryIn(here.path() / L"fixed"));
    } else {
      const bool machine = name.starts_with("machine");
      places.registry = {{HKEY_CURRENT_USER, 0, testKey.c_str()}};
      if (machine) places.registry = {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, testKey.c_str()}};
      library = place(runtimeDll, runtimeLibraryIn(here.path() / L"Application" / L"121.0.1.2"));
      key = std::make_unique<clientKey>(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                                        machine ? KEY_WOW64_32KEY : 0, L"121.0.1.2",
                                        (here.path() / L"Application").wstring());
    }
    auto test = webviewtest::open(library.wstring());
    ASSERT_TRUE(test.ok());
    test.reset("");

    auto rt = webViewRuntime::open(places);
    ASSERT_TRUE(rt.has_value()) << rt.error().text();
    EXPECT_EQ((*rt)->viaLoader(), w.loader);
    EXPECT_EQ(fs::path((*rt)->library()), library);
    EXPECT_EQ((*rt)->version(), name.find("registry") != std::string::npos ? L"121.0.1.2" : L"120.0.2210.91");
    {
      auto v = webView::create(*rt, testOptions((dir.path() / L"data").wstring()));
      ASSERT_TRUE(v.has_value()) << v.error().text();
      const auto calls = test.recorded();
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.front().starts_with("version"), w.loader);
      EXPECT_TRUE(has(calls, w.environment + " data=" + fs::path(dir.path() / L"data").string() +
                                 " target=86.0.616.0"))
          << testing::PrintToString(calls);
      EXPECT_TRUE(has(calls, "settings devtools=0"));
      EXPECT_TRUE(has(calls, "settings contextmenu=0"));
      EXPECT_TRUE(has(calls, "controller parent=")) << testing::PrintToString(calls);
      EXPECT_EQ(test.parent(), (*v)->window());
      RECT client{};
      GetClientRect((*v)->window(), &client);
      EXPECT_TRUE(has(calls, "bounds 0 0 " + std::to_string(client.right) + " " + std::to_string(client.bottom)));
    }
    EXPECT_TRUE(has(test.recorded(), "close"));
    expectNothingLeft();
    FreeLibrary(test.module);
  }
}

TEST_F(WebViewLayer, NoUsableRuntimeIsAnErrorNotACrash) {
  // A real library that has none of the runtime's entry points.
  const fs::path lib = L"C:\\windows\\system32\\version.dll";
  struct row {
    const char* name;
    std::function<webViewPlaces(const fs::path&)> setup;
  };
  const row rows[] = {
      {"nothing installed", [](const fs::path&) { return webViewPlaces{}; }},
      {"fixed-version folder without the library",
       [](const fs::path& d) {
         webViewPlaces p;
         p.fixedFolder = (d / L"empty").wstring();
         return p;
       }},
      {"registry naming a folder without the library",
       [](const fs::path& d) {
         webViewPlaces p;
         p.registry = {{HKEY_CURRENT_USER, 0, testKey.c_str()}};
         fs::create_directories(d / L"Application" / L"1.2.3.4");
         return p;
       }},
      {"registry version 0.0.0.0",
       [](const fs::path& d) {
         place(runtimeDll, runtimeLibraryIn(d / L"Application" / L"0.0.0.0"));
         webViewPlaces p;
         p.registry = {{HKEY_CURRENT_USER, 0, testKey.c_str()}};
         return p;
       }},
      {"loader library without its entry points",
       [&lib](const fs::path& d) {
         place(lib, d / L"WebView2Loader.dll");
         webViewPlaces p;
         p.exeDir = d.wstring();
         return p;
       }},
      {"runtime library without its entry point",
       [&lib](const fs::path& d) {
         place(lib, runtimeLibraryIn(d / L"fixed"));
         webViewPlaces p;
         p.fixedFolder = (d / L"fixed").wstring();
         return p;
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    kt::testing::tempDir here;
    const std::string name = r.name;
    std::unique_ptr<clientKey> key;
    if (name.starts_with("registry"))
      key = std::make_unique<clientKey>(HKEY_CURRENT_USER, 0, name.find("0.0.0.0") != std::string::npos ? L"0.0.0.0"
                                                                                                         : L"1.2.3.4",
                                        (here.path() / L"Application").wstring());
    auto rt = webViewRuntime::open(r.setup(here.path()));
    EXPECT_FALSE(rt.has_value());
  }
}

TEST_F(WebViewLayer, EachFailingStepEndsCreationCleanly) {
  const fs::path library = place(runtimeDll, dir.path() / L"WebView2Loader.dll");
  auto test = webviewtest::open(library.wstring());
  ASSERT_TRUE(test.ok());
  webViewPlaces places;
  places.exeDir = dir.path().wstring();

  for (const char* step : {"version", "version-empty"}) {
    SCOPED_TRACE(step);
    test.reset(step);
    EXPECT_FALSE(webViewRuntime::open(places).has_value());
  }
  for (const char* step : {"environment", "environment-handler", "controller", "controller-handler", "settings"}) {
    SCOPED_TRACE(step);
    test.reset(step);
    auto rt = webViewRuntime::open(places);
    ASSERT_TRUE(rt.has_value()) << rt.error().text();
    auto v = webView::create(*rt, testOptions((dir.path() / L"data").wstring()));
    EXPECT_FALSE(v.has_value());
    expectNothingLeft();
  }

  // The window closed while the runtime is still making the environment, or the runtime never
  // answering: creation gives up (the player's close is told apart), and a late answer finds
  // nothing of it.
  const struct {
    const char* switches;
    bool close;
    const kt::error* want;
  } waits[] = {
      {"environment=late:3000", true, &errViewClosed},
      {"controller=late:3000", true, &errViewClosed},
      {"environment=never", false, &errViewTimedOut},
      {"controller=late:3000", false, &errViewTimedOut},
  };
  for (const auto& w : waits) {
    SCOPED_TRACE(std::string(w.switches) + (w.close ? " closed" : ""));
    test.reset(w.switches);
    auto rt = webViewRuntime::open(places);
    ASSERT_TRUE(rt.has_value());
    std::thread closer;
    if (w.close)
      closer = std::thread([] {
        HWND found = nullptr;
        for (int i = 0; i < 400 && !(found = FindWindowW(L"KorviTalWebLauncherWindow", nullptr)); ++i) Sleep(5);
        Sleep(200);
        PostMessageW(found, WM_CLOSE, 0, 0);
      });
    auto options = testOptions((dir.path() / L"data").wstring());
    options.startLimit = std::chrono::milliseconds(1000);
    const DWORD began = GetTickCount();
    auto v = webView::create(*rt, options);
    const DWORD took = GetTickCount() - began;
    if (closer.joinable()) closer.join();
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(is(v.error(), *w.want)) << v.error().text();
    // Within the bound and the window's end (which takes Wine up to two seconds), far from the
    // default 20 s.
    EXPECT_LT(took, 4500u);
    MSG msg;
    const DWORD end = GetTickCount() + 3500;
    while (GetTickCount() < end) {
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      Sleep(10);
    }
    EXPECT_EQ(test.faults(), std::vector<std::string>{});
    expectNothingLeft();
  }

  test.reset("script");
  auto rt = webViewRuntime::open(places);
  ASSERT_TRUE(rt.has_value());
  {
    auto v = webView::create(*rt, testOptions((dir.path() / L"data").wstring()));
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_FALSE((*v)->addScriptBeforeDocuments("window.x = 1;").has_value());
  }
  test.reset("navigate");
  {
    auto v = webView::create(*rt, testOptions((dir.path() / L"data").wstring()));
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_TRUE((*v)->addScriptBeforeDocuments("window.x = 1;").has_value());
    EXPECT_FALSE((*v)->navigate("http://127.0.0.1:1/").has_value());
  }
  expectNothingLeft();
}

TEST_F(WebViewLayer, HandlersSeeMessagesNavigationsAndNewWindows) {
  const fs::path library = place(runtimeDll, dir.path() / L"WebView2Loader.dll");
  auto test = webviewtest::open(library.wstring());
  ASSERT_TRUE(test.ok());
  test.reset("");
  webViewPlaces places;
  places.exeDir = dir.path().wstring();
  auto rt = webViewRuntime::open(places);
  ASSERT_TRUE(rt.has_value());
  auto v = webView::create(*rt, testOptions((dir.path() / L"data").wstring()));
  ASSERT_TRUE(v.has_value()) << v.error().text();

  std::vector<std::pair<std::string, std::string>> messages;
  (*v)->onMessage = [&](const std::string& source, const std::string& text) { messages.emplace_back(source, text); };
  std::vector<std::string> asked, opened;
  (*v)->allowNavigation = [&](const std::string& uri) {
    asked.push_back(uri);
    return uri.starts_with("http://127.0.0.1:7/");
  };

  // A string arrives as itself, an object as its JSON.
  EXPECT_EQ(test.post(L"http://127.0.0.1:7/", L"{\"id\":1,\"method\":\"kt_init\",\"params\":[]}", 1), 1);
  EXPECT_EQ(test.post(L"https://other.example/", L"{\"a\":\"ầ\"}", 0), 1);
  EXPECT_EQ(messages, (std::vector<std::pair<std::string, std::string>>{
                          {"http://127.0.0.1:7/", "{\"id\":1,\"method\":\"kt_init\",\"params\":[]}"},
                          {"https://other.example/", "{\"a\":\"ầ\"}"}}));

  EXPECT_EQ(test.navigate(L"http://127.0.0.1:7/#main"), 1);
  EXPECT_EQ(test.navigate(L"https://evil.example/"), 0);
  EXPECT_EQ(asked, (std::vector<std::string>{"http://127.0.0.1:7/#main", "https://evil.example/"}));

  std::vector<bool> clicked;
  (*v)->onNewWindow = [&](const std::string& uri, bool user) {
    opened.push_back(uri);
    clicked.push_back(user);
  };
  EXPECT_EQ(test.newWindow(L"https://fanpage.example/"), 1);
  EXPECT_EQ(test.newWindowFrom(L"https://shop.example/", 0), 1);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://fanpage.example/", "https://shop.example/"}));
  EXPECT_EQ(clicked, (std::vector<bool>{true, false}));

  // Process failures are told by kind.
  std::vector<processFailure> failures;
  (*v)->onProcessFailed = [&](processFailure f) { failures.push_back(f); };
  EXPECT_EQ(test.processFailed(1), 1);
  EXPECT_EQ(test.processFailed(2), 1);
  EXPECT_EQ(failures, (std::vector<processFailure>{processFailure::renderer, processFailure::other}));

  // The window's close ends the loop; the view is closed before its window goes.
  PostMessageW((*v)->window(), WM_CLOSE, 0, 0);
  (*v)->run();
  v->reset();
  expectNothingLeft();
}

}  // namespace
}  // namespace launcher
