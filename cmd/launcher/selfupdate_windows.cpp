/*
 * Connects the launcher to the update engine on Windows, using what the executable's own trailer
 * says. applyUpdateAtStart looks for a waiting file and hands over to it; withSelfUpdate wraps a
 * front end so that the engine is configured before that front end runs. Both go through ownRecord
 * and pass on the same windowsSteps, which do the renaming, deleting and restarting.
 */
#include "cmd/launcher/selfupdate_windows.hpp"

#include <windows.h>

#include <optional>
#include <string>

#include "cmd/launcher/engine/single_file.hpp"
#include "cmd/launcher/engine/update.hpp"
#include "lib/osenv.hpp"
#include "lib/wide_windows.hpp"
#include "lib/winargs.hpp"

namespace launcher {
namespace {

struct selfRecord {
  std::string exe, version;
  ed25519Key key;
};

std::optional<selfRecord> ownRecord() {
  auto exe = kt::executablePath();
  if (!exe) return std::nullopt;
  auto record = readTrailer(*exe);
  // An empty version, or a key that does not parse, turns self-update off altogether, since
  // callers then get no record.
  if (!record || record->version.empty()) return std::nullopt;
  auto key = parseUpdateKey(record->updateKey);
  if (!key) return std::nullopt;
  return selfRecord{*exe, record->version, *key};
}

// This program's command line after its name, as the system gave it.
std::wstring argumentsTail() {
  const wchar_t* p = GetCommandLineW();
  if (*p == L'"') {
    ++p;
    while (*p && *p != L'"') ++p;
    if (*p) ++p;
  } else {
    while (*p && *p != L' ' && *p != L'\t') ++p;
  }
  // With "C:\a b\x.exe" -user an, p now stands on the blank before -user, so the tail can directly
  // follow a newly quoted name.
  return p;
}

bool startAgain(const std::string& exe) {
  const std::wstring app = kt::wide(exe);
  std::wstring cmd = kt::wide(kt::quoteWindowsArg(exe)) + argumentsTail();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, hence the modifiable cmd.data().
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

const applySteps windowsSteps{
    .rename = [](const std::string& from, const std::string& to) {
      return MoveFileExW(kt::wide(from).c_str(), kt::wide(to).c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    },
    .remove = [](const std::string& path) { return DeleteFileW(kt::wide(path).c_str()) != 0; },
    .start = startAgain,
};

}  // namespace

bool applyUpdateAtStart() {
  // Most starts end here, at one look at the folder.
  auto exe = kt::executablePath();
  if (!exe || GetFileAttributesW(kt::wide(newExecutablePath(*exe)).c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  const auto self = ownRecord();
  if (!self || !pendingUpdate(self->exe, self->version)) return false;
  return applyUpdate(self->exe, windowsSteps).has_value();
}

frontEndFunc withSelfUpdate(frontEndFunc inner) {
  return [inner = std::move(inner)](const launcherConfig& cfg, const std::string& projector,
                                    const std::string& user) -> kt::result<> {
    if (const auto self = ownRecord()) {
      updateSettings s;
      s.server = cfg.Server;
      s.allowHTTP = cfg.AllowHTTP;
      s.key = self->key;
      s.version = self->version;
      s.exe = self->exe;
      // The callback keeps its own copy of exe, because it may run after self is gone.
      configureSelfUpdate(std::move(s), [exe = self->exe]() { return applyUpdate(exe, windowsSteps); });
    }
    return inner(cfg, projector, user);
  };
}

}  // namespace launcher
