// Natively a port that is in use cannot be bound again without SO_REUSEPORT, which the launcher
// never sets: nothing to claim.
#include "lib/listener.hpp"

namespace kt::detail {

void claimAddress(boost::asio::ip::tcp::acceptor&, boost::system::error_code&) {}

}  // namespace kt::detail
