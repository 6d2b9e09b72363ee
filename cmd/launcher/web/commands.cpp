#include "cmd/launcher/web/commands.hpp"

#include <thread>
#include <utility>

#include "cmd/launcher/web/bindings.hpp"

namespace launcher {

runningCommands::~runningCommands() {
  b_.Close();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

void runningCommands::start(std::int64_t id, std::string method, std::string args) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  std::thread([this, id, method = std::move(method), args = std::move(args)] {
    const callResult r = b_.Call(method, args);
    launcherShell& shell = b_.shell();
    shell.dispatch([&shell, ev = resultEvent(id, r)] { shell.emit(ev); });
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

std::size_t runningCommands::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace launcher
