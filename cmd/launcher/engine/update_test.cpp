// The self-update's pure parts: keys, signatures, versions, expiry, the manifest's judgement and
// the order of the applying steps with each failure on the way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "cmd/launcher/engine/update.hpp"
#include "lib/hex.hpp"
#include "testsupport/tempdir.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;

// A key pair made for this run.
struct testKey {
  // A unique_ptr whose deleter is a function pointer cannot be default-constructed, so the deleter
  // is named here. The pointer stays null when key generation fails, which a test has to check
  // before it signs.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};
  ed25519Key pub{};
  testKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY* k = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_keygen(ctx.get(), &k) == 1) pkey.reset(k);
    // In and out: the room in pub on entry, the number of bytes written on return.
    std::size_t n = pub.size();
    if (pkey) EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &n);
  }
  // Returns the raw 64-byte signature, not Base64. It needs a generated pkey.
  std::string sign(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string sig(64, '\0');
    std::size_t n = sig.size();
    // Ed25519 does its own hashing, so the digest argument must be null, and the whole message
    // goes through the one-shot EVP_DigestSign instead of update calls.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return sig;
  }
};

std::string base64(std::string_view raw) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. A 64-byte signature gives 4 * 22 + 1 = 89, and the resize below to
  // the returned 88 drops the NUL.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(UpdateKey, Parses) {
  const std::string hex(64, 'a');
  EXPECT_TRUE(parseUpdateKey(hex));
  // Whitespace around the digits is ignored, and upper case is as good as lower.
  EXPECT_TRUE(parseUpdateKey(" " + std::string(64, 'F') + "\n"));
  const auto k = parseUpdateKey("00ff" + std::string(60, '1'));
  // Stops the test here on an empty result, which must not be dereferenced below.
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)[0], 0x00);
  EXPECT_EQ((*k)[1], 0xff);
  // One digit short, one too many, the right length with a character that is not hexadecimal, and
  // nothing at all.
  for (const std::string bad : {std::string(63, 'a'), std::string(65, 'a'), "g" + std::string(63, 'a'), std::string()})
    EXPECT_FALSE(parseUpdateKey(bad)) << bad;
}

TEST(UpdateSignature, RawOrBase64OfTheExactBytes) {
  const testKey key, other;
  ASSERT_TRUE(key.pkey);
  const std::string text = R"({"version":"2.0.0"})";
  const std::string sig = key.sign(text);
  EXPECT_TRUE(verifyManifest(text, sig, key.pub));
  EXPECT_TRUE(verifyManifest(text, base64(sig), key.pub));
  // A signature read from a text file may carry blanks and a line end, so these are tolerated
  // around the Base64 form.
  EXPECT_TRUE(verifyManifest(text, " " + base64(sig) + "\r\n", key.pub));
  EXPECT_FALSE(verifyManifest(text + " ", sig, key.pub)) << "one byte more";
  EXPECT_FALSE(verifyManifest(text, key.sign(text + "x"), key.pub)) << "a signature of other bytes";
  EXPECT_FALSE(verifyManifest(text, other.sign(text), key.pub)) << "another key's";
  EXPECT_FALSE(verifyManifest(text, sig.substr(0, 63), key.pub));
  EXPECT_FALSE(verifyManifest(text, sig + "x", key.pub));
  // 64 bytes are 21 groups of three and one byte over, so their 88 characters end in two padding
  // signs; the first 86 are all of the data and none of the padding.
  EXPECT_FALSE(verifyManifest(text, base64(sig).substr(0, 86), key.pub)) << "Base64 without its padding";
  EXPECT_FALSE(verifyManifest(text, std::string(64, '\0'), key.pub));
}

TEST(UpdateVersion, ComparedAsNumbersPartByPart) {
  struct row {
    const char *a, *b;
    // Empty means that the two cannot be compared, which is distinct from 0 for equal.
    std::optional<int> want;
  } rows[] = {
      {"1.0.0", "1.0.0", 0},   {"1.0", "1.0.0", 0},      {"1.0.10", "1.0.9", 1}, {"1.10.0", "1.9.9", 1},
      {"2", "1.99.99", 1},     {"0.9.0", "1.0.0", -1},   {"01.0.0", "1.0.0", 0}, {"1.0.0.1", "1.0.0", 1},
      {"1..0", "1.0.0", {}},   {"1.0.0-rc1", "1.0.0", {}}, {"", "1.0.0", {}},    {"1.0.0", "", {}},
      {"1.0.", "1.0.0", {}},   {"v1.0", "1.0", {}},      {" 1.0", "1.0", {}},    {"1234567890.0", "1.0", {}},
  };
  // 1.0.10 is above 1.0.9 because 10 > 9, where a text comparison would say the opposite. Missing
  // parts count as zero, so 1.0 equals 1.0.0, and leading zeros do not matter. An empty part, a
  // suffix, a prefix, a blank or a ten-digit part on either side leaves no result.
  for (const auto& r : rows) EXPECT_EQ(compareVersions(r.a, r.b), r.want) << r.a << " vs " << r.b;
}

TEST(UpdateExpiry, OnlyTheOneForm) {
  using namespace std::chrono;
  EXPECT_EQ(parseExpiry("2027-02-03T04:05:06Z"), sys_days(2027y / 2 / 3) + 4h + 5min + 6s);
  // 2028 is a leap year and 2027 is not, so the same day is refused in the list below.
  EXPECT_EQ(parseExpiry("2028-02-29T00:00:00Z"), sys_days(2028y / 2 / 29));
  for (const char* bad : {"2027-02-29T00:00:00Z", "2027-13-01T00:00:00Z", "2027-01-01T24:00:00Z", "2027-01-01 00:00:00Z",
                          "2027-01-01T00:00:00", "2027-01-01T00:00:00+07:00", "2027-1-01T00:00:00Z", ""})
    EXPECT_FALSE(parseExpiry(bad)) << bad;
}

TEST(UpdateManifest, Judged) {
  const testKey key;
  // 2027-01-04 01:00:00 UTC; the expiry rows below are set around this instant.
  const auto now = std::chrono::sys_days(std::chrono::year(2027) / 1 / 4) + std::chrono::hours(1);
  // Upper case on purpose: the offer is expected to carry the hash in lower case.
  const std::string sha(64, 'A');
  // size is inserted without quotes, so that a caller can pass a quoted one and get a JSON string
  // instead of a number.
  const auto manifest = [&](std::string version, std::string path, std::string size, std::string expires) {
    return R"({"version":")" + version + R"(","path":")" + path + R"(","sha256":")" + sha + R"(","size":)" + size +
           R"(,"expires":")" + expires + R"("})";
  };
  const std::string good = manifest("1.2.0", "/download/KorviTal-1.2.0.exe", "2000000", "2027-02-01T00:00:00Z");
  auto offer = judgeManifest(good, key.sign(good), key.pub, "1.1.9", now);
  ASSERT_TRUE(offer) << offer.error().text();
  EXPECT_EQ(offer->version, "1.2.0");
  EXPECT_EQ(offer->path, "/download/KorviTal-1.2.0.exe");
  EXPECT_EQ(offer->sha256, std::string(64, 'a'));
  EXPECT_EQ(offer->size, 2000000);

  // Each row but the last spoils one field of an otherwise acceptable manifest. Expiry has to lie
  // strictly after now: 00:59:59 is a second too early, and 01:00:00 itself is refused too. The
  // sizes are one byte outside the limits, 1048576 - 1 and 67108864 + 1. The backslash row reaches
  // the parser as two backslashes, which JSON decodes to one.
  struct row {
    const char* name;
    std::string text;
  } rows[] = {
      {"same version", manifest("1.1.9", "/download/a.exe", "2000000", "2027-02-01T00:00:00Z")},
      {"downgrade", manifest("1.1.8", "/download/a.exe", "2000000", "2027-02-01T00:00:00Z")},
      {"malformed version", manifest("1.2.0-beta", "/download/a.exe", "2000000", "2027-02-01T00:00:00Z")},
      {"expired", manifest("1.2.0", "/download/a.exe", "2000000", "2027-01-04T00:59:59Z")},
      {"expiring now", manifest("1.2.0", "/download/a.exe", "2000000", "2027-01-04T01:00:00Z")},
      {"no expiry", manifest("1.2.0", "/download/a.exe", "2000000", "")},
      {"another host", manifest("1.2.0", "//127.0.0.2/download/a.exe", "2000000", "2027-02-01T00:00:00Z")},
      {"an absolute URL", manifest("1.2.0", "https://other.example/a.exe", "2000000", "2027-02-01T00:00:00Z")},
      {"a relative path", manifest("1.2.0", "download/a.exe", "2000000", "2027-02-01T00:00:00Z")},
      {"a backslash", manifest("1.2.0", "/\\\\other/a.exe", "2000000", "2027-02-01T00:00:00Z")},
      {"below 1 MiB", manifest("1.2.0", "/download/a.exe", "1048575", "2027-02-01T00:00:00Z")},
      {"above 64 MiB", manifest("1.2.0", "/download/a.exe", "67108865", "2027-02-01T00:00:00Z")},
      {"size not a number", manifest("1.2.0", "/download/a.exe", "\"2000000\"", "2027-02-01T00:00:00Z")},
      {"not an object", "[1]"},
  };
  // Every row is signed properly with the trusted key, so a refusal can only come from its
  // contents.
  for (const auto& r : rows) EXPECT_FALSE(judgeManifest(r.text, key.sign(r.text), key.pub, "1.1.9", now)) << r.name;
  // Expiry years outside the clock's nanosecond range still compare right.
  const std::string distant = manifest("1.2.0", "/download/a.exe", "2000000", "9999-12-31T23:59:59Z");
  // A signed 64-bit count of nanoseconds since 1970 ends in the year 2262; converting this expiry
  // to it could wrap round to a date in the past.
  EXPECT_TRUE(judgeManifest(distant, key.sign(distant), key.pub, "1.1.9", now)) << "year 9999";
  // The opposite case: wrapped round, this long-gone date could pass for a future one.
  const std::string early = manifest("1.2.0", "/download/a.exe", "2000000", "0001-01-01T00:00:00Z");
  EXPECT_FALSE(judgeManifest(early, key.sign(early), key.pub, "1.1.9", now)) << "year 1";
  // The same text passed above with its own signature, so only the signature can be the reason
  // here.
  EXPECT_FALSE(judgeManifest(good, key.sign(good + " "), key.pub, "1.1.9", now)) << "signature of other bytes";
}

TEST(UpdateNotice, Text) {
  EXPECT_EQ(updateNoticeText("2.0.1"), "Đã có phiên bản 2.0.1. Khởi động lại để cập nhật.");
}

// The steps on real files, with one of them failing where the table says.
TEST(UpdateApply, EveryFailureLeavesTheOldExecutable) {
  namespace fs = std::filesystem;
  struct row {
    const char* name;
    int failRename;  // the n-th rename fails (1-based; 0: none)
    bool startFails;
    bool ok;
    // As name=contents. No row keeps the stale .old file, so it has to go before the first rename.
    // When the start fails, the new executable must make way before the old one can return to its
    // name.
    std::set<std::string> left;  // the files afterwards, with their contents
  } rows[] = {
      {"all steps", 0, false, true, {"KorviTal.exe=new", "KorviTal.exe.old=old"}},
      {"running file cannot be renamed", 1, false, false, {"KorviTal.exe=old", "KorviTal.exe.new=new"}},
      {"new file cannot be moved in", 2, false, false, {"KorviTal.exe=old", "KorviTal.exe.new=new"}},
      {"new program does not start", 0, true, false, {"KorviTal.exe=old"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh directory for each row, so that no files carry over.
    kt::testing::tempDir dir;
    const std::string exe = dir.write("KorviTal.exe", "old");
    dir.write("KorviTal.exe.new", "new");
    dir.write("KorviTal.exe.old", "stale");
    int renames = 0;
    std::vector<std::string> started;
    const applySteps steps{
        .rename = [&](const std::string& from, const std::string& to) {
          // Counts every attempt, those that put the old file back included. With failRename 2,
          // the first call moves the old executable aside, the second fails and a third may
          // restore it. The count starts at 1, so 0 never matches.
          if (++renames == r.failRename) return false;
          std::error_code ec;
          // fs::rename would replace an existing file. Refusing that here makes the test fail if
          // the update relies on overwriting instead of clearing the target first.
          if (fs::exists(kt::fsPath(to), ec)) return false;
          fs::rename(kt::fsPath(from), kt::fsPath(to), ec);
          return !ec;
        },
        .remove = [](const std::string& p) {
          std::error_code ec;
          return fs::remove(kt::fsPath(p), ec);
        },
        .start = [&](const std::string& e) {
          // Recorded before the outcome, so a failed start counts as an attempt.
          started.push_back(e);
          return !r.startFails;
        },
    };
    EXPECT_EQ(applyUpdate(exe, steps).has_value(), r.ok);
    // A set, because directory order is unspecified; comparing it whole also catches files that
    // should not be there.
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      std::ifstream in(e.path(), std::ios::binary);
      left.insert(kt::pathText(e.path().filename()) + "=" + std::string(std::istreambuf_iterator<char>(in), {}));
    }
    EXPECT_EQ(left, r.left);
    // The program is started once, and only after both renames have worked.
    EXPECT_EQ(started.size(), r.failRename == 0 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace launcher
