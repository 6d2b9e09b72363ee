// A name lookup that the test controls, for the launcher's clients and roads: every lookup waits
// until the test lets them go (or the helper is destroyed), then finds nothing. The lookups in
// progress are counted, so that a test can wait until its request has reached the lookup.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/error.hpp>

#include "lib/httpclient.hpp"
#include "testsupport/sockets.hpp"

namespace kt::testing {

class heldLookup {
 public:
  heldLookup() : st_(std::make_shared<state>()) {}
  heldLookup(const heldLookup&) = delete;
  heldLookup& operator=(const heldLookup&) = delete;
  ~heldLookup() { release(); }

  [[nodiscard]] kt::http::resolveFunc func() const {
    return [st = st_](const std::string&, const std::string&) -> kt::http::resolveFunc::result_type {
      std::unique_lock lock(st->mu);
      ++st->waiting;
      st->changed.notify_all();
      st->changed.wait(lock, [&] { return st->released; });
      --st->waiting;
      return std::unexpected(make_error_code(boost::asio::error::host_not_found));
    };
  }
  // Lookups in progress now.
  [[nodiscard]] int waiting() const {
    std::lock_guard lock(st_->mu);
    return st_->waiting;
  }
  // Whether n lookups came to be in progress at once within the tests' wait limit.
  [[nodiscard]] bool waitFor(int n) const {
    std::unique_lock lock(st_->mu);
    return st_->changed.wait_for(lock, waitLimit, [&] { return st_->waiting >= n; });
  }
  void release() {
    {
      std::lock_guard lock(st_->mu);
      st_->released = true;
    }
    st_->changed.notify_all();
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable changed;
    int waiting = 0;
    bool released = false;
  };
  std::shared_ptr<state> st_;
};

}  // namespace kt::testing
