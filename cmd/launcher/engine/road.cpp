#include "cmd/launcher/engine/road.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "lib/httpclient.hpp"
#include "lib/httpconn.hpp"
#include "lib/channellock.hpp"
#include "lib/scope.hpp"
#include "lib/url.hpp"

namespace launcher {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

}  // namespace

// --- road -----------------------------------------------------------------------------------

struct road::impl {
  kt::http::connection c;
  std::string pending;  // bytes that came with the handshake reply
  std::size_t pendingAt = 0;

  explicit impl(const asio::any_io_executor& ex) : c(ex) {}
  void close() noexcept { c.close(); }
};

road::road() = default;
road::road(tcp::socket sock, std::string pending) : p_(std::make_unique<impl>(sock.get_executor())) {
  p_->c.sock = std::move(sock);
  p_->pending = std::move(pending);
}
road::road(std::unique_ptr<impl> p) : p_(std::move(p)) {}
road::road(road&&) noexcept = default;
road& road::operator=(road&&) noexcept = default;
road::~road() = default;

awaitable<std::tuple<error_code, std::size_t>> road::readSome(asio::mutable_buffer buf) {
  if (!p_) co_return std::tuple{error_code(asio::error::bad_descriptor), std::size_t{0}};
  if (p_->pendingAt < p_->pending.size()) {
    const std::size_t n = std::min(buf.size(), p_->pending.size() - p_->pendingAt);
    std::memcpy(buf.data(), p_->pending.data() + p_->pendingAt, n);
    p_->pendingAt += n;
    if (p_->pendingAt == p_->pending.size()) {
      std::string().swap(p_->pending);
      p_->pendingAt = 0;
    }
    co_return std::tuple{error_code(), n};
  }
  co_return co_await kt::http::onStream(p_->c, [&](auto& s) { return s.async_read_some(buf, tok); });
}

awaitable<error_code> road::write(asio::const_buffer buf) {
  if (!p_) co_return error_code(asio::error::bad_descriptor);
  auto [ec, n] = co_await kt::http::onStream(p_->c, [&](auto& s) { return asio::async_write(s, buf, tok); });
  co_return ec;
}

void road::close() noexcept {
  if (p_) p_->close();
}

// --- dialRoad -------------------------------------------------------------------------------

namespace {

// What an abort of the handshake touches; only on the dialling coroutine's strand.
struct dialState {
  std::unique_ptr<road::impl> conn;  // handed to the road on success
  bool aborted = false;

  explicit dialState(const asio::any_io_executor& ex) : conn(std::make_unique<road::impl>(ex)) {}

  void abort() {
    aborted = true;
    if (conn) conn->close();
  }
};

using upgradeRequest = http::request<http::empty_body>;
using upgradeParser = http::response_parser<http::empty_body>;

template <class Stream>
awaitable<error_code> upgradeExchange(Stream& s, const upgradeRequest& req, beast::flat_buffer& buf,
                                      upgradeParser& parser) {
  auto [wec, wn] = co_await http::async_write(s, req, tok);
  if (wec) co_return wec;
  auto [rec, rn] = co_await http::async_read_header(s, buf, parser, tok);
  co_return rec;
}

// A switch of protocols that hands over the connection names the new protocol.
bool upgraded(const http::response_header<>& h) {
  return h.result_int() == 101 && !h[http::field::upgrade].empty() &&
         http::token_list(h[http::field::connection]).exists("upgrade");
}

awaitable<kt::result<>> handshake(const kt::context& life, dialState& st, const kt::parsedURL& u,
                                  const std::string& key, const roadSettings& settings) {
  road::impl& rd = *st.conn;
  kt::http::endpoint to = kt::http::endpointOf(u);  // named: GCC 12 mishandles a temporary here
  if (auto r = co_await kt::http::dial(life, std::move(to), settings.extraRootsPEM, settings.resolve, rd.c); !r)
    co_return r;
  if (st.aborted) co_return kt::fail(kt::errCanceled);

  upgradeRequest req{http::verb::get, u.requestURI(), 11};
  req.set(http::field::host, u.asciiHost);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, key);

  beast::flat_buffer buf;
  upgradeParser parser;
  parser.header_limit(static_cast<std::uint32_t>(roadHeadLimit));
  const error_code ec = rd.c.tls ? co_await upgradeExchange(*rd.c.tls, req, buf, parser)
                                 : co_await upgradeExchange(rd.c.sock, req, buf, parser);
  if (ec) co_return kt::fail(kt::http::transportError(ec));
  if (!upgraded(parser.get())) co_return kt::fail(errRoadRefused);
  // Frames the server sent right behind its reply belong to the road.
  rd.pending.assign(static_cast<const char*>(buf.data().data()), buf.size());
  co_return kt::result<>{};
}

}  // namespace

awaitable<kt::result<road>> dialRoad(kt::context ctx, std::string origin, roadSettings settings) {
  if (auto e = ctx.err()) co_return kt::fail(*e);
  // The road's life comes from the background: the caller's context and the time limit end it
  // only while dialling.
  auto [life, cancel] = kt::withCancel(kt::background());
  auto limit = kt::withTimeout(kt::background(), settings.timeout);
  // Withdrawn on every way out; none of this cancels the road's life.
  auto byCaller = kt::afterFunc(ctx, cancel), byTimer = kt::afterFunc(limit.ctx, cancel);
  const auto withdraw = kt::onScopeExit([&] {
    byCaller.stop();
    byTimer.stop();
    limit.cancel();
  });

  auto u = kt::parseURL(origin + "/ws/road");
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostname.empty() || u->hasUserinfo) {
    cancel();
    co_return kt::fail(kt::http::errBadURL);
  }
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    cancel();
    co_return kt::fail(errRandom);
  }
  char key[25];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(key), nonce, sizeof nonce);

  const auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<dialState>(ex);
  auto watch = kt::afterFunc(life, [st, ex] { asio::post(ex, [st] { st->abort(); }); });
  const auto unwatch = kt::onScopeExit([&] { watch.stop(); });

  auto r = co_await handshake(life, *st, *u, key, settings);
  if (r && !st->aborted) co_return road(std::move(st->conn));
  cancel();
  if (st->aborted || is(r.error(), kt::errCanceled)) {
    if (auto e = ctx.err(); e && !is(*e, kt::errDeadlineExceeded)) co_return kt::fail(*e);
    if (ctx.done() || limit.ctx.done()) co_return kt::fail(kt::http::errTimeout);
    co_return kt::fail(kt::errCanceled);
  }
  co_return kt::fail(r.error());
}

// --- frames ---------------------------------------------------------------------------------

namespace {

// Writes a client frame with the given masking key into f, replacing what it held.
void encodeFrame(std::vector<std::uint8_t>& f, std::uint8_t opcode, std::span<const std::uint8_t> payload,
                 const std::uint8_t (&key)[4]) {
  const std::uint64_t n = payload.size();
  f.clear();
  f.reserve(14 + payload.size());
  f.push_back(static_cast<std::uint8_t>(0x80 | (opcode & 0x0f)));
  if (n < 126) {
    f.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    f.push_back(0xfe);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
  } else {
    f.push_back(0xff);
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  f.insert(f.end(), key, key + 4);
  const std::size_t at = f.size();
  f.resize(at + payload.size());
  for (std::size_t i = 0; i < payload.size(); ++i) f[at + i] = payload[i] ^ key[i & 3];
}

}  // namespace

kt::result<std::vector<std::uint8_t>> maskedFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  std::uint8_t key[4];
  if (RAND_bytes(key, sizeof key) != 1) return kt::fail(errRandom);
  std::vector<std::uint8_t> f;
  encodeFrame(f, opcode, payload, key);
  return f;
}

roadReader::roadReader(road& r, std::size_t size) : r_(r), buf_(size) {}

awaitable<error_code> roadReader::readFull(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (begin_ < end_) {
      const std::size_t n = std::min(end_ - begin_, out.size() - done);
      std::memcpy(out.data() + done, buf_.data() + begin_, n);
      begin_ += n;
      done += n;
      continue;
    }
    const std::size_t want = out.size() - done;
    if (want >= buf_.size()) {
      // A large payload goes straight to its own buffer.
      auto [ec, n] = co_await r_.readSome(asio::buffer(out.data() + done, want));
      done += n;
      if (ec && done < out.size()) co_return ec;
      continue;
    }
    auto [ec, n] = co_await r_.readSome(asio::buffer(buf_));
    begin_ = 0;
    end_ = n;
    if (ec && n == 0) co_return ec;
  }
  co_return error_code();
}

awaitable<kt::result<roadFrame>> readFrame(roadReader& r) {
  std::uint8_t head[2];
  if (auto ec = co_await r.readFull(head)) co_return kt::fail(kt::http::transportError(ec));
  std::uint64_t n = head[1] & 0x7f;
  if (n == 126 || n == 127) {
    std::uint8_t ext[8];
    const std::size_t size = n == 126 ? 2 : 8;
    if (auto ec = co_await r.readFull({ext, size})) co_return kt::fail(kt::http::transportError(ec));
    n = 0;
    for (std::size_t i = 0; i < size; ++i) n = n << 8 | ext[i];
  }
  if ((head[1] & 0x80) != 0 || n > bridgeMaxFrame) co_return kt::fail(errBadFrame);
  roadFrame f{static_cast<std::uint8_t>(head[0] & 0x0f), std::vector<std::uint8_t>(static_cast<std::size_t>(n))};
  if (auto ec = co_await r.readFull(f.payload)) co_return kt::fail(kt::http::transportError(ec));
  co_return f;
}

// --- pipeRoad -------------------------------------------------------------------------------

namespace {

using namespace asio::experimental::awaitable_operators;

// Frames up to this size reuse the writer's buffer.
constexpr std::size_t keptFrameBytes = 4096;

// The writing side of one road: both directions send through it, one whole frame at a time.
// The lock is a channel of one slot, so a waiting sender holds no thread. Masking keys are drawn
// from the random source a batch at a time.
class roadWriter {
 public:
  roadWriter(road& r, const asio::any_io_executor& ex) : r_(r), lock_(ex, 1) {}

  // True when the frame was written.
  awaitable<bool> send(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    const auto held = co_await kt::takeLock(lock_);
    if (!held) co_return false;
    std::uint8_t key[4];
    if (!nextKey(key)) co_return false;
    encodeFrame(frame_, opcode, payload, key);
    const error_code ec = co_await r_.write(asio::buffer(frame_));
    // Only a small frame's buffer stays: an idle relay holds no large one.
    if (frame_.capacity() > keptFrameBytes) std::vector<std::uint8_t>().swap(frame_);
    co_return !ec;
  }

 private:
  bool nextKey(std::uint8_t (&key)[4]) {
    if (keyAt_ == sizeof keys_) {
      if (RAND_bytes(keys_, sizeof keys_) != 1) return false;
      keyAt_ = 0;
    }
    std::memcpy(key, keys_ + keyAt_, sizeof key);
    keyAt_ += sizeof key;
    return true;
  }

  using channel = asio::experimental::channel<void(error_code)>;
  road& r_;
  channel lock_;
  std::vector<std::uint8_t> frame_;
  std::uint8_t keys_[256];
  std::size_t keyAt_ = sizeof keys_;
};

void closeSocket(tcp::socket& s) noexcept {
  error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

// What the two directions of one relay share; both run on the relay's strand.
struct relayEnd {
  explicit relayEnd(const asio::any_io_executor& ex) : linger(ex) {}
  asio::steady_timer linger;  // the game's time to read the rest once the road has ended
  bool gameDone = false;      // the game's side has ended
};

// Game to server. Once the road has ended, what the game still sends is read and dropped until
// the game's connection goes: closing it with bytes unread would reset it, and the game could lose
// what the server sent before the end.
awaitable<void> upstream(tcp::socket& game, road& rd, roadWriter& w, relayEnd& end) {
  std::vector<std::uint8_t> buf(bridgeChunk);
  bool sent = true;
  for (;;) {
    auto [ec, n] = co_await game.async_read_some(asio::buffer(buf), tok);
    if (n > 0 && sent) {
      sent = co_await w.send(frameBinary, std::span(buf.data(), n));
      if (!sent) rd.close();
    }
    if (ec) break;
  }
  end.gameDone = true;
  end.linger.cancel();
  if (sent) (void)co_await w.send(frameClose, {});
  closeSocket(game);
  rd.close();
}

// Server to game. When the road ends, the game sees the end of its data after everything before
// it, and has gameLinger to read it and go.
awaitable<void> downstream(tcp::socket& game, road& rd, roadWriter& w, relayEnd& end) {
  roadReader reader(rd);
  for (;;) {
    auto f = co_await readFrame(reader);
    if (!f) break;
    if (f->opcode == frameContinuation || f->opcode == frameText || f->opcode == frameBinary) {
      auto [ec, n] = co_await asio::async_write(game, asio::buffer(f->payload), tok);
      if (ec) break;
    } else if (f->opcode == frameClose) {
      break;
    } else if (f->opcode == framePing) {
      // A control frame is at most 125 bytes; a longer ping would need an illegal pong.
      if (f->payload.size() > 125) break;
      if (!co_await w.send(framePong, f->payload)) break;
    }
  }
  rd.close();
  if (!end.gameDone) {
    error_code ec;
    game.shutdown(tcp::socket::shutdown_send, ec);
    end.linger.expires_after(gameLinger);
    (void)co_await end.linger.async_wait(tok);  // cut short when the game's side ends
  }
  closeSocket(game);
}

}  // namespace

awaitable<void> pipeRoad(tcp::socket connection, std::string origin, roadSettings settings) {
  const auto closeGame = kt::onScopeExit([&connection] { closeSocket(connection); });
  error_code ignored;
  // Game messages are small and answered one by one: each goes out at once.
  connection.set_option(tcp::no_delay(true), ignored);
  const auto ex = co_await asio::this_coro::executor;
  auto r = co_await dialRoad(kt::background(), origin, settings);
  if (!r) {
    asio::steady_timer pause(ex, roadRetryPause);
    (void)co_await pause.async_wait(tok);
    r = co_await dialRoad(kt::background(), origin, settings);
    if (!r) co_return;
  }
  road& rd = *r;  // destroyed, so closed, before the game's connection
  roadWriter w(rd, ex);
  relayEnd end(ex);
  co_await (upstream(connection, rd, w, end) && downstream(connection, rd, w, end));
  rd.close();
}

}  // namespace launcher
