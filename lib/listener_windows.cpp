// Without SO_EXCLUSIVEADDRUSE another program could bind the same loopback port beside ours and
// take connections meant for the launcher.
#include <winsock2.h>

#include "lib/listener.hpp"

namespace kt::detail {

void claimAddress(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec) {
  BOOL on = TRUE;
  if (::setsockopt(a.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
    ec.assign(::WSAGetLastError(), boost::asio::error::get_system_category());
}

}  // namespace kt::detail
