/*
 * Finds out whether a newer launcher is on offer, downloads it beside the running executable and
 * swaps it in. checkForUpdate fetches the manifest and its signature, judgeManifest turns the
 * verified bytes into an offer, and the download is tied to that offer's size and digest.
 * applyUpdate is the separate second half and touches files only through the steps it is handed.
 * One process-wide state serves the front ends: configureSelfUpdate must come first, the first
 * watchUpdate then starts runCheck on a detached thread, and its result is shared under one mutex.
 */
#include "cmd/launcher/engine/update.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "cmd/launcher/engine/single_file.hpp"
#include "lib/httpclient.hpp"
#include "lib/osenv.hpp"
#include "lib/unicode.hpp"
#include "lib/url.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Gives 0 to 15, or -1 for any other character; isHex64 uses the -1 as its test, so parseUpdateKey
// can combine digits without checking them again.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return hexDigit(c) >= 0; });
}

// The 64 signature bytes: as they are, or decoded from padded Base64.
std::optional<std::string> signatureBytes(std::string_view sig) {
  // The raw form is tested before any trimming, because a signature byte may happen to have the
  // value of a blank and must not be cut off.
  if (sig.size() == 64) return std::string(sig);
  const std::string_view text = kt::trimSpace(sig);
  // 64 bytes make 22 groups of three with the last one padded, and 22 groups of four characters
  // are 88.
  if (text.size() != 88) return std::nullopt;
  unsigned char out[66];
  const int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), 88);
  // EVP_DecodeBlock counts the padding as decoded zero bytes, so a good text yields 66, not 64.
  // The "==" proves that the last two are padding, and only the first 64 are kept.
  if (n != 66 || !text.ends_with("==")) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), 64);
}

// A path on the origin: "/" and printable ASCII without blanks, backslashes, a query or a fragment;
// never "//" (another host).
bool originPath(std::string_view p) {
  if (p.empty() || p.front() != '/' || p.starts_with("//")) return false;
  // Bytes of non-ASCII text fail one of the two bounds whether char is signed or not.
  return std::all_of(p.begin(), p.end(), [](char c) { return c > ' ' && c < 0x7f && c != '\\' && c != '?' && c != '#'; });
}

struct originParts {
  std::string scheme, host;  // host in ASCII form with its port
};

// Keeps only the scheme and the host with its port; a path in the configured text is dropped, and
// callers append their own. Plain http passes only with allowHTTP.
std::optional<originParts> serverOrigin(const std::string& server, bool allowHTTP) {
  auto u = kt::parseURL(server);
  if (!u || u->host.empty() || !(u->scheme == "https" || (u->scheme == "http" && allowHTTP))) return std::nullopt;
  return originParts{u->scheme, u->asciiHost};
}

// One small file from the origin, at most limit bytes; none on any failure.
std::optional<std::string> fetchSmall(const kt::http::client& client, const std::string& url, std::size_t limit) {
  auto r = client.send(kt::background(), kt::http::request{.method = "GET", .url = url}, limit);
  // A body cut at the limit counts as a failure, so a partial manifest or signature never reaches
  // the judging.
  if (!r || r->status != 200 || r->truncated) return std::nullopt;
  return std::move(r->body);
}

}  // namespace

std::optional<ed25519Key> parseUpdateKey(std::string_view hex) {
  hex = kt::trimSpace(hex);
  if (!isHex64(hex)) return std::nullopt;
  ed25519Key k{};
  // Two digits make one byte, high digit first: "1f" gives 1 * 16 + 15 = 31. isHex64 has already
  // ensured that 2 * i + 1 stays within the text.
  for (std::size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<unsigned char>(hexDigit(hex[2 * i]) * 16 + hexDigit(hex[2 * i + 1]));
  return k;
}

bool verifyManifest(std::string_view manifest, std::string_view sig, const ed25519Key& key) {
  const auto raw = signatureBytes(sig);
  if (!raw) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named here, and the message has to go through
  // the one-shot EVP_DigestVerify rather than in pieces.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a valid signature; a mismatch or an internal error gives another value, which may
  // be negative, so the result must not be used as a plain truth value.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                          reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size()) == 1;
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  const auto parts = [](std::string_view v) -> std::optional<std::vector<long>> {
    std::vector<long> out;
    if (v.empty()) return std::nullopt;
    for (;;) {
      const auto dot = v.find('.');
      const std::string_view p = v.substr(0, dot);
      // Nine digits at most keep a part below 1,000,000,000, which fits a long even where that has
      // 32 bits. The empty-part test also refuses "1." and "1..2".
      if (p.empty() || p.size() > 9 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
      long n = 0;
      for (char c : p) n = n * 10 + (c - '0');
      out.push_back(n);
      if (dot == std::string_view::npos) return out;
      v.remove_prefix(dot + 1);
    }
  };
  const auto x = parts(a), y = parts(b);
  if (!x || !y) return std::nullopt;
  // Runs to the longer of the two, with 0 for a missing part: "1.0" equals "1.0.0", and "1.10" is
  // above "1.9" because 10 and 9 are compared as numbers.
  for (std::size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
    const long p = i < x->size() ? (*x)[i] : 0, q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

std::optional<std::chrono::sys_seconds> parseExpiry(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z')
    return std::nullopt;
  // Reads n digits from position at; -1 marks a non-digit and is caught by the range checks below.
  const auto num = [&](std::size_t at, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), sec = num(17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                         std::chrono::day(static_cast<unsigned>(d))};
  // Month and day are judged here together with the year, so month 13 or February 30 is refused,
  // while February 29 passes in leap years only.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec);
}

kt::result<updateOffer> judgeManifest(std::string_view manifest, std::string_view sig, const ed25519Key& key,
                                      std::string_view runningVersion, std::chrono::system_clock::time_point now) {
  // The signature first: nothing of an unsigned text is even parsed.
  if (!verifyManifest(manifest, sig, key)) return kt::fail("chữ ký không hợp lệ");
  updateManifest m;
  if (auto r = kt::json::decode(manifest, m); !r) return kt::fail(r.error());
  const auto order = compareVersions(m.Version, runningVersion);
  if (!order) return kt::fail("phiên bản không hợp lệ");
  // Equal versions are refused as well as older ones, so a correctly signed old manifest cannot
  // bring a downgrade.
  if (*order <= 0) return kt::fail("không mới hơn phiên bản đang chạy");
  const auto expires = parseExpiry(m.Expires);
  if (!expires) return kt::fail("thời hạn không hợp lệ");
  // In seconds: years far from now are beyond the clock's own nanoseconds.
  if (*expires <= std::chrono::floor<std::chrono::seconds>(now)) return kt::fail("đã hết hạn");
  if (!originPath(m.Path)) return kt::fail("đường dẫn không thuộc máy chủ");
  // The digest may come in either case, but the offer holds it in lowercase, since checkForUpdate
  // compares it directly with the text of fileSHA256.
  if (!isHex64(m.SHA256)) return kt::fail("mã kiểm tra không hợp lệ");
  if (m.Size < minUpdateSize || m.Size > maxUpdateSize) return kt::fail("kích thước ngoài giới hạn");
  return updateOffer{.version = m.Version, .path = m.Path, .sha256 = kt::lowerASCII(m.SHA256), .size = m.Size};
}

std::string newExecutablePath(const std::string& exe) { return exe + ".new"; }
std::string oldExecutablePath(const std::string& exe) { return exe + ".old"; }

kt::result<std::string> checkForUpdate(const updateSettings& s) {
  const auto origin = serverOrigin(s.server, s.allowHTTP);
  if (!origin) return kt::fail("địa chỉ máy chủ không hợp lệ");
  const std::string base = origin->scheme + "://" + origin->host;
  const kt::http::client client({.jar = nullptr, .timeout = s.timeout, .redirect = {}, .extraRootsPEM = s.extraRootsPEM});
  const auto manifest = fetchSmall(client, base + "/download/launcher.json", maxManifestBytes);
  if (!manifest) return kt::fail("không có launcher.json");
  const auto sig = fetchSmall(client, base + "/download/launcher.json.sig", maxSignatureBytes);
  if (!sig) return kt::fail("không có chữ ký");
  // Judges exactly the bytes that were fetched: the signature covers the manifest's text, so
  // parsing and rewriting it first would break the match.
  auto offer = judgeManifest(*manifest, *sig, s.key, s.version, s.now());
  if (!offer) return kt::fail(offer.error());

  const std::string dest = newExecutablePath(s.exe);
  std::error_code ec;
  // The cheap size comparison spares hashing a file that cannot match. file_size must stay to the
  // left of !ec, because it is the call that sets ec.
  if (fs::file_size(kt::fsPath(dest), ec) == static_cast<std::uintmax_t>(offer->size) && !ec &&
      fileSHA256(dest) == offer->sha256)
    return offer->version;  // fetched by an earlier run
  // The file must match the signed size and digest, not just the general limits. It goes to
  // exe.new; the running executable is not touched here.
  auto got = downloadChecked({.scheme = origin->scheme,
                              .host = origin->host,
                              .path = offer->path,
                              .dest = kt::fsPath(dest),
                              .tempPrefix = kt::pathText(kt::fsPath(s.exe).filename()) + "-",
                              .wantSHA = offer->sha256,
                              .minSize = minUpdateSize,
                              .maxSize = maxUpdateSize,
                              .exactSize = offer->size,
                              .timeout = s.downloadTimeout,
                              .extraRootsPEM = s.extraRootsPEM},
                             downloadHooks{});
  if (!got) return kt::fail(got.error().err);
  return offer->version;
}

bool pendingUpdate(const std::string& exe, std::string_view runningVersion) {
  const std::string next = newExecutablePath(exe);
  std::error_code ec;
  // Something other than a regular file at this name is neither reported nor deleted.
  if (!fs::is_regular_file(kt::fsPath(next), ec)) return false;
  const auto record = readTrailer(next);
  // A missing record and an unreadable version both end as no order, and the file is then deleted
  // just like one that is not newer.
  const auto order = record ? compareVersions(record->version, runningVersion) : std::nullopt;
  if (order && *order > 0) return true;
  fs::remove(kt::fsPath(next), ec);
  return false;
}

kt::result<> applyUpdate(const std::string& exe, const applySteps& steps) {
  const std::string next = newExecutablePath(exe), old = oldExecutablePath(exe);
  (void)steps.remove(old);  // a left-over of an earlier update
  if (!steps.rename(exe, old)) return kt::fail("không đổi tên được tệp đang chạy");
  if (!steps.rename(next, exe)) {
    if (!steps.rename(old, exe)) return kt::fail("không đặt lại được tệp cũ");
    return kt::fail("không đưa được bản mới vào chỗ");
  }
  if (!steps.start(exe)) {
    // The new file goes: it would fail again at every start.
    if (!steps.remove(exe) && !steps.rename(exe, next)) return kt::fail("không gỡ được bản mới");
    if (!steps.rename(old, exe)) return kt::fail("không đặt lại được tệp cũ");
    return kt::fail("không mở được bản mới");
  }
  return {};
}

std::string updateNoticeText(std::string_view version) {
  return "Đã có phiên bản " + std::string(version) + ". Khởi động lại để cập nhật.";
}

// The process's one self-update.
namespace {

// mu guards all the other members. settings stays empty until configureSelfUpdate, started remains
// set once the check has begun, and running is true only until it ends. Listener ids begin at 1
// because 0 marks an updateWatch that holds nothing.
struct selfUpdateState {
  std::mutex mu;
  std::condition_variable ended;
  std::optional<updateSettings> settings;
  std::function<kt::result<>()> apply;
  std::map<std::uint64_t, std::function<void(const std::string&)>> listeners;
  std::uint64_t nextID = 1;
  bool started = false, running = false;
  std::string ready;
};

// Never destroyed: the check's thread may still run while the program ends.
selfUpdateState& state() {
  static auto* s = new selfUpdateState;
  return *s;
}

// The old executable of the update that started this run, once its process has ended.
void removeOld(const std::string& exe) {
  const fs::path old = kt::fsPath(oldExecutablePath(exe));
  // The old file may still be in use by the process that is closing, so deletion is tried 50 times
  // with 100 ms between tries, about five seconds, and then given up.
  for (int i = 0; i < 50; ++i) {
    std::error_code ec;
    if (!fs::exists(old, ec) || fs::remove(old, ec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Works on its own copy of the settings, so neither the retries nor the download need the lock. A
// failed check leaves ready empty and reaches no listener.
void runCheck(updateSettings s) {
  removeOld(s.exe);
  auto got = checkForUpdate(s);
  auto& st = state();
  std::unique_lock lock(st.mu);
  if (got) {
    st.ready = *got;
    // Listeners run with mu held. A listener must not call back into watchUpdate, readyUpdate or
    // applyReadyUpdate, or drop an updateWatch, as each of these locks the same mutex.
    for (auto& [id, l] : st.listeners) l(st.ready);
  }
  // Cleared only after the listeners have run, so whoever returns from waitForUpdateCheck can rely
  // on their effects.
  st.running = false;
  st.ended.notify_all();
}

}  // namespace

void configureSelfUpdate(updateSettings s, std::function<kt::result<>()> apply) {
  auto& st = state();
  std::lock_guard lock(st.mu);
  st.settings = std::move(s);
  st.apply = std::move(apply);
  st.started = false;
  st.ready.clear();
}

updateWatch& updateWatch::operator=(updateWatch&& o) noexcept {
  if (this != &o) {
    // The inner exchange empties o and the outer one stores its id here. The id held before goes
    // to the temporary, whose destructor withdraws that listener.
    updateWatch gone(std::exchange(id_, std::exchange(o.id_, 0)));
  }
  return *this;
}

updateWatch::~updateWatch() {
  if (id_ == 0) return;
  auto& st = state();
  // Taking the lock also waits for listener calls in progress, so whatever a listener refers to
  // may be destroyed once this returns.
  std::lock_guard lock(st.mu);
  st.listeners.erase(id_);
}

updateWatch watchUpdate(std::function<void(const std::string& version)> listener) {
  auto& st = state();
  std::lock_guard lock(st.mu);
  if (!st.settings) return {};
  if (!st.started) {
    // Both flags are set under the lock before the thread exists, so a waitForUpdateCheck that
    // follows at once really waits, and a second watcher starts no second check.
    st.started = st.running = true;
    std::thread(runCheck, *st.settings).detach();
  }
  const std::uint64_t id = st.nextID++;
  // The lock is held from this test to the insertion, so a result cannot slip in between: a
  // listener hears of it either here or from runCheck, not from both.
  if (!st.ready.empty() && listener) listener(st.ready);
  if (listener) st.listeners.emplace(id, std::move(listener));
  return updateWatch(id);
}

std::string readyUpdate() {
  auto& st = state();
  std::lock_guard lock(st.mu);
  return st.ready;
}

kt::result<> applyReadyUpdate() {
  auto& st = state();
  std::function<kt::result<>()> apply;
  {
    std::lock_guard lock(st.mu);
    if (st.ready.empty() || !st.apply) return kt::fail("chưa có bản cập nhật");
    // The hook is copied so that it runs without the lock; it may take long or use the functions
    // here itself.
    apply = st.apply;
  }
  return apply();
}

void waitForUpdateCheck() {
  auto& st = state();
  std::unique_lock lock(st.mu);
  st.ended.wait(lock, [&] { return !st.running; });
}

}  // namespace launcher
