// Listening sockets on the loopback interface, for the launcher's own servers (the game's bridge,
// the page proxy, the page server), and what those servers share: the accept loop and the set of
// open connections.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace kt {

// A listener on 127.0.0.1, on a port of the system's choice, with the system's longest queue. No
// other program may bind the same port beside it (on Windows through SO_EXCLUSIVEADDRUSE).
[[nodiscard]] std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> loopbackListener(
    const boost::asio::any_io_executor& ex);

// Accepts connections on l, each on a strand of its own, and hands them to start, until l is
// closed or closed() is true. A failed accept (out of descriptors and the like) waits a little
// rather than spin. Run it on l's strand.
boost::asio::awaitable<void> acceptEach(std::shared_ptr<boost::asio::ip::tcp::acceptor> l,
                                        std::function<bool()> closed,
                                        std::function<void(boost::asio::ip::tcp::socket)> start);

// The open connections of a local server and its serving coroutines (the accept loop counted as
// one), so that closing it can end them all at once and wait until every one has returned.
template <class Conn>
struct connectionSet {
  std::mutex mu;
  std::condition_variable quiet;
  bool closed = false;
  std::size_t running = 0;  // serving coroutines not yet ended
  std::vector<std::shared_ptr<Conn>> conns;

  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }
  // Counts a new connection's coroutine; false (and nothing counted) once closed.
  bool add(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    if (closed) return false;
    ++running;
    conns.push_back(c);
    return true;
  }
  // A serving coroutine has returned (c: its connection; null for the accept loop).
  void ended(const Conn* c) {
    std::lock_guard lock(mu);
    if (c) std::erase_if(conns, [c](const std::shared_ptr<Conn>& x) { return x.get() == c; });
    --running;
    quiet.notify_all();
  }
  // Marks the set closed: the connections open now, or nothing when it was closed before.
  std::optional<std::vector<std::shared_ptr<Conn>>> close() {
    std::lock_guard lock(mu);
    if (closed) return std::nullopt;
    closed = true;
    return conns;
  }
  // Waits until every serving coroutine has returned. Not on a pool thread.
  void waitQuiet() {
    std::unique_lock lock(mu);
    quiet.wait(lock, [&] { return running == 0; });
  }
};

namespace detail {
// The platform part: keeps other sockets off the acceptor's address (before it is bound).
void claimAddress(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec);
}  // namespace detail

}  // namespace kt
