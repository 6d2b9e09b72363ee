// Registration and password recovery: the CAPTCHA-bound session and the registration form.
#pragma once

#include <string>

#include "lib/error.hpp"

namespace launcher {

struct registrationForm {
  std::string user;          // account name
  std::string email;
  std::string password;
  std::string confirmation;  // the password typed again
  std::string code;          // the CAPTCHA code

  // Client-side checks only; the first failing check is the result.
  [[nodiscard]] kt::result<> validate() const;
};

}  // namespace launcher
