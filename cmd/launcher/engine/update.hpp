// The launcher's self-update: a manifest signed with the build's Ed25519 key, read from the game
// server's /download/launcher.json and launcher.json.sig, offers a newer version, which is
// downloaded beside the running executable as NAME.new and checked against the manifest's digest
// and size. Applying it (renaming the running file away, moving the new one in, starting it) is
// the platform's part, handed in by the entry point. Nothing here logs or shows anything: a check
// that fails leaves everything as it was.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/launcher/engine/login.hpp"
#include "lib/error.hpp"
#include "lib/json.hpp"

namespace launcher {

inline constexpr std::size_t maxManifestBytes = 64 * 1024;
inline constexpr std::size_t maxSignatureBytes = 1024;
inline constexpr std::int64_t minUpdateSize = 1'048'576;
inline constexpr std::int64_t maxUpdateSize = 67'108'864;
inline constexpr auto updateExchangeTimeout = serverTimeout;  // the game server's exchange limit
inline constexpr auto updateDownloadTimeout = std::chrono::seconds(300);

// launcher.json as signed.
struct updateManifest {
  std::string Version, Path, SHA256;
  std::int64_t Size = 0;
  std::string Expires;  // YYYY-MM-DDTHH:MM:SSZ
};

using ed25519Key = std::array<unsigned char, 32>;

// 64 hexadecimal digits (either case, blanks around allowed) as a key; none otherwise.
[[nodiscard]] std::optional<ed25519Key> parseUpdateKey(std::string_view hex);

// Whether sig (the 64 bytes themselves, or their Base64 with blanks around) is the key's Ed25519
// signature of exactly these bytes.
[[nodiscard]] bool verifyManifest(std::string_view manifest, std::string_view sig, const ed25519Key& key);

// a.b.c… compared part by part as numbers, a missing part counting as 0: negative, 0 or positive
// like a - b; none when either is not such a version (empty parts, anything but digits, a part of
// more than nine digits).
[[nodiscard]] std::optional<int> compareVersions(std::string_view a, std::string_view b);

// YYYY-MM-DDTHH:MM:SSZ as a time; none when malformed or not a real date.
[[nodiscard]] std::optional<std::chrono::sys_seconds> parseExpiry(std::string_view s);

// What the server offers, checked: where to fetch it from and what it must be.
struct updateOffer {
  std::string version;
  std::string path;    // on the server's origin
  std::string sha256;  // lowercase hexadecimal
  std::int64_t size = 0;
};

// A signed manifest's bytes judged against the running version and now: the offer, or why it is
// refused (for tests; the launcher shows none of it).
[[nodiscard]] kt::result<updateOffer> judgeManifest(std::string_view manifest, std::string_view sig,
                                                    const ed25519Key& key, std::string_view runningVersion,
                                                    std::chrono::system_clock::time_point now);

// What a check needs.
struct updateSettings {
  std::string server;  // the game server's origin
  bool allowHTTP = false;
  ed25519Key key{};
  std::string version;  // the running build's
  std::string exe;      // the running executable; the update goes to exe + ".new"
  std::chrono::milliseconds timeout = updateExchangeTimeout;
  std::chrono::milliseconds downloadTimeout = updateDownloadTimeout;
  std::string extraRootsPEM;  // tests only
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// exe + ".new" and exe + ".old".
[[nodiscard]] std::string newExecutablePath(const std::string& exe);
[[nodiscard]] std::string oldExecutablePath(const std::string& exe);

// One check: the manifest and its signature, judged, and on an offer the download to exe.new.
// Gives the version now waiting in exe.new, or why there is none.
[[nodiscard]] kt::result<std::string> checkForUpdate(const updateSettings& s);

// The steps of applying, the platform's own. rename replaces nothing that exists; start runs the
// executable at exe with the running program's arguments.
struct applySteps {
  std::function<bool(const std::string& from, const std::string& to)> rename;
  std::function<bool(const std::string& path)> remove;
  std::function<bool(const std::string& exe)> start;
};

// exe → exe.old, exe.new → exe, start exe. Any failed step puts the old executable back at exe
// (a new one that did not start is deleted), so exe is always a working launcher; the caller
// exits only after success.
[[nodiscard]] kt::result<> applyUpdate(const std::string& exe, const applySteps& steps);

// "Đã có phiên bản x.y.z. Khởi động lại để cập nhật."
[[nodiscard]] std::string updateNoticeText(std::string_view version);

// The process's self-update, set up once by the entry point of the windowed build (never by the
// console build, never without a key).
void configureSelfUpdate(updateSettings s, std::function<kt::result<>()> apply);

// A front end's interest in a ready update; dropping it withdraws the listener, after which it is
// never called again.
class updateWatch {
 public:
  updateWatch() = default;
  explicit updateWatch(std::uint64_t id) : id_(id) {}
  updateWatch(updateWatch&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  updateWatch& operator=(updateWatch&& o) noexcept;
  updateWatch(const updateWatch&) = delete;
  updateWatch& operator=(const updateWatch&) = delete;
  ~updateWatch();

 private:
  std::uint64_t id_ = 0;
};

// Called by a front end once its first window is up: the first call deletes a left-over exe.old
// and starts the one check of this run on a thread of its own. listener gets the ready version
// (at once when one is ready already), on that thread or the caller's.
[[nodiscard]] updateWatch watchUpdate(std::function<void(const std::string& version)> listener);

// The version waiting to be applied; empty when none.
[[nodiscard]] std::string readyUpdate();

// Whether exe.new holds a launcher newer than runningVersion (its configuration record says so);
// one that does not is deleted.
[[nodiscard]] bool pendingUpdate(const std::string& exe, std::string_view runningVersion);

// Applies the ready update (the player's "Khởi động lại"); on success the caller ends the program.
[[nodiscard]] kt::result<> applyReadyUpdate();

// Waits for the check of this run to end (tests).
void waitForUpdateCheck();

}  // namespace launcher

template <>
struct kt::json::describe<launcher::updateManifest> {
  static constexpr auto fields = std::tuple{kt::json::field("version", &launcher::updateManifest::Version),
                                            kt::json::field("path", &launcher::updateManifest::Path),
                                            kt::json::field("sha256", &launcher::updateManifest::SHA256),
                                            kt::json::field("size", &launcher::updateManifest::Size),
                                            kt::json::field("expires", &launcher::updateManifest::Expires)};
};
