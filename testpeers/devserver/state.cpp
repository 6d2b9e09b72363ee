/*
 * Keeps accounts, sessions, captcha codes, tickets and request statistics in memory. Connections
 * on different threads share them, so the methods of the store and the statistics lock their
 * object's mutex and return copies rather than references. Sessions and tickets are capped: stale
 * ones are swept out only when the cap is reached, so lookups check expiry themselves.
 */
#include "testpeers/devserver/state.hpp"

#include <algorithm>

#include "lib/unicode.hpp"
#include "testpeers/devserver/http.hpp"

namespace devserver {
namespace {

// Stored as a salted digest of the MD5 hex that the sign-in form carries.
std::string passwordHash(std::string_view salt, std::string_view passwordMD5) {
  return sha256Hex(std::string(salt) + std::string(passwordMD5));
}

// Accounts are keyed by the folded name, so spellings that differ only in case reach the same
// account. The account itself keeps the name as first given.
std::string accountKey(std::string_view user) { return kt::unicode::foldString(user); }

}  // namespace

store::store() { addAccount(demoUser, demoPassword, demoEmail); }

store::added store::addAccount(std::string_view user, std::string_view password, std::string_view email) {
  // Held from the check to the insertion, so two threads cannot both add the same name.
  std::lock_guard lock(mu_);
  std::string key = accountKey(user);
  if (accounts_.contains(key)) return added::exists;
  if (accounts_.size() >= maxAccounts) return added::full;
  account a{std::string(user), std::string(email), randomHex(16), {}};
  // The password arrives here in plain form and is reduced to its MD5 hex first, so that the
  // stored digest matches what checkPassword computes from the sign-in form.
  a.passwordHash = passwordHash(a.salt, md5Hex(password));
  accounts_.emplace(std::move(key), std::move(a));
  return added::ok;
}

// Expects the MD5 hex, not the password itself. The same salt and digest steps are repeated and
// the results compared; an unknown user gives false.
bool store::checkPassword(std::string_view user, std::string_view passwordMD5) const {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(accountKey(user));
  if (it == accounts_.end()) return false;
  return constantTimeEqual(passwordHash(it->second.salt, passwordMD5), it->second.passwordHash);
}

bool store::accountExists(std::string_view user) const {
  std::lock_guard lock(mu_);
  return accounts_.contains(accountKey(user));
}

bool store::setPassword(std::string_view user, std::string_view password) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(accountKey(user));
  if (it == accounts_.end()) return false;
  // The new salt must be set before the next line, which hashes with it.
  it->second.salt = randomHex(16);
  it->second.passwordHash = passwordHash(it->second.salt, md5Hex(password));
  return true;
}

std::optional<std::string> store::email(std::string_view user) const {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(accountKey(user));
  if (it == accounts_.end()) return std::nullopt;
  return it->second.email;
}

// Does not lock; callers must already hold mu_.
void store::dropStale(steadyClock::time_point now) {
  std::erase_if(sessions_, [&](const auto& kv) { return now - kv.second.lastUse > sessionIdle; });
  std::erase_if(tickets_, [&](const auto& kv) { return now > kv.second.expires; });
}

std::string store::newSession(std::string_view user) {
  auto now = steadyClock::now();
  std::lock_guard lock(mu_);
  // Stale sessions go first. If none were stale, the one unused for longest is dropped, so a new
  // session is always given out.
  if (sessions_.size() >= maxSessions) dropStale(now);
  if (sessions_.size() >= maxSessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                   [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
    sessions_.erase(oldest);
  }
  std::string id = randomHex(16);
  session s;
  s.user = std::string(user);
  s.lastUse = now;
  sessions_.emplace(id, std::move(s));
  return id;
}

// Each successful lookup restarts the idle period, so a session in use does not expire. The age is
// tested before lastUse is renewed, and a session found too old is removed.
std::optional<session> store::findSession(std::string_view id) {
  auto now = steadyClock::now();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  if (now - it->second.lastUse > sessionIdle) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.lastUse = now;
  return it->second;
}

// A new code replaces the old one and clears its misses. An unknown session is ignored.
void store::setCaptcha(std::string_view id, std::string code) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  it->second.captchaCode = std::move(code);
  it->second.captchaExpires = steadyClock::now() + captchaLife;
  it->second.captchaMisses = 0;
}

// Without consume, a right answer leaves the code in place to be checked again; with it, the code
// works once. Each wrong answer counts, and reaching maxCaptchaMisses discards the code, after
// which even the right text fails until setCaptcha is called.
captchaCheck store::checkCaptcha(std::string_view id, std::string_view typed, bool consume) {
  auto now = steadyClock::now();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return captchaCheck::wrong;
  session& s = it->second;
  // An empty code means none is pending. Testing this first keeps empty input from matching it.
  if (s.captchaCode.empty() || now > s.captchaExpires) {
    s.captchaCode.clear();
    return captchaCheck::wrong;
  }
  if (!constantTimeEqual(trimSpace(typed), s.captchaCode)) {
    if (++s.captchaMisses >= maxCaptchaMisses) s.captchaCode.clear();
    return captchaCheck::wrong;
  }
  if (consume) s.captchaCode.clear();
  return captchaCheck::ok;
}

std::string store::newTicket(std::string_view user, std::string_view sessionID) {
  auto now = steadyClock::now();
  std::lock_guard lock(mu_);
  // Makes room as newSession does, except that the ticket closest to expiry is the one dropped.
  if (tickets_.size() >= maxTickets) dropStale(now);
  if (tickets_.size() >= maxTickets) {
    auto soonest = std::min_element(tickets_.begin(), tickets_.end(),
                                    [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
    tickets_.erase(soonest);
  }
  std::string key = randomHex(16);
  tickets_.emplace(key, ticket{std::string(user), std::string(sessionID), now + ticketLife});
  return key;
}

// A ticket holds only for the user and session it was issued to, and checking does not use it up.
// The user is compared exactly, without the folding used for accounts.
bool store::ticketValid(std::string_view key, std::string_view user, std::string_view sessionID) const {
  std::lock_guard lock(mu_);
  auto it = tickets_.find(key);
  return it != tickets_.end() && steadyClock::now() <= it->second.expires && it->second.user == user &&
         it->second.sessionID == sessionID;
}

void stats::record(loggedRequest r) {
  std::lock_guard lock(mu_);
  // Counted before r is moved into the log. The counts keep growing after old log entries are
  // dropped, so they can exceed the number of logged requests.
  ++perPath_[r.path];
  if (log_.size() >= maxLoggedRequests) log_.pop_front();
  log_.push_back(std::move(r));
}

std::uint64_t stats::requests(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = perPath_.find(path);
  return it == perPath_.end() ? 0 : it->second;
}

std::map<std::string, std::uint64_t> stats::requestCounts() const {
  std::lock_guard lock(mu_);
  return {perPath_.begin(), perPath_.end()};
}

std::vector<loggedRequest> stats::log() const {
  std::lock_guard lock(mu_);
  return {log_.begin(), log_.end()};
}

void stats::clear() {
  std::lock_guard lock(mu_);
  perPath_.clear();
  log_.clear();
  connections = 0;
  handshakes = 0;
}

}  // namespace devserver
