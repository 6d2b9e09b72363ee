#include <windows.h>
#include <wincrypt.h>

#include <fstream>
#include <random>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "testpeers/projector/testkit.hpp"
#include "testsupport/testca.hpp"

namespace {

using namespace standin::testkit;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::wstring trustcaExe = toWide(TRUSTCA_EXE);
const std::wstring projectorExe = toWide(STANDIN_PROJECTOR_EXE);

// A file in the build tree (a Linux path, seen from here through drive Z:).
struct scratchFile {
  explicit scratchFile(std::string_view content) {
    std::random_device rd;
    // The random number keeps runs that share the build tree from writing over each other's files.
    linuxPath = std::string(SCRATCH_DIR) + "/trustca-" + std::to_string(rd()) + ".pem";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a child opens it.
    std::ofstream(std::filesystem::path(windows()), std::ios::binary) << content;
  }
  ~scratchFile() { DeleteFileW(windows().c_str()); }
  [[nodiscard]] std::wstring windows() const { return L"Z:" + toWide(linuxPath); }
  std::string linuxPath;
};

struct runResult {
  // Empty when the pipe could not be made or the wait gave no code; comparing it with a number
  // then fails the test.
  std::optional<DWORD> code;
  std::string err;
};

// The output is read after the wait, so it has to fit the pipe's buffer of about 64 KiB; a child
// that wrote more would block until the wait ran out.
runResult runTrustca(const std::vector<std::wstring>& args) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 64 * 1024)) return {};
  // The security attributes made both ends inheritable; the child needs only the write end.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  runResult r;
  {
    const child c = child::start(trustcaExe, args, {}, writeEnd);
    // ReadFile sees the end of the pipe once every write handle is closed, so keeping this one
    // open would block the loop below for good.
    CloseHandle(writeEnd);
    r.code = c.wait(30'000);
  }
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) r.err.append(buf, got);
  CloseHandle(readEnd);
  return r;
}

// Decodes in two calls: the first, without a buffer, only asks for the size.
std::string derOf(const std::string& pem) {
  DWORD size = 0;
  CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                       nullptr);
  std::string der(size, '\0');
  CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                       reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
  der.resize(size);
  return der;
}

// Whether the certificate with the given encoding is in the machine's ROOT store; when `remove`,
// it is deleted from the store's registry part (under Wine a deletion through the system store
// does not last).
bool inRootStore(const std::string& der, bool remove = false) {
  HCERTSTORE store = CertOpenStore(remove ? CERT_STORE_PROV_SYSTEM_REGISTRY_W : CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  // A store that cannot be opened reads as not holding the certificate.
  if (!store) return false;
  PCCERT_CONTEXT want = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size()));
  PCCERT_CONTEXT found =
      want ? CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, want, nullptr) : nullptr;
  // Taken before the deletion, so with `remove` the result tells whether there was an entry to
  // delete.
  const bool present = found != nullptr;
  if (found && remove) {
    CertDeleteCertificateFromStore(found);  // frees found
  } else if (found) {
    CertFreeCertificateContext(found);
  }
  if (want) CertFreeCertificateContext(want);
  CertCloseStore(store, 0);
  return present;
}

TEST(trustca, rejectsBadInput) {
  const auto ca = kt::testing::makeTestCA();
  const scratchFile keyOnly(ca.leafKeyPEM);
  const scratchFile broken("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  // Valid base64 whose bytes are no certificate: it gets past decoding, where the file above
  // stops, and fails at parsing.
  const scratchFile notCert("-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n");
  const struct {
    const char* name;
    std::vector<std::wstring> args;
    const char* want;
  } rows[] = {
      {"no argument", {}, "cách dùng: trustca TỆP-PEM"},
      {"two arguments", {L"a.pem", L"b.pem"}, "cách dùng"},
      {"missing file", {toWide(std::string(SCRATCH_DIR) + "/missing.pem")}, "không đọc được tệp"},
      {"no certificate", {toWide(keyOnly.linuxPath)}, "không có chứng chỉ PEM"},
      {"bad base64", {broken.windows()}, "không giải mã được"},
      {"not a certificate", {toWide(notCert.linuxPath)}, "không hợp lệ"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const runResult got = runTrustca(r.args);
    EXPECT_EQ(got.code, 1u);
    EXPECT_TRUE(got.err.starts_with("trustca: ")) << got.err;
    EXPECT_NE(got.err.find(r.want), std::string::npos) << got.err;
  }
}

// An HTTPS server on loopback with the CA's leaf, answering every request with `body`.
class tlsServer {
 public:
  tlsServer(const kt::testing::testCA& ca, std::string body) : body_(std::move(body)) {
    tls_.use_certificate_chain(asio::buffer(ca.leafCertPEM));
    tls_.use_private_key(asio::buffer(ca.leafKeyPEM), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port, which port() reads back.
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    // Listening starts before the thread does, so an early client waits in the queue instead of
    // being refused.
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~tlsServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    io_.stop();
    // The thread uses the members through `this`, so it must have ended before they are destroyed.
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Takes one connection at a time and answers one request on each; a failed handshake or read
  // just moves on to the next client.
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      asio::ssl::stream<tcp::socket> s(io_, tls_);
      acceptor_.accept(s.next_layer(), ec);
      if (ec) return;
      s.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;  // a client that does not trust us hangs up here
      std::string request;
      asio::read_until(s, asio::dynamic_buffer(request, 16 * 1024), "\r\n\r\n", ec);
      if (ec) continue;
      asio::write(s, asio::buffer(httpReply(200, body_)), ec);
      s.shutdown(ec);
    }
  }

  std::string body_;
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

// WinHTTP, through the stand-in, refuses the test CA's server until trustca adds the CA.
TEST(trustca, makesTheSystemTrustTheCA) {
  const auto ca = kt::testing::makeTestCA();
  const std::string der = derOf(ca.caCertPEM);
  ASSERT_FALSE(der.empty());
  ASSERT_FALSE(inRootStore(der));
  // Taken out again however the test ends.
  const struct removal {
    // A reference is enough: der is declared earlier and so is destroyed after this object.
    const std::string& der;
    ~removal() { inRootStore(der, true); }
  } cleanup{der};

  listener echo([](SOCKET s) { sendAll(s, readSome(s, 4096, "\n")); });
  // The configuration names the echo listener's port, so a connection there shows that the
  // projector accepted what it fetched over TLS.
  tlsServer https(ca, gameConfig("127.0.0.1", echo.port()));
  // By name: Wine's certificate name check passes over the leaf's IP address entries.
  const std::string url = "http://127.0.0.1/Resource/flash/Loading.swf?user=demo&config=https://localhost:" +
                          std::to_string(https.port()) + "/config.xml";
  const std::wstring report = reportPath();
  auto exchange = [&]() -> std::optional<std::string> {
    // Removes the report of the run before, which could otherwise be taken for the result of this
    // one.
    DeleteFileW(report.c_str());
    const child c = child::start(projectorExe, {toWide(url)},
                                 {L"KT_PROJECTOR_REPORT=" + report, L"KT_PROJECTOR_MODE=nowindow,exit-after-exchange"});
    if (!c.wait(40'000)) return std::nullopt;
    return lookup(readReport(report), "exchange");
  };

  // Wine's WinHTTP gives no finer reason than a failed TLS connection.
  const auto refused = exchange();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(*refused == "error: tải cấu hình: chứng chỉ của máy chủ không được tin cậy" ||
              *refused == "error: tải cấu hình: kết nối TLS với máy chủ thất bại")
      << *refused;
  EXPECT_EQ(echo.accepted(), 0);

  const scratchFile pem(ca.leafKeyPEM + ca.caCertPEM);  // the certificate need not come first
  const runResult added = runTrustca({toWide(pem.linuxPath)});
  EXPECT_EQ(added.code, 0u) << added.err;
  EXPECT_EQ(added.err, "");
  EXPECT_TRUE(inRootStore(der));

  EXPECT_EQ(exchange(), "ok");
  // The count covers both exchanges, so 1 means that only the second got through.
  EXPECT_EQ(echo.accepted(), 1);

  // Adding again replaces the entry.
  EXPECT_EQ(runTrustca({pem.windows()}).code, 0u);

  // One deletion has to be enough: a duplicate left by the second run would still be found by the
  // next check.
  EXPECT_TRUE(inRootStore(der, true));
  EXPECT_FALSE(inRootStore(der));
  DeleteFileW(report.c_str());
}

}  // namespace
