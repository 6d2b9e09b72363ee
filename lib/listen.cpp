#include "lib/listen.hpp"

#include <boost/asio/strand.hpp>

#include "lib/runtime.hpp"

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace kt {

result<std::shared_ptr<boost::asio::ip::tcp::acceptor>> listenLoopback() {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  auto l = std::make_shared<tcp::acceptor>(asio::make_strand(runtime::io()));
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  boost::system::error_code ec;
  l->open(ep.protocol(), ec);
#ifdef _WIN32
  if (!ec) {
    BOOL on = TRUE;
    ::setsockopt(l->native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  }
#endif
  if (!ec) l->bind(ep, ec);
  if (!ec) l->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("không mở được cổng nghe trên 127.0.0.1");
  return l;
}

}  // namespace kt
