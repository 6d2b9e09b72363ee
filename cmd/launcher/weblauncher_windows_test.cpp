/*
 * Runs the version lookup and the web launcher's entry point against the real per-user registry
 * and environment. Both tests need a machine or prefix without the runtime: the first plants its
 * own key and reads it back, the second expects to be turned away with a null, empty or set
 * classic variable.
 */
#include "cmd/launcher/weblauncher_windows.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include "testsupport/scopedenv.hpp"

namespace launcher {
namespace {

constexpr wchar_t clientKey[] = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// A per-user runtime entry of the test's own, removed afterwards. The private prefix has no
// machine-wide one.
class userRuntimeKey {
 public:
  explicit userRuntimeKey(const wchar_t* version) {
    HKEY k = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, clientKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) ==
        ERROR_SUCCESS) {
      // The byte count includes the terminator, so the empty version is stored as two bytes rather
      // than as a missing value.
      RegSetValueExW(k, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                     static_cast<DWORD>((wcslen(version) + 1) * sizeof(wchar_t)));
      RegCloseKey(k);
    }
  }
  ~userRuntimeKey() { RegDeleteTreeW(HKEY_CURRENT_USER, clientKey); }
};

TEST(webViewRuntimeVersion, readsTheInstalledVersion) {
  ASSERT_EQ(webViewRuntimeVersion(), "") << "the test prefix must hold no runtime";
  struct row {
    const wchar_t* stored;
    std::string want;
  };
  for (const row& r : {row{L"120.0.2210.91", "120.0.2210.91"}, row{L"", ""}, row{L"0.0.0.0", ""}}) {
    userRuntimeKey key(r.stored);
    EXPECT_EQ(webViewRuntimeVersion(), r.want);
  }
  // The last row's key went with its scope, so this also checks that the destructor removed it.
  EXPECT_EQ(webViewRuntimeVersion(), "");
}

TEST(runWebLauncher, answersUnavailableWithoutRuntimeOrWhenClassicIsAsked) {
  const launcherConfig cfg;
  for (const char* classic : {static_cast<const char*>(nullptr), "", "1"}) {
    kt::testing::scopedEnv env("KORVI_LAUNCHER_CLASSIC", classic);
    auto r = runWebLauncher(cfg, "C:\\FlashPlayer.exe", "");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), errWebViewUnavailable));
    EXPECT_EQ(r.error().text(), "không có WebView2 Runtime");
  }
}

}  // namespace
}  // namespace launcher
