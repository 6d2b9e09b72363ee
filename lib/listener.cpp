#include "lib/listener.hpp"

#include <boost/asio/ip/address_v4.hpp>

namespace kt {

std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> loopbackListener(
    const boost::asio::any_io_executor& ex) {
  using tcp = boost::asio::ip::tcp;
  boost::system::error_code ec;
  tcp::acceptor a(ex);
  a.open(tcp::v4(), ec);
  if (!ec) detail::claimAddress(a, ec);
  if (!ec) a.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) a.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return a;
}

}  // namespace kt
