// A certificate authority made at test time, and server certificates for loopback TLS tests.
// Keys are EC P-256; every certificate gets a random serial. The functions throw
// std::runtime_error only when OpenSSL itself fails.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kt::testing {

inline const std::vector<std::string> loopbackNames = {"127.0.0.1", "localhost", "::1"};

struct testCA {
  std::string caCertPEM;   // the root to trust
  std::string leafCertPEM; // server certificate for the names given to makeTestCA
  std::string leafKeyPEM;  // its private key (PKCS#8, unencrypted)
  std::string caKeyPEM;    // the root's key, for issuing further leaves with makeLeaf
};

struct testLeaf {
  std::string certPEM;
  std::string keyPEM;
};

// A new root (CA:TRUE, keyCertSign) and a leaf issued by it for `names`: each name that parses
// as an IPv4 or IPv6 address becomes an IP entry of subjectAltName, any other a DNS entry.
// The leaf is valid from an hour ago for 30 days and is for serverAuth.
[[nodiscard]] testCA makeTestCA(const std::vector<std::string>& names = loopbackNames);

// Another leaf issued by ca's root, for other names (a "certificate for another host") or with
// another validity window, given as offsets from now (negative both: an expired certificate).
[[nodiscard]] testLeaf makeLeaf(const testCA& ca, const std::vector<std::string>& names,
                                std::chrono::seconds notBefore = -std::chrono::hours(1),
                                std::chrono::seconds notAfter = std::chrono::hours(24 * 30));

// A leaf that signs itself: well-formed for `names`, but chained to no trusted root.
[[nodiscard]] testLeaf makeSelfSignedLeaf(const std::vector<std::string>& names = loopbackNames);

}  // namespace kt::testing
