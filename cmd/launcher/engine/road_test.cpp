#include "cmd/launcher/engine/road.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "lib/httpclient.hpp"
#include "lib/runtime.hpp"
#include "testsupport/bytes.hpp"
#include "testsupport/lookup.hpp"
#include "testsupport/sockets.hpp"
#include "testsupport/wsserver.hpp"
#include "testsupport/testca.hpp"

namespace launcher {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using kt::testing::bytesOf;
using kt::testing::clientFrame;
using kt::testing::closeSocket;
using kt::testing::endOfStream;
using kt::testing::lengthBytes;
using kt::testing::maskedServerFrame;
using kt::testing::parseClientFrames;
using kt::testing::pattern;
using kt::testing::plainServer;
using kt::testing::readFrom;
using kt::testing::serverFrame;
using kt::testing::serverTLS;
using kt::testing::socketPair;
using kt::testing::textOf;
using kt::testing::tlsServer;
using kt::testing::wsConn;
using kt::testing::received;

constexpr auto tok = asio::as_tuple(asio::use_awaitable);
// Guards every wait of the tests, so that a fault fails a test instead of hanging it.
constexpr auto guard = kt::testing::waitLimit;


template <class T>
std::optional<T> await(std::future<T>& f) {
  if (f.wait_for(guard) != std::future_status::ready) return std::nullopt;
  return f.get();
}
bool await(std::future<void>& f) { return f.wait_for(guard) == std::future_status::ready; }

// Sends back every message as binary until the launcher goes.
auto echo = [](auto& c) -> awaitable<void> {
  if (!co_await c.accept()) co_return;
  for (;;) {
    beast::flat_buffer b;
    auto [ec, n] = co_await c.ws.async_read(b, tok);
    if (ec) co_return;
    c.ws.binary(true);
    auto [wec, wn] = co_await c.ws.async_write(b.data(), tok);
    if (wec) co_return;
  }
};

// Holds the connection without answering; tells when the launcher closes it.
plainServer::behaviour stall(std::shared_ptr<std::promise<void>> closed, std::function<void()> onRequest = {}) {
  return [closed, onRequest](plainServer::conn& c) -> awaitable<void> {
    if (onRequest) onRequest();
    (void)co_await c.readToEnd();
    closed->set_value();
  };
}

// A relay of one game connection: the test holds the game's end.
struct relay {
  tcp::socket game;
  std::future<void> done;
  bool finished() { return done.wait_for(guard) == std::future_status::ready; }
};

relay startRelay(const std::string& origin, roadSettings settings = {}) {
  auto [game, bridgeEnd] = socketPair();
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  kt::runtime::spawn([](tcp::socket s, std::string o, roadSettings rs,
                        std::shared_ptr<std::promise<void>> p) -> awaitable<void> {
    co_await pipeRoad(std::move(s), std::move(o), std::move(rs));
    p->set_value();
  }(std::move(bridgeEnd), origin, std::move(settings), p));
  return {std::move(game), std::move(f)};
}

kt::result<road> dial(const kt::context& ctx, const std::string& origin, const roadSettings& settings = {}) {
  return kt::runtime::run(kt::background(), [&] { return dialRoad(ctx, origin, settings); });
}

// --- frames ----------------------------------------------------------------------------------

TEST(MaskedFrame, LengthFormsAndMasking) {
  struct row {
    std::size_t n;
    std::uint8_t opcode;
    std::size_t header;  // mask key included
    std::uint8_t code;
  } rows[] = {
      {0, frameClose, 6, 0},        {125, frameBinary, 6, 125},   {126, frameBinary, 8, 126},
      {65535, framePong, 8, 126},   {65536, frameBinary, 14, 127}, {bridgeChunk, frameBinary, 8, 126},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.n);
    const auto payload = bytesOf(pattern(r.n));
    auto f = maskedFrame(r.opcode, payload);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->size(), r.header + r.n);
    EXPECT_EQ((*f)[0], 0x80 | r.opcode);
    EXPECT_EQ((*f)[1], 0x80 | r.code);
    std::uint64_t ext = 0;
    for (std::size_t i = 2; i < r.header - 4; ++i) ext = ext << 8 | (*f)[i];
    if (r.code >= 126) {
      EXPECT_EQ(ext, r.n);
    }
    const std::uint8_t* key = f->data() + r.header - 4;
    std::vector<std::uint8_t> unmasked(r.n);
    for (std::size_t i = 0; i < r.n; ++i) unmasked[i] = (*f)[r.header + i] ^ key[i % 4];
    EXPECT_EQ(unmasked, payload);
  }
}

TEST(MaskedFrame, NewKeyPerFrame) {
  const auto payload = bytesOf("same");
  std::set<std::vector<std::uint8_t>> keys;
  for (int i = 0; i < 16; ++i) {
    auto f = maskedFrame(frameBinary, payload);
    ASSERT_TRUE(f);
    keys.insert(std::vector<std::uint8_t>(f->begin() + 2, f->begin() + 6));
  }
  EXPECT_EQ(keys.size(), 16u);
}

// Reads count frames from input: the first pendingBytes as if they came with the handshake
// reply, the rest through a socket, in small pieces at first.
kt::result<std::vector<roadFrame>> readFrames(const std::string& input, std::size_t count, std::size_t pendingBytes) {
  pendingBytes = std::min(pendingBytes, input.size());
  auto [ours, theirs] = socketPair();
  road r(std::move(ours), input.substr(0, pendingBytes));
  kt::runtime::spawn([](tcp::socket s, std::string rest) -> awaitable<void> {
    for (std::size_t i = 0; i < rest.size();) {
      const std::size_t n = i < 64 ? std::min<std::size_t>(5, rest.size() - i) : rest.size() - i;
      auto [ec, k] = co_await asio::async_write(s, asio::buffer(rest.data() + i, n), tok);
      if (ec) break;
      i += n;
    }
    closeSocket(s);
  }(std::move(theirs), input.substr(pendingBytes)));
  auto limit = kt::withTimeout(kt::background(), guard);
  return kt::runtime::run(limit.ctx, [&]() -> awaitable<kt::result<std::vector<roadFrame>>> {
    roadReader reader(r);
    std::vector<roadFrame> out;
    for (std::size_t i = 0; i < count; ++i) {
      auto f = co_await readFrame(reader);
      if (!f) co_return kt::fail(f.error());
      out.push_back(std::move(*f));
    }
    co_return out;
  });
}

TEST(ReadFrame, Table) {
  const std::string mib = pattern(bridgeMaxFrame);
  struct row {
    const char* name;
    std::string input;
    std::uint8_t opcode;
    std::string payload;
    const kt::error* err;  // null: the frame is read
  } rows[] = {
      {"binary", serverFrame(0x82, "hello"), frameBinary, "hello", nullptr},
      {"FIN and reserved bits not looked at", serverFrame(0x71, "abc"), frameText, "abc", nullptr},
      {"empty pong", serverFrame(0x8a, ""), framePong, "", nullptr},
      {"16-bit length", serverFrame(0x82, pattern(300)), frameBinary, pattern(300), nullptr},
      {"64-bit length", serverFrame(0x82, pattern(70000)), frameBinary, pattern(70000), nullptr},
      {"16-bit length for 5 bytes", std::string("\x82\x7e\x00\x05", 4) + "hello", frameBinary, "hello", nullptr},
      {"64-bit length for 5 bytes", std::string("\x82\x7f\0\0\0\0\0\0\0\x05", 10) + "hello", frameBinary, "hello",
       nullptr},
      {"exactly 1 MiB", serverFrame(0x82, mib), frameBinary, mib, nullptr},
      {"1 MiB and a byte", "\x82" + lengthBytes(bridgeMaxFrame + 1), 0, "", &errBadFrame},
      {"largest 64-bit length", std::string("\x82\x7f") + std::string(8, '\xff'), 0, "", &errBadFrame},
      {"masked", maskedServerFrame(0x82, "hello"), 0, "", &errBadFrame},
      {"masked and empty", std::string("\x82\x80\x01\x02\x03\x04", 6), 0, "", &errBadFrame},
      {"cut in the header", "\x82", 0, "", &kt::http::errConnectionBroken},
      {"cut in the length", "\x82\x7e\x01", 0, "", &kt::http::errConnectionBroken},
      {"cut in the payload", "\x82\x05hel", 0, "", &kt::http::errConnectionBroken},
      {"nothing", "", 0, "", &kt::http::errConnectionBroken},
  };
  for (const auto& r : rows) {
    for (std::size_t pending : {std::size_t{0}, std::size_t{3}, r.input.size()}) {
      SCOPED_TRACE(std::string(r.name) + ", bytes already read: " + std::to_string(pending));
      auto got = readFrames(r.input, 1, pending);
      if (r.err) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(is(got.error(), *r.err)) << got.error().text();
        continue;
      }
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ((*got)[0].opcode, r.opcode);
      EXPECT_EQ((*got)[0].payload.size(), r.payload.size());
      EXPECT_TRUE(textOf((*got)[0].payload) == r.payload);
    }
  }
}

// Frames back to back, one larger than the reader's buffer between small ones.
TEST(ReadFrame, FramesInARow) {
  const std::string big = pattern(roadReadBuffer * 2 + 123, 1);
  const std::string input =
      serverFrame(0x82, "one") + serverFrame(0x82, big) + serverFrame(0x81, "two") + serverFrame(0x89, "");
  for (std::size_t pending : {std::size_t{0}, std::size_t{7}, input.size()}) {
    SCOPED_TRACE(pending);
    auto got = readFrames(input, 4, pending);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(textOf((*got)[0].payload), "one");
    EXPECT_TRUE(textOf((*got)[1].payload) == big);
    EXPECT_EQ((*got)[2].opcode, frameText);
    EXPECT_EQ(textOf((*got)[2].payload), "two");
    EXPECT_EQ((*got)[3].opcode, framePing);
    EXPECT_TRUE((*got)[3].payload.empty());
  }
}

// --- dialRoad --------------------------------------------------------------------------------

TEST(DialRoad, SendsTheUpgradeRequest) {
  plainServer srv([](plainServer::conn& c) -> awaitable<void> {
    if (co_await c.accept()) (void)co_await c.readToEnd();
  });
  for (int i = 0; i < 2; ++i) {
    auto r = dial(kt::background(), srv.origin());
    ASSERT_TRUE(r) << r.error().text();
  }
  const auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 2u);
  std::set<std::string> keys;
  for (const auto& s : seen) {
    const auto& q = s.req;
    EXPECT_EQ(q.method(), http::verb::get);
    EXPECT_EQ(q.target(), "/ws/road");
    EXPECT_EQ(q.version(), 11u);
    EXPECT_EQ(q[http::field::host], "127.0.0.1:" + std::to_string(srv.port()));
    EXPECT_EQ(q[http::field::connection], "Upgrade");
    EXPECT_EQ(q[http::field::upgrade], "websocket");
    EXPECT_EQ(q[http::field::sec_websocket_version], "13");
    EXPECT_EQ(q.count(http::field::cookie), 0u);
    const std::string key(q[http::field::sec_websocket_key]);
    ASSERT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");
    unsigned char raw[18];
    EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key.data()), 24), 18);  // 16 + padding
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 2u);
}

TEST(DialRoad, RefusedHandshakes) {
  struct row {
    const char* name;
    std::string reply;  // empty: the server hangs up
    const kt::error* want;
  } rows[] = {
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", &errRoadRefused},
      {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", &errRoadRefused},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", &errRoadRefused},
      {"101 without the protocol", "HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive\r\n\r\n",
       &errRoadRefused},
      {"not HTTP", "SSH-2.0-something\r\n\r\n", &kt::http::errBadResponse},
      {"head over 8 KiB",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nX-Pad: " +
           std::string(roadHeadLimit, 'a') + "\r\n\r\n",
       &kt::http::errBadResponse},
      {"hung up", "", &kt::http::errConnectionBroken},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto closed = std::make_shared<std::promise<void>>();
    plainServer srv([&r, closed](plainServer::conn& c) -> awaitable<void> {
      if (r.reply.empty()) co_return;
      co_await c.send(r.reply);
      (void)co_await c.readToEnd();
      closed->set_value();
    });
    auto got = dial(kt::background(), srv.origin());
    ASSERT_FALSE(got);
    EXPECT_TRUE(is(got.error(), *r.want)) << got.error().text();
    if (!r.reply.empty()) {
      auto f = closed->get_future();
      EXPECT_TRUE(await(f)) << "the launcher kept the refused connection open";
    }
  }
}

TEST(DialRoad, BadOriginsAndUnreachableServers) {
  tcp::acceptor gone(kt::runtime::io(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = gone.local_endpoint().port();
  gone.close();
  struct row {
    std::string origin;
    const kt::error* want;
  } rows[] = {
      {"ftp://127.0.0.1", &kt::http::errBadURL},
      {"127.0.0.1:80", &kt::http::errBadURL},
      {"http://", &kt::http::errBadURL},
      {"http://user@127.0.0.1", &kt::http::errBadURL},
      {"http://127.0.0.1:" + std::to_string(port), &kt::http::errConnectionRefused},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.origin);
    auto got = dial(kt::background(), r.origin);
    ASSERT_FALSE(got);
    EXPECT_TRUE(is(got.error(), *r.want)) << got.error().text();
  }
}

TEST(DialRoad, CallersContextCancelledAfterwardsLeavesTheRoadOpen) {
  plainServer srv(echo);
  auto c = kt::withCancel(kt::background());
  auto r = dial(c.ctx, srv.origin());
  ASSERT_TRUE(r) << r.error().text();
  c.cancel();
  std::this_thread::sleep_for(100ms);  // room for a wrongly kept registration to act
  auto limit = kt::withTimeout(kt::background(), guard);
  auto back = kt::runtime::run(limit.ctx, [&]() -> awaitable<kt::result<roadFrame>> {
    auto f = maskedFrame(frameBinary, bytesOf("still open"));
    if (!f) co_return kt::fail(f.error());
    if (auto ec = co_await r->write(asio::buffer(*f))) co_return kt::fail(ec.message());
    roadReader reader(*r);
    co_return co_await readFrame(reader);
  });
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->opcode, frameBinary);
  EXPECT_EQ(textOf(back->payload), "still open");
}

TEST(DialRoad, CallersContextEndsDuringTheHandshake) {
  struct row {
    const char* name;
    bool deadline;  // else cancelled once the server has the request
    bool runWithIt;  // the blocking caller's run() observes the same context
    const kt::error* want;
  } rows[] = {
      {"cancelled", false, false, &kt::errCanceled},
      {"deadline", true, false, &kt::http::errTimeout},
      {"cancelled, run() with the same context", false, true, &kt::errCanceled},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = r.deadline ? kt::withTimeout(kt::background(), 200ms) : kt::withCancel(kt::background());
    auto closed = std::make_shared<std::promise<void>>();
    plainServer srv(stall(closed, r.deadline ? std::function<void()>() : c.cancel));
    const std::string origin = srv.origin();
    auto got = r.runWithIt ? kt::runtime::run(c.ctx, [&] { return dialRoad(c.ctx, origin); }) : dial(c.ctx, origin);
    ASSERT_FALSE(got);
    EXPECT_TRUE(is(got.error(), *r.want)) << got.error().text();
    auto f = closed->get_future();
    EXPECT_TRUE(await(f)) << "the aborted connection stayed open";
    c.cancel();
  }
}

TEST(DialRoad, ContextEndedBeforehand) {
  auto closed = std::make_shared<std::promise<void>>();
  plainServer srv(stall(closed));
  auto c = kt::withCancel(kt::background());
  c.cancel();
  auto got = dial(c.ctx, srv.origin());
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), kt::errCanceled)) << got.error().text();
  EXPECT_TRUE(srv.requests().empty());
}

TEST(DialRoad, HandshakeTimeLimit) {
  auto closed = std::make_shared<std::promise<void>>();
  plainServer srv(stall(closed));
  const auto start = std::chrono::steady_clock::now();
  auto got = dial(kt::background(), srv.origin());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), kt::http::errTimeout)) << got.error().text();
  EXPECT_GE(took, bridgeDialTimeout);
  auto f = closed->get_future();
  EXPECT_TRUE(await(f));
}

TEST(DialRoad, HandshakeBoundHoldsDuringTheNameLookup) {
  kt::testing::heldLookup held;
  auto got = std::async(std::launch::async, [&] {
    return dial(kt::background(), "http://game.example:8080", {.timeout = 300ms, .resolve = held.func()});
  });
  ASSERT_EQ(got.wait_for(guard), std::future_status::ready);
  auto r = got.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kt::http::errTimeout)) << r.error().text();
  EXPECT_EQ(held.waiting(), 1);  // left behind, still hanging
}

TEST(DialRoad, ChecksTheServersCertificate) {
  const auto ca = kt::testing::makeTestCA();
  const roadSettings trusting{.extraRootsPEM = ca.caCertPEM};
  const auto other = kt::testing::makeLeaf(ca, {"other.example"});
  const auto self = kt::testing::makeSelfSignedLeaf();
  struct row {
    const char* name;
    std::string cert, key, host;
    const kt::error* want;  // null: the road opens
    std::string sni;
  } rows[] = {
      {"trusted, by address", ca.leafCertPEM, ca.leafKeyPEM, "127.0.0.1", nullptr, ""},
      {"trusted, by name", ca.leafCertPEM, ca.leafKeyPEM, "localhost", nullptr, "localhost"},
      {"self-signed", self.certPEM, self.keyPEM, "127.0.0.1", &kt::http::errCertUntrusted, ""},
      {"for another host, by address", other.certPEM, other.keyPEM, "127.0.0.1", &kt::http::errCertWrongHost, ""},
      {"for another host, by name", other.certPEM, other.keyPEM, "localhost", &kt::http::errCertWrongHost, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    tlsServer srv(echo, serverTLS(r.cert, r.key));
    auto got = dial(kt::background(), srv.origin(r.host), trusting);
    if (r.want) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(is(got.error(), *r.want)) << got.error().text();
      EXPECT_TRUE(srv.requests().empty());
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    const auto seen = srv.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].sni, r.sni);
  }
}

// --- pipeRoad --------------------------------------------------------------------------------

TEST(PipeRoad, CarriesBytesBothWays) {
  const std::string up = pattern(40000, 2);
  const std::string down = pattern(70000, 3);
  struct report {
    std::string got;
    std::vector<std::size_t> sizes;
    bool closeSeen = false;
    websocket::close_code closeCode{};
  };
  auto done = std::make_shared<std::promise<report>>();
  plainServer srv([&up, &down, done](plainServer::conn& c) -> awaitable<void> {
    if (!co_await c.accept()) co_return;
    report rep;
    while (rep.got.size() < up.size()) {
      beast::flat_buffer b;
      auto [ec, n] = co_await c.ws.async_read(b, tok);
      if (ec || !c.ws.got_binary()) break;
      rep.sizes.push_back(n);
      rep.got += beast::buffers_to_string(b.data());
    }
    c.ws.binary(true);
    (void)co_await c.ws.async_write(asio::buffer(down), tok);
    c.ws.text(true);
    (void)co_await c.ws.async_write(asio::buffer(std::string_view("txt")), tok);
    c.ws.binary(true);
    (void)co_await c.ws.async_write_some(false, asio::buffer(std::string_view("fr")), tok);
    (void)co_await c.ws.async_write_some(true, asio::buffer(std::string_view("ag")), tok);
    c.ws.control_callback([&rep](websocket::frame_type k, beast::string_view) {
      if (k == websocket::frame_type::close) rep.closeSeen = true;
    });
    beast::flat_buffer b;
    (void)co_await c.ws.async_read(b, tok);
    rep.closeCode = static_cast<websocket::close_code>(c.ws.reason().code);
    c.ws.control_callback();
    done->set_value(std::move(rep));
  });

  auto rl = startRelay(srv.origin());
  asio::write(rl.game, asio::buffer(up));
  const std::string want = down + "txt" + "frag";
  auto back = readFrom(rl.game, want.size());
  EXPECT_TRUE(back.data == want) << back.data.size() << " bytes, " << back.end.message();
  closeSocket(rl.game);

  auto f = done->get_future();
  auto rep = await(f);
  ASSERT_TRUE(rep);
  EXPECT_TRUE(rep->got == up) << rep->got.size() << " bytes";
  for (auto n : rep->sizes) EXPECT_LE(n, bridgeChunk);
  EXPECT_TRUE(rep->closeSeen);
  EXPECT_EQ(rep->closeCode, websocket::close_code::none);
  EXPECT_TRUE(rl.finished());
}

TEST(PipeRoad, OverTLS) {
  const auto ca = kt::testing::makeTestCA();
  tlsServer srv(echo, serverTLS(ca.leafCertPEM, ca.leafKeyPEM));
  auto rl = startRelay(srv.origin(), {.extraRootsPEM = ca.caCertPEM});
  const std::string msg = pattern(20000, 4);  // more than one read from the game
  asio::write(rl.game, asio::buffer(msg));
  auto back = readFrom(rl.game, msg.size());
  EXPECT_TRUE(back.data == msg) << back.data.size() << " bytes, " << back.end.message();
  closeSocket(rl.game);
  EXPECT_TRUE(rl.finished());
}

TEST(PipeRoad, PingIsAnsweredAndUnknownFramesSkipped) {
  auto pong = std::make_shared<std::promise<std::string>>();
  plainServer srv([pong](plainServer::conn& c) -> awaitable<void> {
    if (!co_await c.accept()) co_return;
    std::string got;
    bool seen = false;
    c.ws.control_callback([&](websocket::frame_type k, beast::string_view p) {
      if (k == websocket::frame_type::pong && !seen) got = std::string(p), seen = true;
    });
    (void)co_await c.ws.async_ping("abc", tok);
    co_await c.send(serverFrame(0x83, "zzz") + serverFrame(0x8b, "yyy") + serverFrame(0x82, "after"));
    beast::flat_buffer b;
    (void)co_await c.ws.async_read(b, tok);  // ends with the launcher's close
    c.ws.control_callback();
    pong->set_value(seen ? got : "(none)");
  });
  auto rl = startRelay(srv.origin());
  auto back = readFrom(rl.game, 5);
  EXPECT_EQ(back.data, "after");
  closeSocket(rl.game);
  auto f = pong->get_future();
  EXPECT_EQ(await(f), "abc");
  EXPECT_TRUE(rl.finished());
}

// The server sends frames, then a close frame, and listens to what the launcher sends back.
TEST(PipeRoad, ServerFrames) {
  const std::string mib = pattern(bridgeMaxFrame, 5);
  struct row {
    const char* name;
    std::string frames;
    std::string wantGame;
  } rows[] = {
      {"close ends the relay without a reply", serverFrame(0x82, "data"), "data"},
      {"text and continuation reach the game raw", serverFrame(0x01, "te") + serverFrame(0x80, "xt"), "text"},
      {"a frame of 1 MiB", serverFrame(0x82, mib), mib},
      {"a masked frame ends the relay", maskedServerFrame(0x82, "hello") + serverFrame(0x82, "after"), ""},
      {"a frame over 1 MiB ends the relay", "\x82" + lengthBytes(bridgeMaxFrame + 1) + serverFrame(0x82, "after"),
       ""},
      {"a ping over 125 bytes ends the relay", serverFrame(0x89, std::string(126, 'p')) + serverFrame(0x82, "after"),
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto heard = std::make_shared<std::promise<std::string>>();
    plainServer srv([&r, heard](plainServer::conn& c) -> awaitable<void> {
      if (!co_await c.accept()) co_return;
      co_await c.send(r.frames + serverFrame(0x88, ""));
      heard->set_value(co_await c.readToEnd());
    });
    auto rl = startRelay(srv.origin());
    auto got = readFrom(rl.game);
    EXPECT_TRUE(got.data == r.wantGame) << got.data.size() << " bytes";
    EXPECT_EQ(got.end, asio::error::eof) << got.end.message();
    closeSocket(rl.game);
    auto f = heard->get_future();
    auto h = await(f);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size(), 0u) << "the launcher answered";
    EXPECT_TRUE(rl.finished());
  }
}

// The server ends the road while the game is still sending and not yet reading: the game still
// gets every byte sent before the end and then a clean end of the stream, not a reset.
TEST(PipeRoad, ServerEndsTheRoadWhileTheGameSends) {
  std::string frames;
  std::string down;
  for (unsigned i = 0; i < 3; ++i) {
    const std::string part = pattern(256 * 1024, 10 + i);
    frames += serverFrame(0x82, part);
    down += part;
  }
  plainServer srv([&frames](plainServer::conn& c) -> awaitable<void> {
    if (!co_await c.accept()) co_return;
    co_await c.send(frames + serverFrame(0x88, ""));
    // Reads nothing more, so that the game's bytes pile up unread in the launcher.
    asio::steady_timer t(co_await asio::this_coro::executor, 5s);
    (void)co_await t.async_wait(tok);
  });
  auto rl = startRelay(srv.origin());
  received got;
  std::size_t sent = 0;
  auto limit = kt::withTimeout(kt::background(), guard);
  auto r = kt::runtime::run(limit.ctx, [&]() -> awaitable<kt::result<>> {
    using namespace asio::experimental::awaitable_operators;
    auto send = [&]() -> awaitable<void> {
      const std::string chunk(64 * 1024, 'g');
      for (int i = 0; i < 256; ++i) {  // far more than the sockets on the way hold
        auto [ec, n] = co_await asio::async_write(rl.game, asio::buffer(chunk), tok);
        sent += n;
        if (ec) co_return;
      }
    };
    auto receive = [&]() -> awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 300ms);  // the game is busy a while
      (void)co_await t.async_wait(tok);
      std::vector<char> buf(65536);
      for (;;) {
        auto [ec, n] = co_await rl.game.async_read_some(asio::buffer(buf), tok);
        got.data.append(buf.data(), n);
        if (ec) {
          got.end = ec;
          co_return;
        }
      }
    };
    co_await (send() && receive());
    co_return kt::result<>{};
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(got.data == down) << got.data.size() << " of " << down.size() << " bytes";
  EXPECT_EQ(got.end, asio::error::eof) << got.end.message();
  EXPECT_GT(sent, 1024u * 1024u);
  closeSocket(rl.game);
  EXPECT_TRUE(rl.finished());
}

// A game that never closes its end is let go shortly after its road ended.
TEST(PipeRoad, GameThatStaysIsLetGoAfterTheRoadEnds) {
  plainServer srv([](plainServer::conn& c) -> awaitable<void> {
    if (!co_await c.accept()) co_return;
    co_await c.send(serverFrame(0x82, "last") + serverFrame(0x88, ""));
    (void)co_await c.readToEnd();
  });
  auto rl = startRelay(srv.origin());
  const auto t0 = std::chrono::steady_clock::now();
  auto got = readFrom(rl.game);
  EXPECT_EQ(got.data, "last");
  EXPECT_EQ(got.end, asio::error::eof) << got.end.message();
  EXPECT_TRUE(rl.finished());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, gameLinger - 100ms);
}

// What the road's server heard from a relay whose game wrote each of writes and then closed its
// connection; nothing when the road stayed open.
std::optional<std::string> heardAfterGameCloses(std::initializer_list<std::string_view> writes) {
  auto heard = std::make_shared<std::promise<std::string>>();
  plainServer srv([heard](plainServer::conn& c) -> awaitable<void> {
    if (!co_await c.accept()) co_return;
    heard->set_value(co_await c.readToEnd());
  });
  auto rl = startRelay(srv.origin());
  for (auto w : writes) asio::write(rl.game, asio::buffer(w));
  closeSocket(rl.game);
  auto f = heard->get_future();
  auto h = await(f);
  EXPECT_TRUE(rl.finished());
  return h;
}

TEST(PipeRoad, GameCloseSendsAnEmptyCloseFrame) {
  const auto h = heardAfterGameCloses({"bye"});
  ASSERT_TRUE(h) << "the road stayed open";
  std::string rest;
  auto frames = parseClientFrames(*h, &rest);
  EXPECT_TRUE(rest.empty());
  ASSERT_GE(frames.size(), 2u);
  std::string data;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].first, 0x82);
    EXPECT_TRUE(frames[i].second & 0x80);
    data += frames[i].payload;
  }
  EXPECT_EQ(data, "bye");
  const auto& last = frames.back();
  EXPECT_EQ(last.first, 0x88);
  EXPECT_EQ(last.second, 0x80);
  EXPECT_EQ(last.size, 6u);
}

// Many frames in a row, far more than one batch of masking keys: each has a key of its own and
// unmasks to what the game sent, the small frames after the large ones too.
TEST(PipeRoad, EveryFrameHasItsOwnMaskingKey) {
  const std::string big = pattern(100 * bridgeChunk, 6);
  const auto h = heardAfterGameCloses({big, "bye"});
  ASSERT_TRUE(h) << "the road stayed open";
  std::string rest;
  const auto frames = parseClientFrames(*h, &rest);
  EXPECT_TRUE(rest.empty());
  ASSERT_GE(frames.size(), 100u);
  std::string data;
  std::set<std::string> keys;
  for (const auto& fr : frames) {
    EXPECT_EQ(fr.key.size(), 4u);
    keys.insert(fr.key);
    data += fr.payload;
  }
  EXPECT_EQ(keys.size(), frames.size());
  EXPECT_TRUE(data == big + "bye") << data.size() << " bytes";
}

TEST(PipeRoad, FramesRightBehindTheHandshakeReply) {
  plainServer srv([](plainServer::conn& c) -> awaitable<void> {
    co_await c.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" +
                    serverFrame(0x82, "early") + serverFrame(0x88, ""));
    (void)co_await c.readToEnd();
  });
  auto rl = startRelay(srv.origin());
  auto got = readFrom(rl.game);
  EXPECT_EQ(got.data, "early");
  EXPECT_EQ(got.end, asio::error::eof) << got.end.message();
  closeSocket(rl.game);
  EXPECT_TRUE(rl.finished());
}

TEST(PipeRoad, RetriesTheDialOnce) {
  struct row {
    const char* name;
    int refusals;
  } rows[] = {{"refused once, then relayed", 1}, {"refused twice: the game is let go", 2}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const int refusals = r.refusals;
    plainServer srv([refusals](plainServer::conn& c) -> awaitable<void> {
      if (c.index < refusals) {
        co_await c.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        co_return;
      }
      co_await echo(c);
    });
    auto rl = startRelay(srv.origin());
    asio::write(rl.game, asio::buffer(std::string_view("sent early")));
    if (refusals == 1) {
      EXPECT_EQ(readFrom(rl.game, 10).data, "sent early");
      closeSocket(rl.game);
    } else {
      auto got = readFrom(rl.game);
      EXPECT_EQ(got.data, "");
      EXPECT_TRUE(endOfStream(got.end)) << got.end.message();
    }
    EXPECT_TRUE(rl.finished());
    const auto seen = srv.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[1].at - seen[0].at, roadRetryPause);
  }
}

}  // namespace
}  // namespace launcher
