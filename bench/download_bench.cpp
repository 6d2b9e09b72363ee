// The projector download: ensurePlayer fetching a 64 MiB projector over HTTPS from the development
// server (in a process of its own), next to references measured in the same run:
//   reference: this process reading the same bytes from the same server into a file and a SHA-256
//     in one pass, with libcurl and OpenSSL and no launcher code;
//   digest alone: OpenSSL's SHA-256 of the same bytes in memory (the floor of any checked copy).
// Each iteration runs the three in turn, so that a change in the machine's load meets all of them.
// The launcher trusts the server's test root through SSL_CERT_FILE, as it trusts the system's.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "bench/benchkit.hpp"
#include "cmd/launcher/engine/single_file.hpp"
#include "lib/hex.hpp"
#include "testpeers/devserver/download.hpp"
#include "testsupport/tempdir.hpp"

namespace {

constexpr std::size_t imageSize = 64 << 20;
using clock = std::chrono::steady_clock;

struct site {
  bench::devserverProcess srv{true};
  std::string caPEM = srv.ca();
  std::string image = devserver::playerImage(imageSize);
  std::string sha;
  kt::testing::tempDir dir;
};

std::string sha256Hex(const char* p, std::size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(p, n, md, &len, EVP_sha256(), nullptr);
  return kt::hexLower(std::span(md, len));
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

CURL* curlFor(const site& s, const std::string& path) {
  CURL* c = curl_easy_init();
  curl_blob blob{const_cast<char*>(s.caPEM.data()), s.caPEM.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(c, CURLOPT_URL, (s.srv.origin + path).c_str());
  return c;
}

site& world() {
  static std::unique_ptr<site> s = [] {
    auto w = std::make_unique<site>();
    setenv("SSL_CERT_FILE", w->srv.caFile.c_str(), 1);
    w->sha = sha256Hex(w->image.data(), w->image.size());
    CURL* c = curlFor(*w, "/__dev/switch");
    const std::string form = "name=download&value=" + std::to_string(imageSize);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    long status = 0;
    if (curl_easy_perform(c) != CURLE_OK || curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 200)
      bench::die("download_bench: could not set the download size");
    curl_easy_cleanup(c);
    return w;
  }();
  return *s;
}

// The reference: one pass from the socket into the file and the digest.
struct sink {
  int fd = -1;
  EVP_MD_CTX* md = nullptr;
  std::size_t bytes = 0;
  bool ok = true;
};

size_t toSink(char* p, size_t size, size_t n, void* out) {
  auto* s = static_cast<sink*>(out);
  const size_t len = size * n;
  for (size_t at = 0; at < len;) {
    const ssize_t w = write(s->fd, p + at, len - at);
    if (w <= 0) return 0;
    at += static_cast<size_t>(w);
  }
  s->ok = s->ok && EVP_DigestUpdate(s->md, p, len) == 1;
  s->bytes += len;
  return len;
}

bool referenceDownload(const site& s, const std::string& dest) {
  sink out;
  out.fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  out.md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(out.md, EVP_sha256(), nullptr);
  CURL* c = curlFor(s, "/download/flashplayer.exe");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, toSink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  long status = 0;
  const bool fetched = curl_easy_perform(c) == CURLE_OK &&
                       curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  curl_easy_cleanup(c);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(out.md, md, &len);
  EVP_MD_CTX_free(out.md);
  const bool closed = close(out.fd) == 0;
  unlink(dest.c_str());
  return fetched && closed && out.ok && out.bytes == imageSize && kt::hexLower(std::span(md, len)) == s.sha;
}

enum path { launcherPath, referencePath, digestPath, paths };
constexpr const char* pathNames[paths] = {"ensurePlayer", "reference", "sha256_alone"};

void BM_download(benchmark::State& state) {
  auto& s = world();
  const std::string dest = s.dir.file("Korvina/FlashPlayer.exe"), ref = s.dir.file("reference.bin");
  double seconds[paths] = {}, cpu[paths] = {};
  for (auto _ : state) {
    for (int p = 0; p < paths; ++p) {
      std::filesystem::remove(dest);
      const auto start = clock::now();
      const double cpuStart = bench::processCPUSeconds();
      bool ok = true;
      if (p == launcherPath) {
        auto r = launcher::ensurePlayer(dest, s.srv.origin, false, s.sha);
        ok = r.has_value() && std::filesystem::file_size(dest) == imageSize;
        if (!r) state.SkipWithError(r.error().text().c_str());
      } else if (p == referencePath) {
        ok = referenceDownload(s, ref);
        if (!ok) state.SkipWithError("the reference download failed");
      } else {
        benchmark::DoNotOptimize(sha256Hex(s.image.data(), s.image.size()));
      }
      cpu[p] += bench::processCPUSeconds() - cpuStart;
      seconds[p] += std::chrono::duration<double>(clock::now() - start).count();
      if (!ok) return;
    }
  }
  const double mib = static_cast<double>(state.iterations()) * imageSize / 1048576;
  for (int p = 0; p < paths; ++p) {
    state.counters[std::string(pathNames[p]) + "_MiB/s"] = mib / seconds[p];
    state.counters[std::string(pathNames[p]) + "_cpu_ms"] = cpu[p] / static_cast<double>(state.iterations()) * 1e3;
  }
  state.counters["launcher/reference"] = seconds[referencePath] / seconds[launcherPath];
  state.counters["launcher/sha256"] = seconds[digestPath] / seconds[launcherPath];
}
BENCHMARK(BM_download)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(8);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto& rep = bench::runBenchmarks(argc, argv);
  const double ratio = rep.counter("BM_download", "launcher/reference");
  std::printf("\nprojector download of 64 MiB: ensurePlayer %.0f MiB/s, reference %.0f MiB/s, SHA-256 alone %.0f MiB/s\n",
              rep.counter("BM_download", "ensurePlayer_MiB/s"), rep.counter("BM_download", "reference_MiB/s"),
              rep.counter("BM_download", "sha256_alone_MiB/s"));
  bench::printFigures({{"download_vs_reference", ratio, ">=", 0.9}});
  benchmark::Shutdown();
  curl_global_cleanup();
}
