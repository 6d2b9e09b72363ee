// Loopback listeners for the launcher's own local servers.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lib/error.hpp"

namespace kt {

// A listener on 127.0.0.1 at a port of the system's choice, on a strand of the network pool. On
// Windows no other program may bind the same port beside it.
[[nodiscard]] result<std::shared_ptr<boost::asio::ip::tcp::acceptor>> listenLoopback();

// Accepts connections on l, each on a strand of its own, and hands them to start, until l is
// closed or closed() is true. A failed accept (out of descriptors and the like) waits a little
// rather than spin. Run it on l's strand.
boost::asio::awaitable<void> acceptEach(std::shared_ptr<boost::asio::ip::tcp::acceptor> l,
                                        std::function<bool()> closed,
                                        std::function<void(boost::asio::ip::tcp::socket)> start);

}  // namespace kt
