// What the development server remembers while it runs: accounts, sessions with their CAPTCHA
// codes, game tickets, and the counters and request log that tests read. All in memory, all
// bounded, all safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testpeers/devserver/switches.hpp"

namespace devserver {

inline constexpr std::string_view sessionCookie = "ASP.NET_SessionId";
inline constexpr std::string_view demoUser = "demo";
inline constexpr std::string_view demoPassword = "matkhau123";
inline constexpr std::string_view demoEmail = "demo@example.com";

using steadyClock = std::chrono::steady_clock;

struct session {
  std::string user;  // the account name as sent at sign-in; empty before sign-in
  std::string captchaCode;
  steadyClock::time_point captchaExpires{};
  int captchaMisses = 0;
  steadyClock::time_point lastUse{};
};

struct ticket {
  std::string user;
  std::string sessionID;
  steadyClock::time_point expires{};
};

enum class captchaCheck { ok, wrong };

inline constexpr std::size_t maxAccounts = 10'000;
inline constexpr std::size_t maxSessions = 4096;
inline constexpr std::size_t maxTickets = 4096;
inline constexpr auto sessionIdle = std::chrono::minutes(30);
inline constexpr auto ticketLife = std::chrono::minutes(30);
inline constexpr auto captchaLife = std::chrono::minutes(5);
inline constexpr int maxCaptchaMisses = 5;

class store {
 public:
  store();

  enum class added { ok, exists, full };
  // Names are compared without regard to case.
  added addAccount(std::string_view user, std::string_view password, std::string_view email);
  // The password arrives as the MD5 hex of the typed password.
  [[nodiscard]] bool checkPassword(std::string_view user, std::string_view passwordMD5) const;
  [[nodiscard]] bool accountExists(std::string_view user) const;
  // Sets the account's password (as typed); false when there is no such account.
  bool setPassword(std::string_view user, std::string_view password);
  // The address given at registration, if the account exists.
  [[nodiscard]] std::optional<std::string> email(std::string_view user) const;

  // A new session (signed in as user when it is not empty); gives its id.
  std::string newSession(std::string_view user = {});
  [[nodiscard]] std::optional<session> findSession(std::string_view id);
  // Binds a new CAPTCHA code to the session.
  void setCaptcha(std::string_view id, std::string code);
  // Checks the typed code against the session's; the code stays for the next try unless
  // consume is set on a match, and goes after too many misses or when it expires.
  captchaCheck checkCaptcha(std::string_view id, std::string_view typed, bool consume);

  // A new ticket key for the signed-in session.
  std::string newTicket(std::string_view user, std::string_view sessionID);
  [[nodiscard]] bool ticketValid(std::string_view key, std::string_view user, std::string_view sessionID) const;

 private:
  struct account {
    std::string user, email, salt, passwordHash;
  };
  void dropStale(steadyClock::time_point now);

  mutable std::mutex mu_;
  std::map<std::string, account> accounts_;  // by folded name
  std::map<std::string, session, std::less<>> sessions_;
  std::map<std::string, ticket, std::less<>> tickets_;
};

struct loggedRequest {
  std::string method, target, path;
  std::vector<std::pair<std::string, std::string>> headers;  // Cookie included
  std::string body;              // the first maxLoggedBody bytes
  std::size_t bodySize = 0;      // the whole body's size
};

inline constexpr std::size_t maxLoggedRequests = 512;
inline constexpr std::size_t maxLoggedBody = 64 * 1024;

class stats {
 public:
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> handshakes{0};

  void record(loggedRequest r);
  [[nodiscard]] std::uint64_t requests(std::string_view path) const;
  [[nodiscard]] std::map<std::string, std::uint64_t> requestCounts() const;
  [[nodiscard]] std::vector<loggedRequest> log() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> perPath_;
  std::deque<loggedRequest> log_;
};

// Everything the handlers share. origin and the options are fixed once the server listens.
struct serverState {
  std::string origin;           // "http://127.0.0.1:PORT" or "https://..."
  std::string host;             // the address the server listens on
  std::uint16_t port = 0;
  // The game's TCP service named by /config.xml; 0 until that service runs.
  std::string gameHost = "127.0.0.1";
  std::uint16_t gamePort = 0;

  switchBoard switches;
  store data;
  stats counters;
};

}  // namespace devserver
