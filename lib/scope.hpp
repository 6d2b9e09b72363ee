// Runs a function when the scope ends, on every way out, unless dismissed first.
//
//   auto undo = kt::onScopeExit([&] { remove(tmp); });
//   ...
//   undo.dismiss();  // the work succeeded: keep it
#pragma once

#include <utility>

namespace kt {

template <class F>
class scopeExit {
 public:
  explicit scopeExit(F f) : f_(std::move(f)) {}
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;
  ~scopeExit() {
    if (armed_) f_();
  }
  void dismiss() noexcept { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

template <class F>
[[nodiscard]] scopeExit<F> onScopeExit(F f) {
  return scopeExit<F>(std::move(f));
}

}  // namespace kt
