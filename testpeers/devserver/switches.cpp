/*
 * Keeps the switches that are on in a map guarded by a mutex, and checks each name and value
 * before storing it. Setting a switch passes the name check first, then either erases the entry
 * for an empty value or runs the value check and stores the text. Readers parse the stored text
 * again themselves, so the ranges enforced here are what they can count on.
 */
#include "testpeers/devserver/switches.hpp"

#include <algorithm>
#include <array>

#include "testpeers/devserver/http.hpp"

namespace devserver {
namespace {

constexpr std::array ticketModes = {"host-case",  "other-scheme", "other-port", "other-host",
                                    "userinfo",   "other-path",   "path-case",  "other-user",
                                    "user-case",  "empty-key",    "no-key",     "relative"};
constexpr std::array movieModes = {"host-case",   "other-scheme", "other-port",    "other-host",
                                   "other-path",  "other-user",   "user-case",     "other-key",
                                   "empty-key",   "other-config", "config-slash",  "config-other-host",
                                   "config-escaped"};
constexpr std::array pageModes = {"missing", "capitals", "name-after-value", "raw-amp"};
constexpr std::array captchaModes = {"wide",       "tall",    "max",     "at-limit",
                                     "over-limit", "not-png", "bad-crc"};
constexpr std::array forgotModes = {"non-json"};
constexpr std::array roadModes = {"refuse", "refuse-once", "slow", "masked", "big",
                                  "max",    "ping",        "close", "text", "fragmented"};

// Comparing a string_view with each entry compares the text, not the pointers.
template <std::size_t N>
bool oneOf(const std::array<const char*, N>& modes, std::string_view v) {
  return std::any_of(modes.begin(), modes.end(), [&](const char* m) { return v == m; });
}

bool numberIn(std::string_view v, long long lo, long long hi) {
  auto n = parseNumber(v);
  return n && *n >= lo && *n <= hi;
}

// "CODE" or "CODE TEXT" with a code in [lo, hi].
bool codeAndText(std::string_view v, long long lo, long long hi, bool needText) {
  // For "503 Busy" the space is at 3 and "503" is checked; without a space the whole value must be
  // the number. With needText, "307 " is refused because nothing follows the space.
  auto sp = v.find(' ');
  if (needText && (sp == std::string_view::npos || sp + 1 == v.size())) return false;
  return numberIn(v.substr(0, sp), lo, hi);
}

// Expects a non-empty value, since set handles the empty one before calling this.
bool validValue(std::string_view name, std::string_view v) {
  auto colon = name.find(':');
  // Splits at the first colon, so the path itself may contain more of them.
  if (colon != std::string_view::npos) {
    std::string_view kind = name.substr(0, colon), path = name.substr(colon + 1);
    if (path.empty() || path.front() != '/') return false;
    if (kind == "status") return codeAndText(v, 100, 599, false);
    // Only a space at index 3 marks a leading code: "307 /x" passes, "404 /x" is refused, and
    // "/shop" is taken as a plain URL.
    if (kind == "redirect") return !v.empty() && (v.size() < 4 || v[3] != ' ' || codeAndText(v, 300, 399, true));
    if (kind == "delay") return numberIn(v, 0, 600'000);
    if (kind == "stall") return v == "1";
    if (kind == "body-size") return numberIn(v, 0, 64ll * 1024 * 1024);
    return false;
  }
  if (name == "checkuser" || name == "register") return true;
  if (name == "ticket") return oneOf(ticketModes, v);
  if (name == "movie") return oneOf(movieModes, v);
  if (name == "page") return oneOf(pageModes, v);
  if (name == "captcha") return oneOf(captchaModes, v);
  if (name == "captcha.code")
    return !v.empty() && v.size() <= 8 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (name == "forgot") return oneOf(forgotModes, v);
  // Text that is not a number passes as a path without a look at the file; a number above
  // 83,886,080 is refused, not treated as a path.
  if (name == "download") return numberIn(v, 0, 80ll * 1024 * 1024) || !parseNumber(v);
  if (name == "config") {
    // With the error code, malformed JSON leads to a refusal instead of a parse exception.
    boost::system::error_code ec;
    auto j = boost::json::parse(v, ec);
    return !ec && j.is_object();
  }
  if (name == "serverlist") return true;
  if (name == "update") return !v.empty();
  if (name == "road") return oneOf(roadModes, v);
  // For "delay 250" the number starts at index 6, just after "delay ".
  if (name == "bridge")
    return v == "no-request" || numberIn(v, 100, 599) || (v.starts_with("delay ") && numberIn(v.substr(6), 0, 600'000));
  return false;
}

// Looks only at the prefix of a per-path name; validValue checks the path. A new switch must be
// added in both functions, or set refuses it.
bool knownName(std::string_view name) {
  for (std::string_view kind : {"status:", "redirect:", "delay:", "stall:", "body-size:"})
    if (name.starts_with(kind)) return true;
  for (std::string_view n : {"checkuser", "ticket", "movie", "page", "captcha", "captcha.code", "register", "forgot", "download",
                             "config", "serverlist", "road", "bridge", "update"})
    if (name == n) return true;
  return false;
}

}  // namespace

kt::result<> switchBoard::set(std::string_view name, std::string_view value) {
  if (!knownName(name)) return kt::fail(kt::format("công tắc không rõ: %q", name));
  std::lock_guard lock(mu_);
  // Comes before the value check, which would refuse an empty text for many switches. It also
  // means no stored value is ever empty, so an empty result from value() always means off.
  if (value.empty()) {
    if (auto it = on_.find(name); it != on_.end()) on_.erase(it);
    return {};
  }
  if (!validValue(name, value)) return kt::fail(kt::format("giá trị không hợp lệ cho công tắc %q: %q", name, value));
  on_.insert_or_assign(std::string(name), std::string(value));
  return {};
}

void switchBoard::reset() {
  std::lock_guard lock(mu_);
  on_.clear();
}

// Returns a copy, which stays valid after the lock is released even if another thread changes or
// resets the switch.
std::optional<std::string> switchBoard::get(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = on_.find(name);
  if (it == on_.end()) return std::nullopt;
  return it->second;
}

}  // namespace devserver
