#include "lib/listener.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <optional>

namespace kt {

std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> loopbackListener(
    const boost::asio::any_io_executor& ex) {
  using tcp = boost::asio::ip::tcp;
  boost::system::error_code ec;
  std::optional<tcp::acceptor> made;
  try {
    // The first socket of a runtime makes its reactor, which throws when the system refuses.
    made.emplace(ex);
  } catch (const boost::system::system_error& e) {
    return std::unexpected(e.code());
  }
  tcp::acceptor& a = *made;
  a.open(tcp::v4(), ec);
  if (!ec) detail::claimAddress(a, ec);
  if (!ec) a.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) a.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return std::move(a);
}

}  // namespace kt
