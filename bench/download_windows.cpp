// The projector download in the Windows build (run under Wine by bench/download_wine.sh, as
// information): ensurePlayer fetching the server's projector over HTTPS, next to this process
// reading the same bytes into a file and a SHA-256 in one pass with Winsock and OpenSSL and no
// launcher code, and next to OpenSSL's SHA-256 of the bytes in memory. The two downloads take
// turns, ITERATIONS times each.
//
//   download_windows ORIGIN CAFILE ITERATIONS        ORIGIN https://localhost:PORT
//
// The launcher trusts the server through the system's store (the script adds the test root to
// the prefix); the reference trusts CAFILE.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/launcher/engine/single_file.hpp"
#include "lib/hex.hpp"

namespace {

using clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "download_windows: %s\n", why.c_str());
  std::exit(1);
}

// A running SHA-256 for one pass over the data. hex() finalises the context, so call it once,
// after the last update(), and make a new digest for the next pass.
struct digest {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  digest() { EVP_DigestInit_ex(md, EVP_sha256(), nullptr); }
  ~digest() { EVP_MD_CTX_free(md); }
  void update(const char* p, std::size_t n) { EVP_DigestUpdate(md, p, n); }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, out, &len);
    return kt::hexLower(std::span(out, len));
  }
};

// GET /download/flashplayer.exe over TLS on one socket, the body into path and the digest; the
// number of body bytes, or -1.
long long referenceDownload(const std::string& host, const std::string& port, const std::string& caFile,
                            const std::string& path, std::string& sha, std::vector<char>& body) {
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  // The connect reads its address out of the getaddrinfo list, so the list is freed only after
  // this line. Only the first address found is tried.
  const bool connected = s != INVALID_SOCKET && connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
  freeaddrinfo(found);
  if (!connected) return -1;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  // With peer verification on, SSL_connect fails unless the server's chain leads to a root in
  // caFile and the certificate matches the host set below.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, static_cast<int>(s));
  // A name and an address are checked differently: SNI carries host names only, and a numeric host
  // is compared with the certificate's IP entries rather than its DNS names.
  if (host == "localhost") {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl), host.c_str(), 0);
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }
  // Stays -1 unless the whole body arrives and is written; sha is left untouched in that case too.
  long long got = -1;
  if (SSL_connect(ssl) == 1) {
    const std::string req = "GET /download/flashplayer.exe HTTP/1.1\r\nHost: " + host + ":" + port + "\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    digest d;
    std::string head;
    bool inBody = false;
    long long length = -1, copied = 0;
    for (;;) {
      const int n = SSL_read(ssl, body.data(), static_cast<int>(body.size()));
      if (n <= 0) break;
      const char* p = body.data();
      std::size_t len = static_cast<std::size_t>(n);
      if (!inBody) {
        head.append(p, len);
        // The whole of head is searched, not just the new bytes, because the blank line may be
        // split between two reads.
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (!head.starts_with("HTTP/1.1 200")) break;
        const auto cl = head.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". The test against end keeps a match inside the
        // body from counting.
        if (cl != std::string::npos && cl < end) length = std::atoll(head.c_str() + cl + 16);
        // The read that completes the header may already hold body bytes. With the blank line at
        // offset 300 of 1000 bytes, the body starts at 304 and 696 bytes go to the file and the
        // digest here.
        const std::string rest = head.substr(end + 4);
        inBody = true;
        out.write(rest.data(), static_cast<std::streamsize>(rest.size()));
        d.update(rest.data(), rest.size());
        copied += static_cast<long long>(rest.size());
      } else {
        out.write(p, static_cast<std::streamsize>(len));
        d.update(p, len);
        copied += n;
      }
      if (length >= 0 && copied >= length) break;
    }
    // Closed before the test so that a failed final flush shows in the stream's state. A response
    // without a length keeps length at -1, which copied never equals, so it counts as failed.
    out.close();
    if (inBody && out && copied == length) {
      got = copied;
      sha = d.hex();
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  closesocket(s);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: download_windows ORIGIN CAFILE ITERATIONS");
  const std::string origin = argv[1], caFile = argv[2];
  const int iterations = std::atoi(argv[3]);
  const auto colon = origin.rfind(':');
  const std::string host = origin.substr(8, colon - 8), port = origin.substr(colon + 1);
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "korvi-tal-download-bench";
  std::filesystem::create_directories(dir);
  const std::string dest = (dir / "Korvina" / "FlashPlayer.exe").string(), ref = (dir / "reference.bin").string();
  std::vector<char> buf(64 * 1024);
  std::string sha;
  // An untimed first pass sets the size and digest that the later downloads are held to.
  const long long size = referenceDownload(host, port, caFile, ref, sha, buf);
  if (size <= 0) die("the reference download failed");

  double launcherSeconds = 0, referenceSeconds = 0;
  for (int i = 0; i < iterations; ++i) {
    std::error_code ec;
    // Removed before the clock starts, so each timed call begins without the previous turn's file.
    // The last turn's copy stays for the digest measurement below.
    std::filesystem::remove(dest, ec);
    auto start = clock::now();
    if (auto r = launcher::ensurePlayer(dest, origin, false, sha); !r) die(r.error().text());
    launcherSeconds += std::chrono::duration<double>(clock::now() - start).count();
    start = clock::now();
    std::string again;
    if (referenceDownload(host, port, caFile, ref, again, buf) != size || again != sha) die("the reference download failed");
    referenceSeconds += std::chrono::duration<double>(clock::now() - start).count();
  }
  // The digest alone, over the bytes in memory.
  std::string bytes;
  {
    std::ifstream in(dest, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto start = clock::now();
  for (int i = 0; i < iterations; ++i) {
    digest d;
    d.update(bytes.data(), bytes.size());
    if (d.hex() != sha) die("digest");
  }
  const double shaSeconds = std::chrono::duration<double>(clock::now() - start).count();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  // The total over all turns, to match the summed seconds: 64 MiB five times is 320 MiB, and 4
  // seconds of it gives 80 MiB/s.
  const double mib = static_cast<double>(size) * iterations / 1048576;
  std::printf("projector download of %.0f MiB under Wine: ensurePlayer %.0f MiB/s, reference %.0f MiB/s, SHA-256 alone %.0f MiB/s\n",
              static_cast<double>(size) / 1048576, mib / launcherSeconds, mib / referenceSeconds, mib / shaSeconds);
  // Both sides moved the same bytes, so the ratio of speeds is the inverse ratio of times: 9 s for
  // the reference and 10 s for the launcher give 0.900.
  std::printf("information: download_vs_reference under Wine %.3f (the native figure's target is >= 0.90)\n",
              referenceSeconds / launcherSeconds);
  return 0;
}
