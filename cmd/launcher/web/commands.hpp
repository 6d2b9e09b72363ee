// The page's commands in flight ("kt_call"): each runs launcherBackend::Call on a thread of its
// own, and its result event reaches the page through the backend's shell, queued onto the UI
// thread. Owned by the window; the backend outlives it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "cmd/launcher/web/backend.hpp"

namespace launcher {

class runningCommands {
 public:
  explicit runningCommands(launcherBackend& backend) : b_(backend) {}
  // Closes the backend, so that every command's work ends at once, and waits for them.
  ~runningCommands();
  runningCommands(const runningCommands&) = delete;
  runningCommands& operator=(const runningCommands&) = delete;

  void start(std::int64_t id, std::string method, std::string args);
  // The number of commands still running.
  [[nodiscard]] std::size_t running() const;

 private:
  launcherBackend& b_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace launcher
