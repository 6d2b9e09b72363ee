// The self-update's manifest: the input as launcher.json signed by a key of this run (so that the
// checks after the signature see it), its first bytes as a signature of the rest, and its halves
// as versions and an expiry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "cmd/launcher/engine/update.hpp"

namespace {

// Checks the manifest code with an Ed25519 key pair made once per process, aborting when an
// accepted result breaks a rule. The same input is signed and judged as a manifest, split into
// signature and data, and halved into two versions.
struct signer {
  EVP_PKEY* key = nullptr;
  launcher::ed25519Key pub{};
  signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) std::abort();
    EVP_PKEY_CTX_free(ctx);
    std::size_t n = pub.size();
    if (EVP_PKEY_get_raw_public_key(key, pub.data(), &n) != 1) std::abort();
  }
  std::string sign(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string sig(64, '\0');
    std::size_t n = sig.size();
    // The digest stays null because Ed25519 does its own hashing, and OpenSSL signs with it only
    // in one shot.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
      std::abort();
    return sig;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const signer s;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // A fixed date keeps the expiry result of an input the same on any day.
  const auto now = std::chrono::sys_days(std::chrono::year(2027) / 1 / 1);
  if (auto offer = launcher::judgeManifest(in, s.sign(in), s.pub, "1.0.0", now)) {
    const auto order = launcher::compareVersions(offer->version, "1.0.0");
    // An offer must be strictly newer than the running 1.0.0; an equal version aborts too.
    if (!order || *order <= 0) std::abort();
    // A path starting with two slashes would read as a host in a relative URL.
    if (!offer->path.starts_with("/") || offer->path.starts_with("//")) std::abort();
    if (offer->size < launcher::minUpdateSize || offer->size > launcher::maxUpdateSize || offer->sha256.size() != 64)
      std::abort();
  }
  // The key is random, so input bytes that pass as its signature mean verification is broken.
  if (size > 64 && launcher::verifyManifest(in.substr(64), in.substr(0, 64), s.pub)) std::abort();
  const auto half = in.substr(0, size / 2), rest = in.substr(size / 2);
  if (auto a = launcher::compareVersions(half, rest)) {
    const auto b = launcher::compareVersions(rest, half);
    // Swapping the versions must flip the sign: "1.0.01.0.1" splits into 1.0.0 and 1.0.1, and
    // equal halves give 0 both ways.
    if (!b || *a != -*b) std::abort();
  }
  (void)launcher::parseExpiry(in);
  (void)launcher::parseUpdateKey(in);
  return 0;
}
