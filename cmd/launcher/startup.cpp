/*
 * Carries the launcher from its command line to a running projector. startup settles the
 * configuration, lets flags override it, provisions and checks the projector, then hands over to
 * the windowed or the console front end; run turns the outcome into an exit status. launchGame
 * signs in to get the movie URL and starts the process on it. With a bridge in use it also records
 * the process in the shared games object, where waitForGame blocks until the background task
 * reports the end.
 */
#include "cmd/launcher/startup.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <expected>
#include <filesystem>
#include <system_error>
#include <thread>
#include <variant>

#include "cmd/launcher/engine/bridge.hpp"
#include "cmd/launcher/engine/single_file.hpp"
#include "lib/flags.hpp"
#include "lib/osenv.hpp"
#include "lib/scope.hpp"
#include "lib/unicode.hpp"
#include "lib/url.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The projectors whose handles background tasks of launchGame hold, until each ends.
class gameWaits {
 public:
  void started(std::uint32_t pid) {
    std::lock_guard lock(mu_);
    // Counted per pid, not just marked: two started calls for 4242 need two ended calls before
    // waiters go on.
    ++running_[pid];
  }
  void ended(std::uint32_t pid) {
    {
      std::lock_guard lock(mu_);
      if (auto it = running_.find(pid); it != running_.end() && --it->second == 0) running_.erase(it);
    }
    changed_.notify_all();
  }
  void waitEnded(std::uint32_t pid) {
    std::unique_lock lock(mu_);
    // The condition is tested before the first sleep and after each wake, so the end of another
    // pid only sends the waiter back to sleep.
    changed_.wait(lock, [&] { return !running_.contains(pid); });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::uint32_t, int> running_;
};
gameWaits games;

// The text from the last dot after the last slash or backslash; empty when there is none.
std::string_view extension(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  const auto dot = path.rfind('.');
  // In "dir.v2/FlashPlayer" the last dot comes before the separator and belongs to the folder, so
  // there is no extension.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return path.substr(dot);
}

bool present(const std::string& path) {
  std::error_code ec;
  const auto st = fs::status(kt::fsPath(path), ec);
  return !ec && fs::exists(st);
}

// What the command line asked for instead of a start.
struct flagsExit {
  int status;
};

std::expected<void, std::variant<kt::error, flagsExit>> startup(startupHost& host) {
  using failure = std::unexpected<std::variant<kt::error, flagsExit>>;
  auto exe = host.executablePath();
  if (!exe) return failure(exe.error());
  const std::string dir = kt::pathText(kt::fsPath(*exe).parent_path());

  const std::string jsonPath = kt::joinPath(dir, "launcher.json");
  auto cfg = loadConfig(jsonPath);
  if (!cfg) return failure(cfg.error());
  // A launcher.json that holds just "{}" still hides the trailer; without the file, the trailer
  // replaces the whole configuration, not single fields.
  if (!present(jsonPath))
    if (auto trailer = readTrailerConfig(*exe)) *cfg = *trailer;

  const std::string besideLauncher = kt::joinPath(dir, "FlashPlayer.exe");
  const bool localPlayer = present(besideLauncher);
  const std::string defaultPlayer =
      localPlayer ? besideLauncher : kt::joinPath(userDataDir(), "FlashPlayer.exe");

  kt::flags::flagSet flags(kt::pathText(kt::fsPath(*exe).filename()));
  std::string* server = flags.text("server", cfg->Server, "địa chỉ máy chủ Korvi-Tal");
  std::string* player = flags.text("player", defaultPlayer, "đường dẫn đến Flash Player projector (.exe)");
  bool* allowHTTP = flags.boolean("allow-http", cfg->AllowHTTP, "cho phép HTTP qua mạng LAN/VPN tin cậy");
  std::string* user = flags.text("user", "", "tài khoản game");
  bool* version = flags.boolean("version", false, "in phiên bản của launcher rồi thoát");
  if (auto parsed = flags.parse(host.args); !parsed.ok()) {
    host.err->write(parsed.message);
    return failure(flagsExit{parsed.exitCode()});
  }
  if (*version) {
    // The windowed build shows what goes to its standard error in a message box.
    (host.launcherMode == "gui" ? host.err : host.out)->write("Korvi-Tal launcher " + host.version + "\n");
    return failure(flagsExit{0});
  }

  // Compares the text, not the file it names: the per-user path spelled another way is not
  // provisioned and must already exist. This comes after parsing because it needs the server and
  // allow-http that the flags settled.
  if (!localPlayer && *player == defaultPlayer)
    if (auto ok = host.provision(*player, *server, *allowHTTP, cfg->PlayerSHA256); !ok)
      return failure(ok.error());

  std::error_code ec;
  fs::path abs = fs::absolute(kt::fsPath(*player), ec).lexically_normal();
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();  // "dir/" names dir
  const std::string exePath = kt::pathText(abs);
  // ec still holds the outcome of absolute here; the status call below overwrites it.
  if (ec || player->empty() || !kt::equalFoldASCII(extension(exePath), ".exe"))
    return failure(kt::error("hãy chỉ định Flash Player projector bằng -player"));
  if (!fs::is_regular_file(fs::status(abs, ec)) || ec)
    return failure(kt::errorf("không tìm thấy Flash Player projector tại %s", exePath));

  // The digest serves provisioning only, so the front end gets it blank.
  const launcherConfig frontCfg{.Server = *server, .AllowHTTP = *allowHTTP, .PlayerSHA256 = ""};
  if (host.launcherMode == "gui" && !host.windowed)
    return failure(kt::error("lỗi nội bộ: chương trình này không có giao diện cửa sổ"));
  kt::result<> ended = host.launcherMode == "gui" ? host.windowed(frontCfg, exePath, *user)
                                                  : consoleDialogue(host, frontCfg, exePath, *user);
  if (!ended) return failure(ended.error());
  return {};
}

}  // namespace

kt::result<std::uint32_t> launchGame(const startupHost& host, const kt::context& ctx,
                                     const launcherConfig& cfg, const std::string& exe,
                                     const std::string& user, const std::string& password) {
  auto movie = host.signIn(ctx, cfg.Server, user, password, cfg.AllowHTTP);
  if (!movie) return kt::fail(movie.error());
  auto proc = host.process.start(exe, *movie);
  if (!proc) return kt::fail(kt::errorf("mở Flash Player: %w", proc.error()));
  const std::uint32_t pid = proc->pid();
  if (bridgeInUse.load()) {
    // Recorded before the thread exists and before the pid is returned, so waitForGame cannot miss
    // a projector that was just started.
    games.started(pid);
    // The task takes its own copy of wait and owns the handle, because the host and this call may
    // be gone before the projector ends.
    std::thread([wait = host.process.wait, p = std::move(*proc)]() mutable {
      wait(p);
      (void)p.release();
      // Comes last, so that waiters go on only after the handle is closed; pid() still answers
      // after release.
      games.ended(p.pid());
    }).detach();
    return pid;
  }
  if (auto ok = proc->release(); !ok) return kt::fail(ok.error());
  return pid;
}

frontEndFunc preferFrontEnd(frontEndFunc first, frontEndFunc fallback, kt::error unavailable) {
  return [first = std::move(first), fallback = std::move(fallback), unavailable = std::move(unavailable)](
             const launcherConfig& cfg, const std::string& exe, const std::string& user) -> kt::result<> {
    auto r = first(cfg, exe, user);
    if (r || !is(r.error(), unavailable)) return r;
    return fallback(cfg, exe, user);
  };
}

void waitForGame(std::uint32_t pid) { games.waitEnded(pid); }

int run(startupHost& host) {
  auto done = startup(host);
  if (done) return 0;
  // Whoever returned flagsExit has already written its text, so only the status is left to pass
  // on.
  if (const auto* exit = std::get_if<flagsExit>(&done.error())) return exit->status;
  const kt::error& err = std::get<kt::error>(done.error());
  if (host.reportError)
    host.reportError(err);
  else
    host.err->write("Launcher: " + err.text() + "\n");
  return 1;
}

}  // namespace launcher
