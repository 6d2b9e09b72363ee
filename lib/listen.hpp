// Loopback listeners for the launcher's own local servers.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "lib/error.hpp"

namespace kt {

// A listener on 127.0.0.1 at a port of the system's choice, on a strand of the network pool. On
// Windows no other program may bind the same port beside it.
[[nodiscard]] result<std::shared_ptr<boost::asio::ip::tcp::acceptor>> listenLoopback();

}  // namespace kt
