// The bridge's side of the server: the per-port documents "/bridge/PORT/config.xml" and the road
// endpoint "/ws/road", which relays each road to the game service.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket.hpp>

#include "testpeers/devserver/game.hpp"
#include "testpeers/devserver/router.hpp"

namespace devserver {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;

constexpr auto tuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t chunk = 16384;
constexpr std::size_t launcherMaxFrame = 1024 * 1024;
constexpr auto roadHandshakeTimeout = 10s;
constexpr auto slowHandshake = 3s;

// The error_code overloads do not throw on a socket that is already closed, so the call may be
// repeated, as upstream and serveRoad do. Closing also ends a read still pending on the socket.
void closeSocket(tcp::socket& s) noexcept {
  error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

// What a drop asked for by the game service reaches; used only on the road's strand.
struct roadLink {
  net::any_io_executor ex;
  beast::tcp_stream* lowest = nullptr;  // null once the road has ended
};

// Answers over plain HTTP, which works only before the WebSocket handshake has been accepted. It
// sets its own 30 s limit because serveRoad has turned the stream's expiry off, and ignores a
// failed write since the road ends either way.
template <class Stream>
net::awaitable<void> refuseRoad(Stream& s, unsigned version, http::status status, std::string text) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(text);
  res.prepare_payload();
  beast::get_lowest_layer(s).expires_after(30s);
  (void)co_await http::async_write(s, res, tuple);
}

// A masked frame, which a server must never send.
std::string maskedFrame(std::string_view payload) {
  const char key[4] = {0x21, 0x43, 0x65, 0x07};
  std::string f = "\x82";
  // The top bit marks the frame as masked and the other seven hold the length, so the payload may
  // be at most 125 bytes; 126 and 127 announce a longer length field. "masked" has 6 bytes, giving
  // 0x86.
  f += static_cast<char>(0x80 | payload.size());
  f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// What the mode sends before the relay starts; false when the road is to end.
template <class WS>
net::awaitable<bool> opening(WS& ws, const std::string& mode, roadCounters& rc) {
  if (mode == "masked") {
    const std::string f = maskedFrame("masked");
    auto [ec, n] = co_await net::async_write(ws.next_layer(), net::buffer(f), tuple);
    co_return !ec;
  }
  if (mode == "big" || mode == "max") {
    // "max" sends exactly 1048576 bytes and "big" 1048577. auto_fragment(false) in serveRoad makes
    // each go out as one frame.
    const std::string payload = gameBytes(launcherMaxFrame + (mode == "big" ? 1 : 0), 0);
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(net::buffer(payload), tuple);
    if (!ec) rc.bytesOut += payload.size();
    co_return !ec;
  }
  if (mode == "ping") {
    // The pong is not awaited here; the control callback sees it once upstream reads.
    auto [ec] = co_await ws.async_ping("abc", tuple);
    co_return !ec;
  }
  if (mode == "close") {
    // Written by hand, so that whatever comes back can be seen: a close frame in reply is counted.
    const std::string f = "\x88\x02\x03\xe8";
    auto [ec, n] = co_await net::async_write(ws.next_layer(), net::buffer(f), tuple);
    if (ec) co_return false;
    // Without a limit, a launcher that never answers would hold the road here.
    beast::get_lowest_layer(ws).expires_after(roadHandshakeTimeout);
    char head[2];
    auto [rec, rn] = co_await net::async_read(ws.next_layer(), net::buffer(head), tuple);
    // Opcode 8 is a close frame. It is counted here because the control callback runs only for
    // frames read through ws.
    if (rn == 2 && (head[0] & 0x0f) == 8) ++rc.closeFrames;
    co_return false;
  }
  co_return true;
}

template <class WS>
net::awaitable<bool> sendData(WS& ws, const char* p, std::size_t n, const std::string& mode, roadCounters& rc) {
  bool ok = true;
  // Three frames of one message: 10 bytes go out as 3, 3 and 4, the last taking the remainder and
  // the final flag. Below 3 bytes a third would be empty, so the data goes out whole.
  if (mode == "fragmented" && n >= 3) {
    ws.binary(true);
    const std::size_t third = n / 3;
    auto [e1, n1] = co_await ws.async_write_some(false, net::buffer(p, third), tuple);
    ok = !e1;
    if (ok) {
      auto [e2, n2] = co_await ws.async_write_some(false, net::buffer(p + third, third), tuple);
      ok = !e2;
    }
    if (ok) {
      auto [e3, n3] = co_await ws.async_write_some(true, net::buffer(p + 2 * third, n - 2 * third), tuple);
      ok = !e3;
    }
  } else {
    ws.text(mode == "text");
    auto [ec, w] = co_await ws.async_write(net::buffer(p, n), tuple);
    ok = !ec;
  }
  if (ok) rc.bytesOut += n;
  co_return ok;
}

// Launcher to game.
template <class WS>
net::awaitable<void> upstream(WS& ws, tcp::socket& game, roadCounters& rc) {
  std::vector<char> buf(chunk);
  bool gameGone = false;
  for (;;) {
    auto [ec, n] = co_await ws.async_read_some(net::buffer(buf), tuple);
    rc.bytesIn += n;
    if (n > 0 && !gameGone) {
      auto [wec, w] = co_await net::async_write(game, net::buffer(buf.data(), n), tuple);
      // The game's last replies may still be on their way down: keep reading the road.
      if (wec) gameGone = true;
    }
    if (ec) break;
  }
  // Ends the read pending in downstream, which could otherwise wait for the game without end.
  closeSocket(game);
}

// Game to launcher.
template <class WS>
net::awaitable<void> downstream(WS& ws, tcp::socket& game, roadCounters& rc, const std::string& mode) {
  std::vector<char> buf(chunk);
  for (;;) {
    auto [ec, n] = co_await game.async_read_some(net::buffer(buf), tuple);
    if (n > 0) {
      const bool sent = co_await sendData(ws, buf.data(), n, mode, rc);
      if (!sent) {
        // Ends upstream's read in turn; without it serveRoad could go on waiting for that
        // direction.
        beast::get_lowest_layer(ws).close();
        closeSocket(game);
        co_return;
      }
    }
    if (ec) break;
  }
  // The game ended its side: so does the road, unless it has already gone.
  if (ws.is_open()) (void)co_await ws.async_close(websocket::close_code::normal, tuple);
}

// Takes the port out of the path: "/bridge/8080/config.xml" leaves "8080". The prefix is cut off
// by length alone, so the function counts on the route's pattern for it.
reply bridgeDocument(const incoming& in, serverState& st) {
  constexpr std::string_view prefix = "/bridge/", tail = "/config.xml";
  std::string_view port = std::string_view(in.path).substr(prefix.size());
  if (!port.ends_with(tail)) return reply::error(404, "Không tìm thấy trang.");
  port.remove_suffix(tail.size());
  const auto n = parseNumber(port);
  // Digits only and no leading 0, so each port has one spelling: "0", "08080" and "+80" are 404. n
  // is empty for a number beyond long long, and is tested before *n is read.
  if (port.empty() || port.front() == '0' || port.find_first_not_of("0123456789") != std::string_view::npos || !n ||
      *n > 65535)
    return reply::error(404, "Không tìm thấy trang.");
  // No sign-in asked: the game itself reads this document too, without the launcher's cookies.

  const std::string mode = st.switches.value("bridge");
  if (!mode.empty() && mode.front() >= '1' && mode.front() <= '9')
    return reply::error(static_cast<unsigned>(*parseNumber(mode)), "Lỗi thử nghiệm của máy chủ.");
  // The game connects to the launcher's listener; what it asks of the server goes under /request/.
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n  <server host=\"127.0.0.1\" port=\"" +
                     std::string(port) + "\"/>\n";
  if (mode != "no-request")
    body += "  <request url=\"" + htmlEscape(in.selfOrigin + "/bridge/" + std::string(port) + "/request/") + "\"/>\n";
  body += "</config>\n";
  reply r = reply::text(std::move(body));
  r.contentType = "text/xml; charset=utf-8";
  if (mode.starts_with("delay ")) r.delay = std::chrono::milliseconds(parseNumber(mode.substr(6)).value_or(0));
  return r;
}

reply roadWithoutUpgrade(const incoming&, serverState&) {
  reply r = reply::error(426, "Đường này chỉ nhận kết nối WebSocket.");
  r.headers.emplace_back("Upgrade", "websocket");
  return r;
}

}  // namespace

// The query is cut off before comparing, so "/ws/road?x=1" matches; without "?" find returns npos
// and the whole target is compared.
bool isRoadUpgrade(const http::request<http::string_body>& req) {
  std::string_view target = req.target();
  return websocket::is_upgrade(req) && target.substr(0, target.find('?')) == roadPath;
}

template <class Stream>
net::awaitable<void> serveRoad(Stream& s, http::request<http::string_body> req, serverState& st, gameService& game) {
  roadCounters& rc = game.road;
  ++rc.handshakes;
  loggedRequest logged{std::string(req.method_string()), std::string(req.target()), std::string(roadPath), {}, {}, 0};
  for (const auto& f : req) logged.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  st.counters.record(std::move(logged));
  // A limit left over from HTTP would cut the road; ws keeps its own time limits.
  beast::get_lowest_layer(s).expires_never();
  // Read once for the whole road: the call uses up a refuse-once, and a later change of the switch
  // does not touch this road.
  const std::string mode = game.takeRoadMode(st.switches);
  if (mode == "refuse" || mode == "refuse-once") {
    ++rc.refused;
    co_await refuseRoad(s, req.version(), http::status::forbidden, "Máy chủ không mở đường cho game.");
    co_return;
  }
  const auto ex = co_await net::this_coro::executor;
  if (mode == "slow") {
    net::steady_timer t(ex, slowHandshake);
    (void)co_await t.async_wait(tuple);
  }
  tcp::socket gameSock(ex);
  // Connected before the handshake is accepted, while a failure can still be answered with an HTTP
  // status.
  auto [cec] = co_await gameSock.async_connect({net::ip::address_v4::loopback(), game.port()}, tuple);
  if (cec) {
    ++rc.refused;
    co_await refuseRoad(s, req.version(), http::status::bad_gateway, "Dịch vụ game không trả lời.");
    co_return;
  }

  websocket::stream<Stream&> ws(s);
  // 10 s for the opening and closing handshakes, no limit on a quiet road and no pings sent by
  // Beast itself.
  ws.set_option(websocket::stream_base::timeout{roadHandshakeTimeout, websocket::stream_base::none(), false});
  ws.read_message_max(maxRoadMessage);
  ws.auto_fragment(false);
  ws.control_callback([&rc](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) rc.notePong(payload);
    if (kind == websocket::frame_type::close) ++rc.closeFrames;
  });
  auto [aec] = co_await ws.async_accept(req, tuple);
  if (aec) {
    closeSocket(gameSock);
    co_return;
  }
  ++rc.roads;
  ++rc.open;
  auto link = std::make_shared<roadLink>(roadLink{ex, &beast::get_lowest_layer(s)});
  struct leave {
    roadCounters& rc;
    roadLink& link;
    ~leave() {
      // A drop already posted still holds the link and then finds null instead of a stream that
      // may be gone. registration is declared later, so it is released before this runs.
      link.lowest = nullptr;
      --rc.open;
    }
  } guard{rc, *link};
  error_code ec;
  // The game service sees this same port as the remote one of its connection. The function may be
  // called on another thread, so it only posts to the road's executor, and its weak pointer does
  // not keep an ended road's link alive.
  auto registration = game.addRoad(gameSock.local_endpoint(ec).port(), [weak = std::weak_ptr(link)] {
    if (auto l = weak.lock())
      net::post(l->ex, [l] {
        if (l->lowest) l->lowest->close();
      });
  });

  const bool relay = co_await opening(ws, mode, rc);
  // && waits for both directions. Each one, when it ends, closes a socket or the road, which ends
  // the other.
  if (relay) co_await (upstream(ws, gameSock, rc) && downstream(ws, gameSock, rc, mode));
  closeSocket(gameSock);
}

// The body is visible only here, so each stream type that game.hpp declares extern needs its
// instantiation; a further type needs a line in both.
template net::awaitable<void> serveRoad(beast::tcp_stream&, http::request<http::string_body>, serverState&,
                                        gameService&);
template net::awaitable<void> serveRoad(beast::ssl_stream<beast::tcp_stream>&, http::request<http::string_body>,
                                        serverState&, gameService&);

void addRoadRoutes(router& r) {
  r.add("/bridge/*", {"GET"}, bridgeDocument);
  r.add(std::string(roadPath), {"GET"}, roadWithoutUpgrade);
}

}  // namespace devserver
