// The launcher's entry point: the Windows side of start-up (arguments, standard streams, the
// projector's process, and in the windowed build its windows and message boxes) handed to run.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/launcher/classic/classic_window_windows.hpp"
#include "cmd/launcher/classic/download_figures.hpp"
#include "cmd/launcher/engine/login.hpp"
#include "cmd/launcher/console_windows.hpp"
#include "cmd/launcher/classic/progress_windows.hpp"
#include "cmd/launcher/engine/single_file.hpp"
#include "cmd/launcher/game/skin_windows.hpp"
#include "cmd/launcher/selfupdate_windows.hpp"
#include "cmd/launcher/startup.hpp"
#include "cmd/launcher/web/weblauncher_windows.hpp"
#include "lib/osenv.hpp"
#include "lib/scope.hpp"
#include "lib/system_windows.hpp"
#include "lib/win32_windows.hpp"
#include "lib/wide_windows.hpp"
#include "lib/winargs.hpp"

#ifndef KT_LAUNCHER_MODE
#error "KT_LAUNCHER_MODE must name the build's mode"
#endif
#ifndef KT_VERSION
#error "KT_VERSION must give the build's version"
#endif

namespace launcher {
namespace {

constexpr std::string_view launcherMode = KT_LAUNCHER_MODE;
// Chooses the branch in main at compile time. main is not a template, so the branch that is not
// chosen must still compile in both builds.
constexpr bool windowed = launcherMode == "gui";

// The arguments after the program's name, split by the system's own rules.
std::vector<std::string> commandLineArgs() {
  std::vector<std::string> out;
  using splitFn = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  static const auto split = kt::systemProcedure<splitFn>(L"shell32.dll", "CommandLineToArgvW");
  if (!split) return out;
  int n = 0;
  const kt::win::localMemory<LPWSTR> argv(split(GetCommandLineW(), &n));
  if (!argv) return out;
  for (int i = 1; i < n; ++i) out.push_back(kt::narrow(argv.get()[i]));
  return out;
}

// The closer processHandle calls, which reports a failed close.
kt::result<> closeProcess(std::uintptr_t native) {
  if (!CloseHandle(reinterpret_cast<HANDLE>(native))) return kt::fail(kt::win::failed("đóng tiến trình Flash Player"));
  return {};
}

kt::result<processHandle> startProcess(const std::string& exe, const std::string& arg) {
  const auto failed = [&] { return kt::fail(kt::win::failed(exe)); };

  // The null device for all three standard streams, and no other handle goes to the child.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  const kt::win::handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &sa, OPEN_EXISTING, 0, nullptr));
  if (!nul) return failed();

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return failed();
  const auto deleteAttrs = kt::onScopeExit([attrs] { DeleteProcThreadAttributeList(attrs); });
  HANDLE inherit[] = {nul.get()};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit,
                                 nullptr, nullptr))
    return failed();

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = nul.get();
  si.lpAttributeList = attrs;

  const std::wstring app = kt::wide(exe);
  std::wstring cmd = kt::wide(kt::quoteWindowsArg(exe) + " " + kt::quoteWindowsArg(arg));
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr,
                      nullptr, &si.StartupInfo, &pi))
    return failed();
  const kt::win::handle thread(pi.hThread);
  return processHandle(static_cast<std::uint32_t>(pi.dwProcessId), reinterpret_cast<std::uintptr_t>(pi.hProcess),
                       closeProcess);
}

// Blocks without a time limit until the process ends; a native value of 0 stands for no process
// and returns at once.
void waitProcess(const processHandle& p) {
  if (p.native() != 0) WaitForSingleObject(reinterpret_cast<HANDLE>(p.native()), INFINITE);
}

// How long a download may receive nothing: the limit of its own, or for tests a shorter one in
// milliseconds from KT_DOWNLOAD_SILENCE_MS.
std::chrono::milliseconds downloadSilence() {
  const std::string ms = kt::getenv("KT_DOWNLOAD_SILENCE_MS");
  if (ms.empty() || ms.size() > 9 || ms.find_first_not_of("0123456789") != std::string::npos) return playerSilenceLimit;
  return std::chrono::milliseconds(std::stoll(ms));
}

// The download's progress on one line of the console, rewritten in place.
class progressLine {
 public:
  explicit progressLine(textOutput& err) : err_(err) {}
  void update(std::int64_t received, std::int64_t total) {
    rate_.add(received, downloadRate::clock::now());
    std::string text = downloadText(received, total, rate_.perSecond());
    if (text == shown_) return;
    // Blanks cover the rest of a longer earlier text.
    const std::size_t pad = shown_.size() > text.size() ? shown_.size() - text.size() : 0;
    err_.write("\r" + text + std::string(pad, ' '));
    shown_ = std::move(text);
  }
  void finish() {
    if (!shown_.empty()) err_.write("\n");
  }

 private:
  textOutput& err_;
  std::string shown_;
  downloadRate rate_;
};

// Standard error of the windowed build: what start-up writes there (a flag complaint, the usage
// listing) is kept for a message box, and written to a standard error the program was given.
class messageBoxOutput : public textOutput {
 public:
  void write(std::string_view text) override {
    text_ += text;
    stderr_.write(text);
  }
  // To be called once run has returned and its text is complete. Status 0 with text, such as a
  // usage listing, gets the information icon, any other status the error icon, and no text means
  // no box.
  void show(int status) const {
    if (text_.empty()) return;
    MessageBoxW(nullptr, kt::wide(text_).c_str(), L"Korvina", MB_OK | (status == 0 ? MB_ICONINFORMATION : MB_ICONERROR));
  }

 private:
  std::string text_;
  windowsOutput stderr_{STD_ERROR_HANDLE};
};

}  // namespace
}  // namespace launcher

int main() {
  using namespace launcher;
  windowsInput in;
  windowsOutput out(STD_OUTPUT_HANDLE), err(STD_ERROR_HANDLE);

  startupHost host;
  host.executablePath = [] { return kt::executablePath(); };
  host.args = commandLineArgs();
  host.launcherMode = std::string(launcherMode);
  host.version = KT_VERSION;
  host.in = &in;
  host.out = &out;
  host.err = &err;
  host.process = {.start = startProcess, .wait = waitProcess};
  host.signIn = loadingURL;
  if constexpr (windowed) {
    if (applyUpdateAtStart()) return 0;  // the new version runs in our place
    (void)chromeTextFont();  // the chrome buttons' label font lives from before the first window
    static messageBoxOutput box;
    host.err = &box;
    host.windowed = withSelfUpdate(preferFrontEnd(runWebLauncher, runLauncherWindow, errWebViewUnavailable));
    host.reportError = showLauncherError;
    host.provision = [](const std::string& dest, const std::string& server, bool allowHTTP,
                        const std::string& wantSHA) -> kt::result<> {
      return withDownloadWindow([&](const downloadHooks& shown) {
        downloadHooks hooks = shown;
        hooks.silence = downloadSilence();
        return ensurePlayer(dest, server, allowHTTP, wantSHA, hooks);
      });
    };
    const int status = run(host);
    box.show(status);
    return status;
  }
  host.provision = [&err](const std::string& dest, const std::string& server, bool allowHTTP,
                          const std::string& wantSHA) -> kt::result<> {
    progressLine line(err);
    downloadHooks hooks{.silence = downloadSilence()};
    if (err.isConsole())
      hooks.progress = [&line](std::int64_t received, std::int64_t total) { line.update(received, total); };
    auto done = ensurePlayer(dest, server, allowHTTP, wantSHA, hooks);
    line.finish();
    return done;
  };
  return run(host);
}
