// Loopback listeners for the launcher's own local servers.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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

}  // namespace kt
