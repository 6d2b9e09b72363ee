// A window's UI thread for tests and test peers: runs queued functions in order, one at a time;
// what is queued when it is destroyed still runs.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace kt::testing {

class uiThread {
 public:
  uiThread() : t_([this] { loop(); }) {}
  ~uiThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  void post(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(f));
      ++posted_;
    }
    cv_.notify_all();
  }
  // Runs f there and waits for it.
  void run(const std::function<void()>& f) {
    std::promise<void> p;
    post([&] {
      f();
      p.set_value();
    });
    p.get_future().wait();
  }
  [[nodiscard]] std::thread::id id() const { return t_.get_id(); }
  [[nodiscard]] int posted() {
    std::lock_guard lock(mu_);
    return posted_;
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !q_.empty(); });
        if (q_.empty()) return;
        f = std::move(q_.front());
        q_.pop_front();
      }
      f();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  int posted_ = 0;
  std::thread t_;
};

}  // namespace kt::testing
