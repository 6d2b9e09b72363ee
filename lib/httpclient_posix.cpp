// The native side of the HTTP client's platform parts: OpenSSL's default roots, poll(2).
#include <poll.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "lib/httpclient_tls.hpp"

namespace kt::http::detail {

result<> setupTrust(SSL_CTX* ctx, std::string_view extraRootsPEM) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();  // then only the extra roots count
  if (!extraRootsPEM.empty())
    if (auto r = addRoots(ctx, extraRootsPEM); !r) return r;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

bool readableNow(boost::asio::ip::tcp::socket::native_handle_type s) {
  pollfd fd{s, POLLIN, 0};
  return ::poll(&fd, 1, 0) != 0;
}

}  // namespace kt::http::detail
