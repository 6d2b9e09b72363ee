// The self-update's check against the development server: an offer is downloaded to
// KorviTal.exe.new and checked; every refusal leaves the folder as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "cmd/launcher/engine/update.hpp"
#include "lib/osenv.hpp"
#include "testpeers/devserver/download.hpp"
#include "testpeers/devserver/http.hpp"
#include "testpeers/devserver/server.hpp"
#include "testpeers/devserver/update.hpp"
#include "testsupport/tempdir.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A key pair made for this run: the private key as PEM, the public one raw.
struct testKey {
  // Stays empty when the key could not be made; SetUp checks for that before any test signs with
  // it.
  std::string pem;
  ed25519Key pub{};
  testKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY* k = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &k) != 1) return;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(k, &EVP_PKEY_free);
    // In and out value: the room in pub goes in, 32 bytes, and the length written comes back.
    std::size_t n = pub.size();
    EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // data points into the memory BIO's own buffer, so the text is copied into pem before bio is
    // freed at the end of the constructor.
    const long len = BIO_get_mem_data(bio.get(), &data);
    pem.assign(data, static_cast<std::size_t>(len));
  }
  [[nodiscard]] std::string sign(std::string_view text) const { return *devserver::signEd25519(pem, text); }
};

// Values are inserted without JSON escaping, so they must not contain quotes or backslashes. size
// is written as a bare number, the other fields as strings.
std::string manifestText(std::string_view version, std::string_view path, std::string_view sha, std::int64_t size,
                         std::string_view expires) {
  return R"({"version":")" + std::string(version) + R"(","path":")" + std::string(path) + R"(","sha256":")" +
         std::string(sha) + R"(","size":)" + std::to_string(size) + R"(,"expires":")" + std::string(expires) + R"("})";
}

// Two folders keep the sides apart: app is the launcher's own, where tests look for changes, and
// pub holds what the development server hands out. Each test starts its own server, and a failed
// step in SetUp keeps the test body from running.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = devserver::server::start({});
    ASSERT_TRUE(s) << s.error().text();
    srv = std::move(*s);
    ASSERT_FALSE(key.pem.empty());
    fs::create_directories(dir.path() / "app");
    fs::create_directories(dir.path() / "pub");
    // The content is plain text because nothing here runs it; it only has to be recognisable, so
    // that a test can tell it was not replaced.
    exe = dir.write("app/KorviTal.exe", "the running launcher");
    ASSERT_TRUE(srv->setSwitch("update", dir.file("pub")));
  }

  // Publishes a manifest, its signature and an executable body under /download/KorviTal-2.0.0.exe.
  void publish(const std::string& manifest, const std::string& sig, const std::string& body) {
    dir.write("pub/launcher.json", manifest);
    dir.write("pub/launcher.json.sig", sig);
    dir.write("pub/KorviTal-2.0.0.exe", body);
  }
  // Everything in this manifest is acceptable for a launcher at 1.0.0. The check uses the real
  // clock, so the expiry has to lie ahead of the day the test runs.
  void publishGood() {
    const std::string m = manifestText("2.0.0", "/download/KorviTal-2.0.0.exe", devserver::sha256Hex(image),
                                       static_cast<std::int64_t>(image.size()), "2030-01-01T00:00:00Z");
    publish(m, key.sign(m), image);
  }

  [[nodiscard]] updateSettings settings() const {
    updateSettings s;
    s.server = srv->origin();
    s.allowHTTP = true;
    s.key = key.pub;
    s.version = "1.0.0";
    s.exe = exe;
    // Short limits, so that the rows with a late answer or a stalled download end within seconds
    // instead of waiting for the default download limit of 300 seconds.
    s.timeout = 5s;
    s.downloadTimeout = 3s;
    return s;
  }

  // The names in the launcher's folder.
  [[nodiscard]] std::set<std::string> folder() const {
    // A set makes the comparison independent of the listing order, and any extra file, such as a
    // temporary one left behind, shows up as an additional name.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path() / "app")) out.insert(kt::pathText(e.path().filename()));
    return out;
  }
  // A missing file reads as empty text, so comparing with real content also proves that the file
  // exists.
  [[nodiscard]] std::string content(const std::string& name) const {
    std::ifstream in(dir.path() / "app" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared first and so destroyed last: the server goes before the folder it serves.
  kt::testing::tempDir dir;
  std::unique_ptr<devserver::server> srv;
  testKey key;
  std::string exe;
  // Within the accepted range of 1,048,576 to 67,108,864 bytes, so a refusal in a test comes from
  // what that test changed and not from the size.
  const std::string image = devserver::playerImage(1'500'000);
};

TEST_F(UpdateCheck, DownloadsANewerVersionBesideTheExecutable) {
  publishGood();
  auto got = checkForUpdate(settings());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "2.0.0");
  EXPECT_EQ(folder(), (std::set<std::string>{"KorviTal.exe", "KorviTal.exe.new"}));
  EXPECT_EQ(content("KorviTal.exe.new"), image);
  EXPECT_EQ(content("KorviTal.exe"), "the running launcher");

  // A second run finds it there and fetches nothing again.
  srv->clearCounters();
  ASSERT_TRUE(checkForUpdate(settings()));
  // The counters were cleared after the first run, so this zero is the second run's alone: the
  // file at .new already had the offered size and digest.
  EXPECT_EQ(srv->requestCount("/download/KorviTal-2.0.0.exe"), 0u);
}

TEST_F(UpdateCheck, Base64SignatureAndSameOriginRedirectOfTheDownload) {
  const std::string m = manifestText("2.0.0", "/download/KorviTal-moved.exe", devserver::sha256Hex(image),
                                     static_cast<std::int64_t>(image.size()), "2030-01-01T00:00:00Z");
  // Names a path that is not published as a file; only the redirect set below leads from it to the
  // real one.
  std::string sig = key.sign(m), b64(90, '\0');
  // EVP_EncodeBlock turns 64 bytes into 88 characters and adds a terminating zero, 89 in all, so
  // 90 is room enough. Resizing to the returned 88 drops the zero.
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                      reinterpret_cast<const unsigned char*>(sig.data()), 64)));
  // The line end makes the signature 89 characters long, which is accepted only because the blanks
  // around Base64 are trimmed.
  publish(m, b64 + "\n", image);
  ASSERT_TRUE(srv->setSwitch("redirect:/download/KorviTal-moved.exe", srv->origin() + "/download/KorviTal-2.0.0.exe"));
  auto got = checkForUpdate(settings());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(content("KorviTal.exe.new"), image);
}

TEST_F(UpdateCheck, RefusalsLeaveTheFolderAsItWas) {
  const std::string sha = devserver::sha256Hex(image);
  const auto size = static_cast<std::int64_t>(image.size());
  const std::string path = "/download/KorviTal-2.0.0.exe", later = "2030-01-01T00:00:00Z";
  const std::string good = manifestText("2.0.0", path, sha, size, later);
  // One byte below the lower limit, as large is one byte above the upper one. Their rows carry
  // matching digests, sizes and signatures, so only the size rule can refuse them.
  const std::string small = devserver::playerImage(1'048'575);
  const std::string large = devserver::playerImage(64 * 1024 * 1024 + 1);
  // The same port under the name localhost: the request could well be answered there, so the
  // refusal has to come from the origin rule and not from a failed connection.
  const std::string port = std::to_string(srv->port());
  using switchList = std::vector<std::pair<std::string, std::string>>;
  // A row states only what it spoils. An empty sig stands for a correct signature of the row's own
  // manifest, which leaves the row's named fault as the reason for the refusal, and an empty body
  // stands for image.
  struct row {
    const char* name;
    std::string manifest;
    std::string sig;  // empty: the manifest's own
    std::string body = "";
    switchList switches = {};
  } rows[] = {
      {"bad signature", good, std::string(64, 'x')},
      {"signature of other bytes", good, key.sign(manifestText("2.0.1", path, sha, size, later))},
      {"another key's signature", good, testKey().sign(good)},
      {"digest does not match the download", manifestText("2.0.0", path, devserver::sha256Hex("other"), size, later)},
      {"manifest size other than the download's", manifestText("2.0.0", path, sha, size + 1, later)},
      {"size below 1 MiB", manifestText("2.0.0", path, devserver::sha256Hex(small), 1'048'575, later), "", small},
      {"size above 64 MiB", manifestText("2.0.0", path, devserver::sha256Hex(large), 64 * 1024 * 1024 + 1, later), "",
       large},
      {"path on another origin", manifestText("2.0.0", "//localhost:" + port + path, sha, size, later)},
      {"absolute URL elsewhere", manifestText("2.0.0", "http://localhost:" + port + path, sha, size, later)},
      {"download redirected to another origin", good, "", "",
       {{"redirect:" + path, "http://localhost:" + port + path}}},
      {"downgrade", manifestText("0.9.9", path, sha, size, later)},
      {"same version", manifestText("1.0.0", path, sha, size, later)},
      {"same version written shorter", manifestText("1.0", path, sha, size, later)},
      {"expired manifest", manifestText("2.0.0", path, sha, size, "2020-01-01T00:00:00Z")},
      {"download cut short", good, "", "", {{"stall:" + path, "1"}}},
      {"download missing", good, "", "", {{"status:" + path, "404"}}},
      {"no manifest", good, "", "", {{"status:/download/launcher.json", "404"}}},
      {"manifest over 64 KiB", good, "", "", {{"body-size:/download/launcher.json", "65537"}}},
      {"signature over 1 KiB", good, "", "", {{"body-size:/download/launcher.json.sig", "1025"}}},
      {"manifest answers late", good, "", "", {{"delay:/download/launcher.json", "8000"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(dir.path() / "app" / "KorviTal.exe.new");  // each row on its own, also after a failed one
    // Switches of one row must not reach the next. The folder to serve is set again after the
    // reset, and the row's own switches come on top of it.
    srv->resetSwitches();
    ASSERT_TRUE(srv->setSwitch("update", dir.file("pub")));
    for (const auto& [name, value] : r.switches) ASSERT_TRUE(srv->setSwitch(name, value)) << name;
    publish(r.manifest, r.sig.empty() ? key.sign(r.manifest) : r.sig, r.body.empty() ? image : r.body);
    EXPECT_FALSE(checkForUpdate(settings()));
    // Exactly one name may remain: neither the finished .new file nor a partly written download.
    EXPECT_EQ(folder(), std::set<std::string>{"KorviTal.exe"});
    EXPECT_EQ(content("KorviTal.exe"), "the running launcher");
  }
}

TEST_F(UpdateCheck, AFolderThatCannotBeWrittenIsLeftAlone) {
  publishGood();
  updateSettings s = settings();
  // Both the new file and its temporary one would need this path's parent as a folder, but the
  // parent is a regular file. The offer itself is good, so the check gets as far as the download
  // before it fails.
  s.exe = dir.file("app/KorviTal.exe/inside.exe");  // its "folder" is a file
  EXPECT_FALSE(checkForUpdate(s));
  EXPECT_EQ(folder(), std::set<std::string>{"KorviTal.exe"});
}

// The process's self-update: started by the first watch, it tells every listener, removes the
// previous executable and applies through the hook.
TEST_F(UpdateCheck, SelfUpdateOncePerRun) {
  // The state behind these functions belongs to the whole process, so the first part holds only if
  // nothing has called configureSelfUpdate in it before.
  publishGood();
  { updateWatch none = watchUpdate([](const std::string&) { ADD_FAILURE() << "called without a configuration"; }); }
  // A check started by mistake would run on its own thread; the pause gives it time to show up in
  // the server's counter.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(srv->requestCount("/download/launcher.json"), 0u) << "no key, no check";

  // Stands for the executable left by an earlier update. The folder comparison further down shows
  // that the check removed it.
  dir.write("app/KorviTal.exe.old", "previous");
  int applied = 0;
  configureSelfUpdate(settings(), [&]() -> kt::result<> {
    ++applied;
    return {};
  });
  EXPECT_FALSE(applyReadyUpdate()) << "nothing ready yet";
  // Declared before the watches and so destroyed after them: each listener is withdrawn before the
  // vector it writes to is gone.
  std::vector<std::string> first, second;
  updateWatch a = watchUpdate([&](const std::string& v) { first.push_back(v); });
  // The listener fills first on the check's thread. The wait takes the same mutex that the
  // listener ran under, so reading first afterwards is no data race.
  waitForUpdateCheck();
  EXPECT_EQ(first, std::vector<std::string>{"2.0.0"});
  EXPECT_EQ(readyUpdate(), "2.0.0");
  // The version is ready by now, so this listener runs on the calling thread before watchUpdate
  // returns.
  updateWatch b = watchUpdate([&](const std::string& v) { second.push_back(v); });
  waitForUpdateCheck();
  EXPECT_EQ(second, std::vector<std::string>{"2.0.0"}) << "a later watcher hears of it at once";
  // Counts from the start of the test: none for the watch without a configuration, one for the
  // first watch and none for the second.
  EXPECT_EQ(srv->requestCount("/download/launcher.json"), 1u) << "one check per run";
  EXPECT_EQ(folder(), (std::set<std::string>{"KorviTal.exe", "KorviTal.exe.new"}));
  EXPECT_TRUE(applyReadyUpdate());
  EXPECT_EQ(applied, 1);
}

TEST_F(UpdateCheck, PendingOnlyWhenNewer) {
  // Builds the record that pendingUpdate looks for at the end of a file: the JSON text, its length
  // in four bytes, then an eight-character marker.
  const auto withRecord = [&](const std::string& version) {
    const std::string json = R"({"server":"https://x.example","version":")" + version + R"("})";
    std::string tail = json;
    const auto n = static_cast<std::uint32_t>(json.size());
    // The length goes lowest byte first. With version 1.0.1 the JSON has 48 characters, so the
    // four bytes are 0x30, 0, 0, 0.
    for (int i = 0; i < 4; ++i) tail += static_cast<char>((n >> (8 * i)) & 0xff);
    dir.write("app/KorviTal.exe.new", "MZ body" + tail + "KRVNCFG1");
  };
  withRecord("1.0.1");
  EXPECT_TRUE(pendingUpdate(exe, "1.0.0"));
  withRecord("1.0.0");
  EXPECT_FALSE(pendingUpdate(exe, "1.0.0"));
  EXPECT_EQ(folder(), std::set<std::string>{"KorviTal.exe"}) << "one not newer is deleted";
  // A file without a record cannot be shown to be newer, so it is deleted just like one with an
  // equal version.
  dir.write("app/KorviTal.exe.new", "no record");
  EXPECT_FALSE(pendingUpdate(exe, "1.0.0"));
  EXPECT_EQ(folder(), std::set<std::string>{"KorviTal.exe"});
}

// The operator's tool signs what the launcher accepts, expiring 30 days ahead, and prints the key
// in the build setting's form.
TEST_F(UpdateCheck, SignedByTheOperatorsTool) {
  const std::string pem = dir.write("key.pem", key.pem);
  const std::string build = dir.write("build.exe", image);
  // The single quotes keep paths with blanks together in the shell; a path that itself contains a
  // single quote would break the command.
  const std::string cmd = "bash '" KT_SOURCE_DIR "/tools/sign-update.sh' '" + pem + "' '" + build + "' 3.1.4 '" +
                          dir.file("pub") + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // Room for the 64 digits and the line end, which fgets keeps and parseUpdateKey trims.
  char line[256] = {};
  const bool read = fgets(line, sizeof line, p) != nullptr;
  // pclose waits for the tool to finish, so the files read below are complete, and an exit status
  // other than 0 fails the test here.
  ASSERT_EQ(pclose(p), 0);
  ASSERT_TRUE(read);
  const auto printed = parseUpdateKey(line);
  ASSERT_TRUE(printed) << line;
  EXPECT_EQ(*printed, key.pub);

  std::ifstream m(dir.path() / "pub" / "launcher.json", std::ios::binary), g(dir.path() / "pub" / "launcher.json.sig", std::ios::binary);
  const std::string manifest(std::istreambuf_iterator<char>(m), {}), sig(std::istreambuf_iterator<char>(g), {});
  const auto now = std::chrono::system_clock::now();
  // 29 and 31 days lie on either side of the 30-day expiry, a full day from it each way, so the
  // seconds between signing and this line do not matter.
  auto offer = judgeManifest(manifest, sig, key.pub, "3.1.3", now + std::chrono::days(29));
  ASSERT_TRUE(offer) << offer.error().text();
  EXPECT_EQ(offer->version, "3.1.4");
  EXPECT_EQ(offer->path, "/download/KorviTal-3.1.4.exe");
  EXPECT_EQ(offer->sha256, devserver::sha256Hex(image));
  EXPECT_EQ(offer->size, static_cast<std::int64_t>(image.size()));
  EXPECT_FALSE(judgeManifest(manifest, sig, key.pub, "3.1.3", now + std::chrono::days(31)));

  // The same output must also pass the whole path through the server, which needs the tool to have
  // put the executable into pub under the name its manifest gives. The running version is set just
  // below 3.1.4, so the offer counts as newer.
  updateSettings s = settings();
  s.version = "3.1.3";
  auto got = checkForUpdate(s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(content("KorviTal.exe.new"), image);
}

}  // namespace
}  // namespace launcher
