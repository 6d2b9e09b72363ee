// Sets an environment variable for one test and puts the old value back afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "lib/osenv.hpp"
#ifdef _WIN32
#include "lib/wide_windows.hpp"
#endif

namespace kt::testing {

class scopedEnv {
 public:
  // No value (std::nullopt or a null pointer) removes the variable.
  scopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (std::string old = kt::getenv(name_); !old.empty()) old_ = std::move(old);
    set(value);
  }
  scopedEnv(std::string name, const char* value)
      : scopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
  ~scopedEnv() { set(old_); }
  scopedEnv(const scopedEnv&) = delete;
  scopedEnv& operator=(const scopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
#ifdef _WIN32
    SetEnvironmentVariableW(kt::wide(name_).c_str(), v ? kt::wide(*v).c_str() : nullptr);
#else
    if (v)
      ::setenv(name_.c_str(), v->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
#endif
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kt::testing
