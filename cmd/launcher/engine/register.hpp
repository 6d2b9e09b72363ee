// Registration and password recovery: the CAPTCHA-bound session and the registration form.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cmd/launcher/engine/login.hpp"
#include "lib/context.hpp"
#include "lib/error.hpp"
#include "lib/formenc.hpp"
#include "lib/png.hpp"

namespace kt::http {
class client;
}

namespace launcher {

// The largest CAPTCHA picture, and its largest file.
inline constexpr std::uint32_t captchaMaxWidth = 512;
inline constexpr std::uint32_t captchaMaxHeight = 128;
inline constexpr std::size_t captchaMaxBytes = 262144;

struct registrationForm {
  std::string user;          // account name
  std::string email;
  std::string password;
  std::string confirmation;  // the password typed again
  std::string code;          // the CAPTCHA code

  // Client-side checks only; the first failing check is the result.
  [[nodiscard]] kt::result<> validate() const;
};

// A small HTTP session with the game server, apart from any sign-in: the form that carries a
// CAPTCHA code goes with the cookies that the picture's reply set.
class registrationSession {
 public:
  registrationSession(std::string origin, std::shared_ptr<kt::http::client> client);

  [[nodiscard]] const std::string& origin() const noexcept { return origin_; }

  // The body of a 200 reply to origin + path, as read, at most limit bytes.
  [[nodiscard]] kt::result<std::string> request(const kt::context& ctx, std::string_view method,
                                                std::string_view path, const kt::formValues* form,
                                                std::size_t limit) const;
  [[nodiscard]] kt::result<kt::image> captcha(const kt::context& ctx) const;
  // Sends the registration form (`register` of the server's account API).
  [[nodiscard]] kt::result<> registerAccount(const kt::context& ctx, const registrationForm& f) const;
  // Asks for a password recovery; the server's message on success.
  [[nodiscard]] kt::result<std::string> forgot(const kt::context& ctx, std::string_view account,
                                               std::string_view email, std::string_view code) const;

 private:
  std::string origin_;
  std::shared_ptr<kt::http::client> client_;
};

[[nodiscard]] kt::result<std::shared_ptr<const registrationSession>> newRegistrationSession(
    std::string_view server, bool allowHTTP, const serverSettings& settings = {});

// What a classic window's background task hands back after a CAPTCHA fetch or a registration.
struct registrationResult {
  std::optional<kt::image> captcha;
  std::string user;
  std::optional<kt::error> err;
};

}  // namespace launcher
