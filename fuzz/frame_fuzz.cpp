// The road's frame reader over a stream that delivers the input in pieces of sizes drawn from
// the input's first bytes, through a real loopback connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "cmd/launcher/engine/road.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Sends the input over a loopback socket in uneven pieces while a second coroutine reads frames
// from the other end. Both run on one io_context that is kept between inputs; the sockets are new
// each time. The first byte seeds the piece sizes and the second sets the reader's buffer.
asio::awaitable<void> deliver(tcp::socket& s, std::span<const std::uint8_t> data, std::uint32_t seed) {
  std::size_t at = 0;
  while (at < data.size()) {
    seed = seed * 1103515245u + 12345u;
    // Pieces are 1 to 97 bytes, cut to what is left: seed 1 becomes 1103527590, whose upper half
    // 16838 leaves 57, so 58 bytes go first.
    const std::size_t n = std::min<std::size_t>(data.size() - at, 1 + (seed >> 16) % 97);
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(data.data() + at, n), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    at += n;
  }
  boost::system::error_code ignored;
  // Ends the stream, so a reader inside a cut-off frame gets an error instead of waiting for more.
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> readAll(launcher::road& r, std::size_t bufferSize) {
  launcher::roadReader reader(r, bufferSize);
  for (int i = 0; i < 64; ++i) {
    auto f = co_await launcher::readFrame(reader);
    if (!f) break;
    if (f->opcode > 15 || f->payload.size() > launcher::bridgeMaxFrame) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (size < 2) return 0;
  const std::uint32_t seed = data[0];
  const std::size_t bufferSize = 1 + data[1] % 64;
  // A signal of the fuzzer's own (its timers) may interrupt the set-up: try again.
  tcp::socket writer(io), readerSock(io);
  for (int attempt = 0;; ++attempt) {
    boost::system::error_code ec;
    writer = tcp::socket(io);
    readerSock = tcp::socket(io);
    // One thread can connect before it accepts, because the listening socket's backlog completes
    // the connection.
    writer.connect(acceptor.local_endpoint(), ec);
    if (!ec) acceptor.accept(readerSock, ec);
    if (!ec) break;
    if (attempt == 100) std::abort();
  }
  launcher::road r(std::move(readerSock));
  asio::co_spawn(io, deliver(writer, std::span(data + 2, size - 2), seed), asio::detached);
  asio::co_spawn(io, readAll(r, bufferSize), asio::detached);
  // Returns when no work is left, so writer and r outlive the coroutines holding references to
  // them.
  io.run();
  // Without this the context stays stopped and the next input's run would return at once.
  io.restart();
  return 0;
}
