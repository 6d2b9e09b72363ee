#include "cmd/launcher/engine/single_file.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "lib/fileio.hpp"
#include "lib/hex.hpp"
#include "lib/httpclient.hpp"
#include "lib/osenv.hpp"
#include "lib/url.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The record's members as the build writes them.
struct trailerFields {
  std::string Server;
  bool AllowHTTP = false;
  std::string PlayerSHA256, UpdateKey, Version;
};

bool hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace
}  // namespace launcher

template <>
struct kt::json::describe<launcher::trailerFields> {
  static constexpr auto fields = std::tuple{
      kt::json::field("server", &launcher::trailerFields::Server),
      kt::json::field("allow_http", &launcher::trailerFields::AllowHTTP),
      kt::json::field("player_sha256", &launcher::trailerFields::PlayerSHA256, kt::json::omitEmpty),
      kt::json::field("update_key", &launcher::trailerFields::UpdateKey, kt::json::omitEmpty),
      kt::json::field("version", &launcher::trailerFields::Version, kt::json::omitEmpty)};
};

namespace launcher {

std::optional<trailerRecord> readTrailer(const std::string& path) {
  std::ifstream in(kt::fsPath(path), std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 12) return std::nullopt;

  unsigned char tail[12];
  in.seekg(size - 12);
  if (!in.read(reinterpret_cast<char*>(tail), sizeof tail)) return std::nullopt;
  if (std::memcmp(tail + 4, trailerMagic, 8) != 0) return std::nullopt;
  const std::uint32_t n = tail[0] | (tail[1] << 8) | (tail[2] << 16) | (std::uint32_t{tail[3]} << 24);
  if (n == 0 || n > trailerMaxJSON || n > size - 12) return std::nullopt;

  std::string json(n, '\0');
  in.seekg(size - 12 - n);
  if (!in.read(json.data(), n)) return std::nullopt;

  trailerFields f;
  if (!kt::json::decode(kt::trimSpace(json), f) || f.Server.empty()) return std::nullopt;
  trailerRecord r{.config = {.Server = f.Server, .AllowHTTP = f.AllowHTTP, .PlayerSHA256 = f.PlayerSHA256},
                  .updateKey = "",
                  .version = f.Version};
  const std::string key = kt::lowerASCII(kt::trimSpace(f.UpdateKey));
  if (hex64(key)) r.updateKey = key;
  return r;
}

std::optional<launcherConfig> readTrailerConfig(const std::string& path) {
  auto r = readTrailer(path);
  if (!r) return std::nullopt;
  return r->config;
}

namespace {

constexpr std::size_t copyChunk = 512 * 1024;  // one hand-off to the network pool per piece
// A read waits until its piece is full. Pieces start at the smallest and double while reads come
// back quickly, up to copyChunk, and halve on a slow line: a fast download pays for few hand-offs,
// a slow one still reports progress and feeds the silence watch (a server that sends less than the
// smallest piece within the silence limit counts as silent).
constexpr std::size_t smallestPiece = 64 * 1024;

class sha256 {
 public:
  sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  bool update(const char* p, std::size_t n) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), p, n) == 1;
    return ok_;
  }
  // Lowercase hexadecimal; empty when any step failed.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return {};
    return kt::hexLower(std::span(md, len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

std::string normalizedDigest(std::string_view s) { return kt::lowerASCII(kt::trimSpace(s)); }

// A regular file larger than 1 MiB and, when a digest is wanted, with that digest.
bool usablePlayer(const std::string& path, const std::string& want) {
  std::error_code ec;
  const fs::path p = kt::fsPath(path);
  if (!fs::is_regular_file(fs::status(p, ec)) || ec) return false;
  const auto size = fs::file_size(p, ec);
  if (ec || size <= static_cast<std::uintmax_t>(minPlayerSize)) return false;
  return want.empty() || fileSHA256(path) == want;
}

std::int64_t announcedLength(const kt::http::response& head) {
  const std::string v = head.get("Content-Length");
  std::int64_t n = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return -1;
  return n;
}

}  // namespace

std::string userDataDir() {
  std::string base = kt::getenv("LOCALAPPDATA");
  if (base.empty()) base = kt::tempDir();
  return kt::joinPath(base, "Korvina");
}

std::string fileSHA256(const std::string& path) {
  std::ifstream in(kt::fsPath(path), std::ios::binary);
  if (!in) return {};
  sha256 h;
  std::vector<char> buf(copyChunk);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    if (!h.update(buf.data(), static_cast<std::size_t>(in.gcount()))) return {};
  if (in.bad()) return {};
  return h.hex();
}

namespace {

// Cancels a download's context when nothing has arrived for a while: each arrival winds it up
// again (a time stamp, no wake-up: the watch looks at it when its time is up). Its thread ends
// with it.
class silenceWatch {
  using clock = std::chrono::steady_clock;

 public:
  silenceWatch(const kt::context& parent, std::chrono::milliseconds limit)
      : scope_(kt::withCancel(parent)), limit_(limit), last_(clock::now().time_since_epoch().count()) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      for (;;) {
        const auto due = clock::time_point(clock::duration(last_.load())) + limit_;
        if (cv_.wait_until(lock, due, [&] { return over_; })) return;
        if (clock::now() - clock::time_point(clock::duration(last_.load())) < limit_) continue;
        silent_ = true;
        scope_.cancel();
        return;
      }
    });
  }
  ~silenceWatch() {
    {
      std::lock_guard lock(mu_);
      over_ = true;
    }
    cv_.notify_one();
    thread_.join();
    scope_.cancel();
  }
  [[nodiscard]] const kt::context& ctx() const { return scope_.ctx; }
  void arrived() { last_.store(clock::now().time_since_epoch().count()); }
  [[nodiscard]] bool silent() {
    std::lock_guard lock(mu_);
    return silent_;
  }

 private:
  kt::cancelableContext scope_;
  const std::chrono::milliseconds limit_;
  std::atomic<clock::rep> last_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool over_ = false, silent_ = false;
  std::thread thread_;
};

}  // namespace

kt::result<> ensurePlayer(const std::string& dest, const std::string& server, bool allowHTTP,
                          const std::string& wantSHA, const downloadProgress& progress) {
  return ensurePlayer(dest, server, allowHTTP, wantSHA, downloadHooks{.progress = progress});
}

kt::result<> ensurePlayer(const std::string& dest, const std::string& server, bool allowHTTP,
                          const std::string& wantSHA, const downloadHooks& hooks) {
  const std::string want = normalizedDigest(wantSHA);
  if (usablePlayer(dest, want)) return {};

  auto u = kt::parseURL(server);
  if (!u || u->host.empty() || !(u->scheme == "https" || (u->scheme == "http" && allowHTTP)))
    return kt::fail(kt::errorf(
        "không thể tải Flash Player: địa chỉ server %q không hợp lệ hoặc không dùng HTTPS", server));
  if (want.empty()) return kt::fail("không thể tải Flash Player: chưa cấu hình mã kiểm tra player_sha256");

  const fs::path destPath = kt::fsPath(dest);
  const fs::path dir = destPath.parent_path().empty() ? fs::path(".") : destPath.parent_path();
  if (auto failed = kt::makeFolders(dir, 0755))
    return kt::fail(kt::errorf("tạo thư mục %s: %s", kt::pathText(failed->folder), failed->ec.message()));

  auto got = downloadChecked({.scheme = u->scheme,
                              .host = u->asciiHost,
                              .path = "/download/flashplayer.exe",
                              .dest = destPath,
                              .tempPrefix = "FlashPlayer-",
                              .wantSHA = want,
                              .minSize = minPlayerSize,
                              .maxSize = maxPlayerSize,
                              .timeout = playerDownloadTimeout},
                             hooks);
  if (got) return {};
  const downloadFailure& f = got.error();
  switch (f.fault) {
    case downloadFault::request:
      return kt::fail(kt::errorf("tải Flash Player: %w", f.err));
    case downloadFault::status:
      return kt::fail(kt::errorf("tải Flash Player: máy chủ trả về %s", f.err.text()));
    case downloadFault::temporary:
      return kt::fail(kt::errorf("tạo tệp tạm trong %s: %s", kt::pathText(dir), f.err.text()));
    case downloadFault::incomplete:
      return kt::fail("tải Flash Player không trọn vẹn");
    case downloadFault::digest:
      return kt::fail("Flash Player tải về không khớp mã kiểm tra, đã hủy");
    case downloadFault::canceled:
      return kt::fail(kt::errorf("tải Flash Player: %w", f.err));
    case downloadFault::silent:
      return kt::fail(f.err);
    case downloadFault::commit:
      // Another launcher may have put a good copy in place, or the old one is still running.
      if (usablePlayer(dest, want)) return {};
      return kt::fail(f.err);
  }
  return kt::fail(f.err);
}

std::expected<void, downloadFailure> downloadChecked(const checkedDownload& d, const downloadHooks& hooks) {
  const downloadProgress& progress = hooks.progress;
  using failure = std::unexpected<downloadFailure>;
  const fs::path dir = d.dest.parent_path().empty() ? fs::path(".") : d.dest.parent_path();
  // Redirect targets come with the host in its ASCII form.
  kt::http::client client({
      .jar = nullptr,
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(d.timeout),
      .redirect = [scheme = d.scheme, host = d.host](boost::urls::url_view target) -> kt::result<> {
        if (kt::lowerASCII(target.scheme()) != scheme || target.encoded_host_and_port() != host)
          return kt::fail("máy chủ chuyển hướng sang địa chỉ khác");
        return {};
      },
      .extraRootsPEM = d.extraRootsPEM,
  });
  const std::string url = d.scheme + "://" + d.host + d.path;
  silenceWatch watch(hooks.ctx, hooks.silence);
  // A cancel or a silence reads as itself, not as the transport's failure it caused.
  const auto stopped = [&]() -> std::optional<downloadFailure> {
    if (hooks.ctx.done()) return downloadFailure{downloadFault::canceled, kt::errCanceled};
    if (watch.silent()) return downloadFailure{downloadFault::silent, errServerSilent};
    return std::nullopt;
  };
  auto opened = client.open(watch.ctx(), kt::http::request{.method = "GET", .url = url});
  if (!opened) {
    if (auto why = stopped()) return failure(*why);
    return failure(downloadFailure{downloadFault::request, kt::http::requestError("GET", url, opened.error())});
  }
  watch.arrived();
  kt::http::bodyReader& body = opened->body;
  if (opened->head.status != 200)
    return failure(downloadFailure{downloadFault::status, kt::error(opened->head.statusText())});

  // Written beside the target and moved over it only once whole and checked.
  auto part = kt::atomicFile::create(dir, d.tempPrefix, ".part");
  if (!part) return failure(downloadFailure{downloadFault::temporary, kt::error(part.error().message())});

  // One pass into the file and the digest, reading one byte past the limit to see a longer body.
  const std::int64_t total = announcedLength(opened->head);
  const std::int64_t readLimit = d.maxSize + 1;
  std::vector<char> buf(copyChunk);
  sha256 digest;
  std::int64_t copied = 0;
  bool broken = false;
  std::size_t piece = smallestPiece;
  while (copied < readLimit) {
    const auto started = std::chrono::steady_clock::now();
    const auto n =
        body.read(std::span(buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(
                                            static_cast<std::int64_t>(piece), readLimit - copied))));
    const auto took = std::chrono::steady_clock::now() - started;
    if (took < std::chrono::milliseconds(250)) piece = std::min(piece * 2, copyChunk);
    else if (took > std::chrono::seconds(1)) piece = std::max(piece / 2, smallestPiece);
    if (!n) {
      broken = true;
      break;
    }
    if (*n == 0) break;
    if (part->write(std::string_view(buf.data(), *n)) || !digest.update(buf.data(), *n)) {
      broken = true;
      break;
    }
    copied += static_cast<std::int64_t>(*n);
    watch.arrived();
    if (progress) progress(copied, total);
  }
  body.close();
  const bool closed = !part->finish();
  if (broken || !closed || copied < d.minSize || copied > d.maxSize || (d.exactSize >= 0 && copied != d.exactSize)) {
    part->discard();
    if (broken)
      if (auto why = stopped()) return failure(*why);
    return failure(downloadFailure{downloadFault::incomplete, kt::error("incomplete")});
  }
  if (digest.hex() != d.wantSHA) {
    part->discard();
    return failure(downloadFailure{downloadFault::digest, kt::error("digest")});
  }

  const std::string from = kt::pathText(part->path());
  if (auto ec = part->commit(d.dest))
    return failure(downloadFailure{downloadFault::commit,
                                   kt::errorf("đổi tên %s thành %s: %s", from, kt::pathText(d.dest), ec.message())});
  return {};
}

}  // namespace launcher
