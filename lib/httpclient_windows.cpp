// The Windows side of the HTTP client's platform parts. Certificate checks: the chain the server
// sent is verified by the system's own verifier, so that the roots Windows trusts, including those
// it fetches on demand, count.
//
// wincrypt.h comes before the OpenSSL headers, which undefine the names it clashes with.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/httpclient_tls.hpp"
#include "lib/wide_windows.hpp"

namespace kt::http::detail {
namespace {

constexpr DWORD certEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

struct certFree {
  void operator()(PCCERT_CONTEXT c) const noexcept { CertFreeCertificateContext(c); }
};
struct storeClose {
  void operator()(HCERTSTORE s) const noexcept { CertCloseStore(s, 0); }
};
struct chainFree {
  void operator()(PCCERT_CHAIN_CONTEXT c) const noexcept { CertFreeCertificateChain(c); }
};
struct opensslFree {
  void operator()(char* p) const noexcept { OPENSSL_free(p); }
};
using certPtr = std::unique_ptr<const CERT_CONTEXT, certFree>;
using storePtr = std::unique_ptr<void, storeClose>;
using chainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, chainFree>;

std::vector<unsigned char> der(X509* x) {
  const int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::vector<unsigned char> out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  if (i2d_X509(x, &p) != n) return {};
  return out;
}

// The system's verdict on leaf with the certificates the server sent beside it, as an X509_V_*
// code. dnsName, when given, is the host name the certificate must be for.
int systemVerdict(X509* leaf, STACK_OF(X509) * sent, const char* dnsName) {
  const auto leafDer = der(leaf);
  if (leafDer.empty()) return X509_V_ERR_UNSPECIFIED;
  certPtr leafCtx(CertCreateCertificateContext(certEncoding, leafDer.data(), static_cast<DWORD>(leafDer.size())));
  if (!leafCtx) return X509_V_ERR_UNSPECIFIED;
  storePtr extra(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!extra) return X509_V_ERR_UNSPECIFIED;
  for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
    const auto d = der(sk_X509_value(sent, i));
    if (!d.empty())
      CertAddEncodedCertificateToStore(extra.get(), certEncoding, d.data(), static_cast<DWORD>(d.size()),
                                       CERT_STORE_ADD_ALWAYS, nullptr);
  }

  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH), const_cast<LPSTR>(szOID_SERVER_GATED_CRYPTO),
                    const_cast<LPSTR>(szOID_SGC_NETSCAPE)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = static_cast<DWORD>(std::size(usages));
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT rawChain = nullptr;
  if (!CertGetCertificateChain(nullptr, leafCtx.get(), nullptr, extra.get(), &para, 0, nullptr, &rawChain))
    return X509_V_ERR_UNSPECIFIED;
  chainPtr chain(rawChain);
  // The chain's own status first: the SSL policy alone lets some faults through (a chain that
  // ends short of any root, under Wine).
  if (const DWORD trust = chain->TrustStatus.dwErrorStatus; trust != CERT_TRUST_NO_ERROR)
    return trust == CERT_TRUST_IS_NOT_TIME_VALID ? X509_V_ERR_CERT_HAS_EXPIRED : X509_V_ERR_CERT_UNTRUSTED;

  std::wstring name = dnsName ? wide(dnsName) : std::wstring();
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = dnsName ? name.data() : nullptr;
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status))
    return X509_V_ERR_UNSPECIFIED;
  switch (static_cast<HRESULT>(status.dwError)) {
    case S_OK: return X509_V_OK;
    case CERT_E_CN_NO_MATCH: return X509_V_ERR_HOSTNAME_MISMATCH;
    case CERT_E_EXPIRED: return X509_V_ERR_CERT_HAS_EXPIRED;
    default: return X509_V_ERR_CERT_UNTRUSTED;
  }
}

// Replaces OpenSSL's chain verification. arg is non-null when extra roots were given: a chain
// they vouch for is accepted by OpenSSL's own check first.
int verifyWithSystem(X509_STORE_CTX* sctx, void* arg) {
  if (arg) {
    if (X509_verify_cert(sctx) == 1) return 1;
    const int e = X509_STORE_CTX_get_error(sctx);
    if (e == X509_V_ERR_HOSTNAME_MISMATCH || e == X509_V_ERR_IP_ADDRESS_MISMATCH) return 0;
  }
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  if (!leaf) {
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  // The connection named its host on the verify parameters: a name, or an address. The system's
  // policy matches names; addresses are matched here.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx);
  std::unique_ptr<char, opensslFree> ip(X509_VERIFY_PARAM_get1_ip_asc(param));
  const char* dns = ip ? nullptr : X509_VERIFY_PARAM_get0_host(param, 0);
  int verdict = systemVerdict(leaf, X509_STORE_CTX_get0_untrusted(sctx), dns);
  if (verdict == X509_V_OK && ip && X509_check_ip_asc(leaf, ip.get(), 0) != 1) verdict = X509_V_ERR_IP_ADDRESS_MISMATCH;
  X509_STORE_CTX_set_error(sctx, verdict);
  return verdict == X509_V_OK ? 1 : 0;
}

}  // namespace

bool readableNow(boost::asio::ip::tcp::socket::native_handle_type s) {
  WSAPOLLFD fd{s, POLLRDNORM, 0};
  return ::WSAPoll(&fd, 1, 0) != 0;
}

result<> setupTrust(SSL_CTX* ctx, std::string_view extraRootsPEM) {
  if (!extraRootsPEM.empty())
    if (auto r = addRoots(ctx, extraRootsPEM); !r) return r;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &verifyWithSystem, extraRootsPEM.empty() ? nullptr : ctx);
  return {};
}

}  // namespace kt::http::detail
