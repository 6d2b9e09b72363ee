#include "testpeers/devserver/update.hpp"

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "lib/hex.hpp"

namespace devserver {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file of the published folder that answers path: its last part, nothing that leaves the folder.
reply published(const incoming& in, serverState& st) {
  const std::string dir = st.switches.value("update");
  const std::string name = in.path.substr(in.path.rfind('/') + 1);
  if (dir.empty() || name.empty() || name.starts_with(".")) return reply::error(404, "Không tìm thấy trang.");
  auto body = readWhole(fs::path(dir) / name);
  if (!body) return reply::error(404, "Không tìm thấy trang.");
  reply r;
  r.contentType = name.ends_with(".json") ? "application/json" : "application/octet-stream";
  r.body = std::move(*body);
  return r;
}

bool writeWhole(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out.flush());
}

std::string sha256Of(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return kt::hexLower(std::span(md, n));
}

}  // namespace

void addUpdateRoutes(router& r) {
  r.add("/download/launcher.json", {"GET", "HEAD"}, published);
  r.add("/download/launcher.json.sig", {"GET", "HEAD"}, published);
  r.add("/download/KorviTal-*", {"GET", "HEAD"}, published);
}

kt::result<std::string> signEd25519(const std::string& keyPEM, std::string_view data) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())),
                                               &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return kt::fail("khóa không phải khóa riêng Ed25519");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t n = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      n != 64)
    return kt::fail("không ký được");
  return sig;
}

kt::result<> publishUpdate(const std::string& dir, const std::string& keyPEM, const std::string& exe,
                           const std::string& version, std::chrono::system_clock::time_point expires) {
  const auto body = readWhole(exe);
  if (!body) return kt::fail("không đọc được " + exe);
  const std::string name = "KorviTal-" + version + ".exe";
  const auto t = std::chrono::floor<std::chrono::seconds>(expires);
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(t - day);
  char when[32];
  std::snprintf(when, sizeof when, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  const std::string manifest = "{\"version\":\"" + version + "\",\"path\":\"/download/" + name + "\",\"sha256\":\"" +
                               sha256Of(*body) + "\",\"size\":" + std::to_string(body->size()) + ",\"expires\":\"" +
                               when + "\"}";
  auto sig = signEd25519(keyPEM, manifest);
  if (!sig) return kt::fail(sig.error());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!writeWhole(fs::path(dir) / name, *body) || !writeWhole(fs::path(dir) / "launcher.json", manifest) ||
      !writeWhole(fs::path(dir) / "launcher.json.sig", *sig))
    return kt::fail("không ghi được vào " + dir);
  return {};
}

}  // namespace devserver
