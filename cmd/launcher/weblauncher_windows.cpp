#include "cmd/launcher/weblauncher_windows.hpp"

#include <windows.h>

#include "lib/osenv.hpp"
#include "lib/wide.hpp"

namespace launcher {
namespace {

// The runtime's client key of the system's updater; its value "pv" holds the installed version.
constexpr wchar_t runtimeClientKey[] =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::wstring readVersion(HKEY root, DWORD viewFlag) {
  wchar_t buf[256];
  DWORD size = sizeof buf;
  if (RegGetValueW(root, runtimeClientKey, L"pv", RRF_RT_REG_SZ | viewFlag, nullptr, buf, &size) != ERROR_SUCCESS)
    return {};
  std::wstring v(buf, size / sizeof(wchar_t));
  while (!v.empty() && v.back() == L'\0') v.pop_back();
  // An uninstalled runtime may leave its key behind with the version 0.0.0.0.
  if (v == L"0.0.0.0") return {};
  return v;
}

}  // namespace

std::string webViewRuntimeVersion() {
  // Installed for every user (the updater's key lives in the 32-bit view), then for this user.
  std::wstring v = readVersion(HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6432KEY);
  if (v.empty()) v = readVersion(HKEY_CURRENT_USER, 0);
  return kt::narrow(v);
}

kt::result<> runWebLauncher(const launcherConfig& cfg, const std::string& exe, const std::string& user) {
  (void)cfg;
  (void)exe;
  (void)user;
  if (!kt::getenv("KORVI_LAUNCHER_CLASSIC").empty()) return kt::fail(errWebViewUnavailable);
  if (webViewRuntimeVersion().empty()) return kt::fail(errWebViewUnavailable);
  // The web view window itself is not part of this build yet: the classic window runs.
  return kt::fail(errWebViewUnavailable);
}

}  // namespace launcher
