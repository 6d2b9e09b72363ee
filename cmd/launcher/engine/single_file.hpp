// The configuration record appended to the launcher's executable, the per-user data folder and
// the projector kept there, fetched from the game server and checked against its digest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cmd/launcher/engine/config.hpp"
#include "lib/context.hpp"
#include "lib/error.hpp"

namespace launcher {

inline constexpr std::size_t trailerMaxJSON = 4096;
inline constexpr char trailerMagic[] = "KRVNCFG1";

// The whole record: the configuration, and the self-update's key (64 hexadecimal digits, lower
// case; empty when the build has none or the record's is malformed) and the build's version.
struct trailerRecord {
  launcherConfig config;
  std::string updateKey;
  std::string version;
};

// The record at the end of the executable at path, when one is present: it decodes and names a
// server. Every failure means there is none.
[[nodiscard]] std::optional<trailerRecord> readTrailer(const std::string& path);
[[nodiscard]] std::optional<launcherConfig> readTrailerConfig(const std::string& path);

// A projector counts only when it is larger than this; a download must be at least this long.
inline constexpr std::int64_t minPlayerSize = 1'048'576;
inline constexpr std::int64_t maxPlayerSize = 67'108'864;
inline constexpr auto playerDownloadTimeout = std::chrono::seconds(300);
// A download that receives nothing for this long ends (within the overall limit above).
inline constexpr auto playerSilenceLimit = std::chrono::seconds(30);
inline const kt::error errServerSilent{"tải Flash Player: máy chủ ngừng gửi dữ liệu"};

// LOCALAPPDATA/Korvina, or the temporary folder's Korvina when LOCALAPPDATA is empty. Not created.
[[nodiscard]] std::string userDataDir();

// The SHA-256 of the file's content as lowercase hexadecimal; empty when it cannot be read.
[[nodiscard]] std::string fileSHA256(const std::string& path);

// Told how far a download has come: bytes received and the announced length (-1 when unknown).
using downloadProgress = std::function<void(std::int64_t received, std::int64_t total)>;

// What the caller of a download watches and steers it with.
struct downloadHooks {
  // Cancelling it ends the download at once with an error wrapping kt::errCanceled.
  kt::context ctx;
  // Called on the downloading thread after every piece written.
  downloadProgress progress;
  // Nothing received for this long (from the request on) ends it with errServerSilent.
  std::chrono::milliseconds silence = playerSilenceLimit;
};

// A download streamed into a temporary file beside dest and through SHA-256 in one pass, moved
// over dest only when its length is within [minSize, maxSize] (and exactSize when that is not -1)
// and its digest is wantSHA (lowercase hexadecimal). Redirects stay on scheme and host.
struct checkedDownload {
  std::string scheme, host, path;  // host in ASCII form, with its port when one is given
  std::filesystem::path dest;
  std::string tempPrefix;
  std::string wantSHA;
  std::int64_t minSize = 0, maxSize = 0, exactSize = -1;
  std::chrono::milliseconds timeout{0};  // per exchange
  std::string extraRootsPEM;             // tests only
};
enum class downloadFault { request, status, temporary, incomplete, digest, commit, canceled, silent };
struct downloadFailure {
  downloadFault fault;
  kt::error err;  // request: the request's error; status: the status line; canceled: kt::errCanceled;
                  // silent: errServerSilent; else a description
};
// Nothing is left beside dest after a failure.
[[nodiscard]] std::expected<void, downloadFailure> downloadChecked(const checkedDownload& d,
                                                                   const downloadHooks& hooks);

// Makes sure a usable projector lies at dest: one already there (larger than 1 MiB, with the
// digest wantSHA when one is given) is kept; otherwise it is fetched from server's
// /download/flashplayer.exe, checked and put in place atomically. Without a digest nothing is
// downloaded: code from the network is never run unchecked.
[[nodiscard]] kt::result<> ensurePlayer(const std::string& dest, const std::string& server, bool allowHTTP,
                                        const std::string& wantSHA, const downloadHooks& hooks);
[[nodiscard]] kt::result<> ensurePlayer(const std::string& dest, const std::string& server, bool allowHTTP,
                                        const std::string& wantSHA, const downloadProgress& progress = {});

}  // namespace launcher
