// The platform parts of the HTTP client: its certificate checks and a look at a socket
// (httpclient_posix.cpp natively, httpclient_windows.cpp on Windows).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include <openssl/ssl.h>

#include "lib/error.hpp"

namespace kt::http::detail {

// The extra trusted certificates of a client's options could not be read.
inline const error errBadRoots{"chứng chỉ gốc bổ sung không hợp lệ"};

// Makes ctx verify every server's chain: natively against OpenSSL's default paths, on Windows
// through the system's verifier; in both cases the CA certificates of extraRootsPEM (may be
// empty) are trusted as well. The host name or address the certificate must be for is set on
// each connection's verify parameters; a failure leaves its reason in SSL_get_verify_result
// (X509_V_ERR_HOSTNAME_MISMATCH or X509_V_ERR_IP_ADDRESS_MISMATCH for a certificate of another
// host).
[[nodiscard]] result<> setupTrust(SSL_CTX* ctx, std::string_view extraRootsPEM);

// Whether the socket has something to read (data, or the peer's close) right now: one look
// without waiting and without touching its blocking mode.
[[nodiscard]] bool readableNow(boost::asio::ip::tcp::socket::native_handle_type s);

// Adds the certificates of pem to the store of ctx; an error when pem holds none or is malformed.
[[nodiscard]] result<> addRoots(SSL_CTX* ctx, std::string_view pem);

}  // namespace kt::http::detail
