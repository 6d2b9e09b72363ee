// Listening sockets on the loopback interface, for the launcher's own servers (the game's bridge,
// the page proxy).
#pragma once

#include <expected>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace kt {

// A listener on 127.0.0.1, on a port of the system's choice, with the system's longest queue. No
// other program may bind the same port beside it (on Windows through SO_EXCLUSIVEADDRUSE).
[[nodiscard]] std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> loopbackListener(
    const boost::asio::any_io_executor& ex);

namespace detail {
// The platform part: keeps other sockets off the acceptor's address (before it is bound).
void claimAddress(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec);
}  // namespace detail

}  // namespace kt
