/*
 * Makes throwaway X.509 certificates in memory with OpenSSL and hands them back as PEM text. Each
 * certificate takes the same path: a new P-256 key, an unsigned certificate around its public
 * half, extensions, then the signature, which must come last because it covers all the rest. A
 * root signs itself, and a leaf is signed by a root or by its own key. A root passes between calls
 * only as PEM, so issuing a further leaf parses it again. OpenSSL failures caught by check become
 * exceptions, and the owning pointers free what was built so far.
 */
#include "testsupport/testca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace kt::testing {
namespace {

// The free function is part of the type, so a deleter holds no state and each alias below needs
// only a raw pointer to construct.
template <auto F>
struct freeWith {
  template <class T>
  void operator()(T* p) const noexcept {
    F(p);
  }
};
using keyPtr = std::unique_ptr<EVP_PKEY, freeWith<EVP_PKEY_free>>;
using certPtr = std::unique_ptr<X509, freeWith<X509_free>>;
using bioPtr = std::unique_ptr<BIO, freeWith<BIO_free>>;
using bnPtr = std::unique_ptr<BIGNUM, freeWith<BN_free>>;
using extPtr = std::unique_ptr<X509_EXTENSION, freeWith<X509_EXTENSION_free>>;
using namesPtr = std::unique_ptr<GENERAL_NAMES, freeWith<GENERAL_NAMES_free>>;
using namePtr = std::unique_ptr<GENERAL_NAME, freeWith<GENERAL_NAME_free>>;
using octetPtr = std::unique_ptr<ASN1_OCTET_STRING, freeWith<ASN1_OCTET_STRING_free>>;
using ia5Ptr = std::unique_ptr<ASN1_IA5STRING, freeWith<ASN1_IA5STRING_free>>;

// Reports the oldest queued error, the one nearest the cause, and then empties the queue so that a
// later failure cannot pick up a stale entry.
[[noreturn]] void opensslFailed(const char* what) {
  std::string text = std::string("test CA: ") + what;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  throw std::runtime_error(text);
}

// OpenSSL signals success variously as 1, a positive size or a non-null pointer, so callers make
// the comparison themselves and pass the outcome.
void check(bool ok, const char* what) {
  if (!ok) opensslFailed(what);
}

keyPtr newKey() {
  keyPtr k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EC key generation");
  return k;
}

std::string pem(const auto& write) {
  bioPtr bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr, "BIO_new");
  check(write(bio.get()) == 1, "PEM write");
  char* data = nullptr;
  // The bytes still belong to the BIO, so they are copied into the string before it is freed on
  // return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string certPEM(X509* c) {
  return pem([&](BIO* b) { return PEM_write_bio_X509(b, c); });
}

std::string keyPEM(EVP_PKEY* k) {
  // No cipher is given, so the key is written unencrypted and readKey needs no passphrase.
  return pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}

keyPtr readKey(const std::string& text) {
  // The BIO reads text in place without copying it, so text must outlive it.
  bioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  check(bio != nullptr, "BIO_new_mem_buf");
  keyPtr k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(k != nullptr, "reading the CA key");
  return k;
}

certPtr readCert(const std::string& text) {
  bioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  check(bio != nullptr, "BIO_new_mem_buf");
  certPtr c(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(c != nullptr, "reading the CA certificate");
  return c;
}

// value uses OpenSSL's configuration syntax. "hash" is computed from cert's public key and "keyid"
// is taken from issuer's subject key identifier, so both must be set before the call.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  extPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr, "making an extension");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "adding an extension");
}

void addNames(X509* cert, const std::vector<std::string>& names) {
  namesPtr all(GENERAL_NAMES_new());
  check(all != nullptr, "GENERAL_NAMES_new");
  for (const auto& n : names) {
    namePtr gn(GENERAL_NAME_new());
    check(gn != nullptr, "GENERAL_NAME_new");
    if (octetPtr ip(a2i_IPADDRESS(n.c_str())); ip) {
      GENERAL_NAME_set0_value(gn.get(), GEN_IPADD, ip.release());
    } else {
      ia5Ptr dns(ASN1_IA5STRING_new());
      check(dns != nullptr && ASN1_STRING_set(dns.get(), n.data(), static_cast<int>(n.size())) == 1, "DNS name");
      GENERAL_NAME_set0_value(gn.get(), GEN_DNS, dns.release());
    }
    check(sk_GENERAL_NAME_push(all.get(), gn.get()) > 0, "adding a name");
    // The list owns the entry only once the push has succeeded; releasing earlier would leak it on
    // failure, and not releasing would free it twice.
    gn.release();
  }
  check(X509_add1_ext_i2d(cert, NID_subject_alt_name, all.get(), 0, X509V3_ADD_DEFAULT) == 1, "subjectAltName");
}

// A certificate with a random serial, the given subject and validity, and key's public half.
certPtr newCert(EVP_PKEY* key, const std::string& commonName, std::chrono::seconds notBefore,
                std::chrono::seconds notAfter) {
  certPtr c(X509_new());
  check(c != nullptr, "X509_new");
  check(X509_set_version(c.get(), X509_VERSION_3) == 1, "version");

  bnPtr serial(BN_new());
  // Adding 1 to 127 random bits keeps the serial positive: it lies between 1 and 2^127.
  check(serial != nullptr && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_add_word(serial.get(), 1) == 1,
        "serial");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c.get())) != nullptr, "serial");

  // Both times are offsets from now, so -3600 seconds means an hour ago.
  check(X509_gmtime_adj(X509_getm_notBefore(c.get()), static_cast<long>(notBefore.count())) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(c.get()), static_cast<long>(notAfter.count())) != nullptr,
        "validity");

  // This name belongs to the certificate and is edited in place, so it is not freed here. OpenSSL
  // limits a common name to 64 characters; a longer one throws.
  X509_NAME* name = X509_get_subject_name(c.get());
  const auto* org = reinterpret_cast<const unsigned char*>("Korvi-Tal test");
  const auto* cn = reinterpret_cast<const unsigned char*>(commonName.c_str());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, org, -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, -1, -1, 0) == 1,
        "subject");
  check(X509_set_pubkey(c.get(), key) == 1, "public key");
  return c;
}

void sign(X509* cert, X509* issuer, EVP_PKEY* issuerKey) {
  check(X509_set_issuer_name(cert, X509_get_subject_name(issuer)) == 1, "issuer");
  // X509_sign returns the signature's size, not 1.
  check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "signing");
}

std::string leafName(const std::vector<std::string>& names) { return names.empty() ? "test server" : names.front(); }

// A leaf for names, issued by issuer (or by itself when issuer is null).
testLeaf issueLeaf(X509* issuer, EVP_PKEY* issuerKey, const std::vector<std::string>& names,
                   std::chrono::seconds notBefore, std::chrono::seconds notAfter) {
  keyPtr key = newKey();
  certPtr c = newCert(key.get(), leafName(names), notBefore, notAfter);
  // Without an issuer the certificate stands in as its own, for the extensions and the signature
  // alike.
  X509* by = issuer ? issuer : c.get();
  addExt(c.get(), by, NID_basic_constraints, "critical,CA:FALSE");
  addExt(c.get(), by, NID_key_usage, "critical,digitalSignature");
  addExt(c.get(), by, NID_ext_key_usage, "serverAuth");
  addExt(c.get(), by, NID_subject_key_identifier, "hash");
  if (issuer) addExt(c.get(), by, NID_authority_key_identifier, "keyid:always");
  // With no names the subjectAltName is left out altogether, since an empty list would be no valid
  // extension.
  if (!names.empty()) addNames(c.get(), names);
  sign(c.get(), by, issuer ? issuerKey : key.get());
  return {certPEM(c.get()), keyPEM(key.get())};
}

}  // namespace

testCA makeTestCA(const std::vector<std::string>& names) {
  keyPtr caKey = newKey();
  // The root lasts a day longer than the leaf below, and both start an hour back so that a
  // slightly slow clock still accepts them.
  certPtr ca = newCert(caKey.get(), "Korvi-Tal test root", -std::chrono::hours(1), std::chrono::hours(24 * 31));
  addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  sign(ca.get(), ca.get(), caKey.get());

  testLeaf leaf = issueLeaf(ca.get(), caKey.get(), names, -std::chrono::hours(1), std::chrono::hours(24 * 30));
  return {certPEM(ca.get()), std::move(leaf.certPEM), std::move(leaf.keyPEM), keyPEM(caKey.get())};
}

// The offsets count from now, so -48h and -24h give a leaf that expired yesterday but still chains
// to ca.
testLeaf makeLeaf(const testCA& ca, const std::vector<std::string>& names, std::chrono::seconds notBefore,
                  std::chrono::seconds notAfter) {
  certPtr caCert = readCert(ca.caCertPEM);
  keyPtr caKey = readKey(ca.caKeyPEM);
  return issueLeaf(caCert.get(), caKey.get(), names, notBefore, notAfter);
}

testLeaf makeSelfSignedLeaf(const std::vector<std::string>& names) {
  return issueLeaf(nullptr, nullptr, names, -std::chrono::hours(1), std::chrono::hours(24 * 30));
}

}  // namespace kt::testing
