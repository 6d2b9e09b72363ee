/*
 * Accepts connections on a small thread pool and runs one coroutine for each, with an optional TLS
 * handshake and then a loop that reads a request, has the router answer it and writes the reply.
 * The connections share one state object holding the counters, switches, accounts, routes and game
 * service. Starting prepares TLS, the listener and the shared state before a thread runs. Stopping
 * ends the threads before anything they use is destroyed.
 */
#include "testpeers/devserver/server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <thread>

#include "testpeers/devserver/game.hpp"
#include "testpeers/devserver/router.hpp"
#include "testsupport/testca.hpp"

namespace devserver {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// With this token a failed operation returns its error code as the first tuple element instead of
// throwing, so the coroutines below test ec after each await.
constexpr auto tuple = net::as_tuple(net::use_awaitable);
constexpr auto idleTimeout = 30s;      // a keep-alive connection waiting for its next request
constexpr auto handshakeTimeout = 10s;
constexpr auto writeTimeout = 30s;

// What every connection shares; kept alive by the connections themselves.
struct shared {
  serverState st;
  router routes = makeRouter();
  std::optional<ssl::context> tls;
  std::shared_ptr<gameService> game;
};

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An IPv6 address needs brackets so that its colons are not mistaken for the port separator: "::1"
// becomes "[::1]".
std::string urlHost(std::string_view host) {
  return host.find(':') == std::string_view::npos ? std::string(host) : "[" + std::string(host) + "]";
}

// Splits on ";" and then on the first "=", so a value may itself contain "=". Parts without "=" or
// with an empty name are skipped. The first value of a repeated name stays: "a=1; b=2; a=3" yields
// a=1 and b=2.
void addCookies(std::map<std::string, std::string>& out, std::string_view header) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name = trimSpace(part.substr(0, eq));
    if (!name.empty()) out.emplace(std::move(name), trimSpace(part.substr(eq + 1)));
  }
}

// The origin the client addressed, when its Host names this server by one of its loopback
// names; the listening origin otherwise.
std::string selfOrigin(const http::request<http::string_body>& req, const serverState& st) {
  std::string host(req[http::field::host]);
  // The port must be part of the match: with port 8080, "LocalHost:8080" matches and is returned
  // in the client's own spelling, while "localhost" alone falls back to the listening origin.
  std::string h = lower(host), port = ":" + std::to_string(st.port);
  for (const std::string& name : {std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]"), urlHost(st.host)})
    if (h == name + port) return (st.origin.starts_with("https:") ? "https://" : "http://") + host;
  return st.origin;
}

bool isLoopback(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

// The result keeps a pointer to req, so req must outlive it. A target "/a?b=1" is split into path
// "/a" and query "b=1"; without "?" the query is empty.
incoming makeIncoming(const http::request<http::string_body>& req, const serverState& st, bool loopback) {
  incoming in;
  in.msg = &req;
  in.method = std::string(req.method_string());
  in.target = std::string(req.target());
  auto q = in.target.find('?');
  in.path = in.target.substr(0, q);
  in.query = q == std::string::npos ? std::string() : in.target.substr(q + 1);
  in.params = kt::parseQuery(in.query);
  // A request may carry several Cookie fields; they are merged into one map, with earlier fields
  // winning.
  for (const auto& f : req)
    if (f.name() == http::field::cookie) addCookies(in.cookies, f.value());
  in.selfOrigin = selfOrigin(req, st);
  in.fromLoopback = loopback;
  return in;
}

// Writes r; false when the connection is not to be used again.
template <class Stream>
net::awaitable<bool> writeReply(Stream& s, reply r, unsigned version, bool keepAlive, bool head) {
  // The delay is waited out before the write timeout is armed, so a long delay does not use up the
  // time allowed for writing.
  if (r.delay.count() > 0) {
    net::steady_timer t(co_await net::this_coro::executor);
    t.expires_after(r.delay);
    co_await t.async_wait(tuple);
  }
  // A stall has to announce at least one byte that is never sent; with an empty body the client
  // would see a complete reply. For this one space, half the size rounds down to 0, so only the
  // header goes out.
  if (r.stall && r.body.empty()) r.body = " ";
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  res.set(http::field::content_type, r.contentType);
  for (const auto& [name, value] : r.headers) res.insert(name, value);
  res.keep_alive(keepAlive && !r.close);
  res.body() = std::move(r.body);
  // Sets Content-Length from the full body, so a HEAD reply and a stalled one both announce the
  // length of the whole body.
  res.prepare_payload();

  beast::get_lowest_layer(s).expires_after(writeTimeout);
  if (!head && !r.stall) {
    auto [ec, n] = co_await http::async_write(s, res, tuple);
    co_return !ec && res.keep_alive();
  }
  http::response_serializer<http::string_body> sr{res};
  auto [ec, n] = co_await http::async_write_header(s, sr, tuple);
  if (ec) co_return false;
  if (head) co_return res.keep_alive();

  // A stall: part of the body, then silence until the client gives up.
  auto [wec, wn] = co_await net::async_write(s, net::buffer(res.body().data(), res.body().size() / 2), tuple);
  if (wec) co_return false;
  // The silence must last as long as the client wants, so the write timeout armed above is
  // switched off.
  beast::get_lowest_layer(s).expires_never();
  // Whatever the client still sends is read and dropped. The read fails once the client closes,
  // and that is what ends the stall.
  char sink[512];
  for (;;) {
    auto [rec, rn] = co_await s.async_read_some(net::buffer(sink), tuple);
    if (rec) co_return false;
  }
}

template <class Stream>
net::awaitable<void> serveRequests(Stream& s, shared& sh, bool loopback) {
  // Lives outside the loop because a read may take in bytes of the following request; they stay
  // here for the next parser.
  beast::flat_buffer buf;
  for (;;) {
    // A parser handles a single message, so each request gets a new one, with its limits set
    // again.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
    parser.body_limit(maxBodyBytes);
    beast::get_lowest_layer(s).expires_after(idleTimeout);
    auto [ec, n] = co_await http::async_read(s, buf, parser, tuple);
    if (ec) {
      reply r;
      if (ec == http::error::body_limit) {
        r = reply::error(413, "Nội dung yêu cầu quá lớn.");
      } else if (ec == http::error::header_limit) {
        r = reply::error(431, "Phần đầu yêu cầu quá lớn.");
      } else if (ec.category() == beast::http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // Reached for malformed HTTP. A client that closed between or within requests, a timeout
        // or a socket error ends the connection without a reply.
        r = reply::error(400, "Yêu cầu không hợp lệ.");
      } else {
        co_return;
      }
      // The rest of the failed request may still be unread, so the position of the next one is
      // unknown and the connection is closed after this reply.
      co_await writeReply(s, std::move(r), 11, false, false);
      co_return;
    }
    // Tested before dispatch, so an upgrade is not recorded or switched by the router. serveRoad
    // takes over the stream, and no further HTTP request is read from it.
    if (isRoadUpgrade(parser.get())) {
      co_await serveRoad(s, parser.release(), sh.st, *sh.game);
      co_return;
    }
    const auto& req = parser.get();
    // Points into the parser's message, which lives until the end of this iteration and so
    // outlasts both the dispatch and the write.
    incoming in = makeIncoming(req, sh.st, loopback);
    reply r = sh.routes.dispatch(in, sh.st);
    bool again = co_await writeReply(s, std::move(r), req.version(), req.keep_alive(), req.method() == http::verb::head);
    if (!again) co_return;
  }
}

net::awaitable<void> serveConnection(tcp::socket sock, std::shared_ptr<shared> sh) {
  boost::system::error_code ec;
  // Must be read before the socket is moved into the stream. If the peer is already gone this
  // fails, and the connection counts as not loopback.
  auto remote = sock.remote_endpoint(ec);
  const bool loopback = !ec && isLoopback(remote);
  beast::tcp_stream stream(std::move(sock));
  if (!sh->tls) {
    co_await serveRequests(stream, *sh, loopback);
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> s(std::move(stream), *sh->tls);
  beast::get_lowest_layer(s).expires_after(handshakeTimeout);
  auto [hec] = co_await s.async_handshake(ssl::stream_base::server, tuple);
  if (hec) co_return;
  // Reached only after a successful handshake, so this can be lower than the number of accepted
  // connections.
  ++sh->st.counters.handshakes;
  co_await serveRequests(s, *sh, loopback);
  // The TLS shutdown waits for the client's closing message; the short limit keeps a client that
  // never sends it from holding the connection.
  beast::get_lowest_layer(s).expires_after(2s);
  co_await s.async_shutdown(tuple);
}

net::awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::shared_ptr<shared> sh) {
  for (;;) {
    // Each connection gets its own strand, so its handlers never run at the same time even though
    // several threads run the context.
    auto [ec, sock] = co_await acceptor.async_accept(net::make_strand(acceptor.get_executor()), tuple);
    if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      net::steady_timer t(acceptor.get_executor(), 50ms);
      co_await t.async_wait(tuple);
      continue;
    }
    ++sh->st.counters.connections;
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);  // replies go out in more than one write
    auto ex = sock.get_executor();
    // The coroutine receives its own shared pointer, which keeps the shared state alive as long as
    // the connection.
    net::co_spawn(ex, serveConnection(std::move(sock), sh), net::detached);
  }
}

// Uses the given certificate, key and root, or makes all three when certPEM is empty. An exception
// from making them is turned into a failed result.
kt::result<> setUpTLS(shared& sh, const options& opts, std::string& caPEM) {
  std::string cert = opts.certPEM, key = opts.keyPEM;
  caPEM = opts.caPEM;
  if (cert.empty()) {
    std::vector<std::string> names = kt::testing::loopbackNames;
    // The listening address must be among the certificate's names, or a client that verifies the
    // host would refuse it.
    if (std::find(names.begin(), names.end(), opts.host) == names.end()) names.push_back(opts.host);
    try {
      auto ca = kt::testing::makeTestCA(names);
      cert = ca.leafCertPEM;
      key = ca.leafKeyPEM;
      caPEM = ca.caCertPEM;
    } catch (const std::exception& e) {
      return kt::fail(kt::format("tạo chứng chỉ thử: %s", e.what()));
    }
  }
  sh.tls.emplace(ssl::context::tls_server);
  boost::system::error_code ec;
  sh.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                          ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                      ec);
  // Each step runs only if the one before succeeded, so ec holds the first failure.
  if (!ec) sh.tls->use_certificate_chain(net::buffer(cert), ec);
  if (!ec) sh.tls->use_private_key(net::buffer(key), ssl::context::pem, ec);
  if (ec) return kt::fail(kt::format("nạp chứng chỉ TLS: %s", ec.message()));
  return {};
}

}  // namespace

// Members are destroyed in reverse order, so the acceptor goes before the context it refers to.
struct server::impl {
  std::shared_ptr<shared> sh = std::make_shared<shared>();
  std::string caPEM;
  // Held by pointer so that stop() can destroy it early; null then means already stopped.
  std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>();
  std::optional<tcp::acceptor> acceptor{std::in_place, *ioc};
  std::vector<std::thread> threads;
};

server::server(std::unique_ptr<impl> i) : impl_(std::move(i)) {}

server::~server() { stop(); }

// Any failure returns before a thread exists, so dropping the impl is enough to clean up.
kt::result<std::unique_ptr<server>> server::start(const options& opts) {
  auto im = std::make_unique<impl>();
  boost::system::error_code ec;
  auto addr = net::ip::make_address(opts.host, ec);
  if (ec) return kt::fail(kt::format("địa chỉ nghe không hợp lệ: %q", opts.host));
  if (opts.tls)
    if (auto ok = setUpTLS(*im->sh, opts, im->caPEM); !ok) return kt::fail(ok.error());

  tcp::endpoint ep(addr, opts.port);
  tcp::acceptor& acc = *im->acceptor;
  acc.open(ep.protocol(), ec);
  // Lets a restarted server bind a fixed port while old connections on it are still in TIME_WAIT.
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return kt::fail(kt::format("không mở được cổng %s:%d: %s", opts.host, opts.port, ec.message()));

  serverState& st = im->sh->st;
  st.host = opts.host;
  // Read back from the socket, because port 0 in the options makes the system choose one. The
  // origin below is built from this real port.
  st.port = acc.local_endpoint().port();
  st.origin = std::string(opts.tls ? "https://" : "http://") + urlHost(opts.host) + ":" + std::to_string(st.port);
  auto game = gameService::start(*im->ioc);
  if (!game) return kt::fail(game.error());
  im->sh->game = std::move(*game);
  st.gameHost = "127.0.0.1";
  st.gamePort = im->sh->game->port();

  // The pending accept keeps every thread's run() going until stop().
  net::co_spawn(*im->ioc, acceptLoop(acc, im->sh), net::detached);
  // Threads start last, so everything written to the shared state above is in place before a
  // request can read it. A count of 0 or less still gives one thread.
  for (int i = 0; i < std::max(1, opts.threads); ++i) im->threads.emplace_back([&ioc = *im->ioc] { ioc.run(); });
  return std::unique_ptr<server>(new server(std::move(im)));
}

// The order matters: the threads must have finished before the acceptor and context they use are
// destroyed. A second call returns at once. It must not be called from one of the server's own
// threads, which would then join itself. The shared state survives, so counters and the log stay
// readable afterwards.
void server::stop() {
  if (!impl_->ioc) return;
  impl_->ioc->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->acceptor.reset();
  impl_->sh->game->close();
  // The pending operations, and with them every connection, go with the context.
  impl_->ioc.reset();
}

const std::string& server::origin() const { return impl_->sh->st.origin; }
std::uint16_t server::port() const { return impl_->sh->st.port; }
const std::string& server::caPEM() const { return impl_->caPEM; }
gameService& server::game() const { return *impl_->sh->game; }

// The router looks switches up for each request, so a change applies from the next one dispatched,
// even on a connection that is already open.
kt::result<> server::setSwitch(std::string_view name, std::string_view value) {
  return impl_->sh->st.switches.set(name, value);
}
void server::resetSwitches() { impl_->sh->st.switches.reset(); }

std::uint64_t server::connectionsAccepted() const { return impl_->sh->st.counters.connections; }
std::uint64_t server::tlsHandshakes() const { return impl_->sh->st.counters.handshakes; }
std::uint64_t server::requestCount(std::string_view path) const { return impl_->sh->st.counters.requests(path); }
std::vector<loggedRequest> server::requests() const { return impl_->sh->st.counters.log(); }
void server::clearCounters() { impl_->sh->st.counters.clear(); }

// False also when the store is full, not only when the name is taken.
bool server::addAccount(std::string_view user, std::string_view password, std::string_view email) {
  return impl_->sh->st.data.addAccount(user, password, email) == store::added::ok;
}

}  // namespace devserver
