#include "cmd/launcher/engine/proxy.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "cmd/launcher/engine/login.hpp"
#include "lib/context.hpp"
#include "lib/cookiejar.hpp"
#include "lib/formenc.hpp"
#include "lib/hex.hpp"
#include "lib/httpclient.hpp"
#include "lib/httpconn.hpp"
#include "lib/listener.hpp"
#include "lib/runtime.hpp"
#include "lib/url.hpp"

// GCC 12 takes the coroutine frames' own operator new and delete of Asio (both on its aligned
// allocator) for a mismatched pair once a coroutine is inlined into another.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace launcher {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace detail {

// One page connection. The socket and the signal belong to the connection's strand.
struct pageConn {
  explicit pageConn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  asio::cancellation_signal sig;
  bool finished = false;
};

struct proxyServer : kt::connectionSet<pageConn> {
  std::shared_ptr<const serverClient> client;
  std::string token;
  boost::urls::url base;  // the server's origin with path "/", for the cookie jar
  kt::cancelableContext life;  // ends at Close, so that forwarding in flight gives up
};

}  // namespace detail

namespace {

using detail::pageConn;
using detail::proxyServer;

constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t relayBytes = 32 * 1024;
constexpr std::size_t lingerBytes = maxProxiedBody + 64 * 1024;
constexpr auto lingerTime = std::chrono::seconds(2);

const char* const msgForbidden = "forbidden";
const char* const msgMethod = "method not allowed";
const char* const msgBadGateway = "Không kết nối được máy chủ.";
const char* const msgBadRequest = "yêu cầu không hợp lệ";
const char* const msgTooLarge = "nội dung yêu cầu quá lớn";
const char* const msgHeaderTooLarge = "phần đầu yêu cầu quá lớn";

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A header value that cannot end or split its line: no control character other than tab.
bool safeValue(std::string_view v) {
  for (char ch : v)
    if (isControl(static_cast<unsigned char>(ch)) && ch != '\t') return false;
  return true;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool sameText(std::string_view a, std::string_view b) { return kt::equalFoldASCII(a, b); }

bool tokenMatches(std::string_view got, const std::string& token) {
  return got.size() == token.size() && CRYPTO_memcmp(got.data(), token.data(), token.size()) == 0;
}

// ---- hop-by-hop headers ---------------------------------------------------------------------

constexpr std::string_view hopHeaders[] = {"Connection", "Proxy-Connection", "Keep-Alive",
                                           "Proxy-Authenticate", "Proxy-Authorization", "Te",
                                           "Trailer", "Transfer-Encoding", "Upgrade"};

// Adds the header names that a Connection header's value lists as hop-by-hop headers to out.
void addConnectionOptions(std::string_view value, std::vector<std::string_view>& out) {
  std::string_view rest = value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = trimOWS(rest.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
}

bool hopByHop(std::string_view name, const std::vector<std::string_view>& listed) {
  for (auto h : hopHeaders)
    if (sameText(name, h)) return true;
  for (auto h : listed)
    if (sameText(name, h)) return true;
  return false;
}

// ---- targets --------------------------------------------------------------------------------

bool isHex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

// The request target with every byte that a URL may not hold as written percent-encoded, so that
// the server receives what the page asked for even where the page's URL was loosely written.
std::string escapeTarget(std::string_view t) {
  static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/?";
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    const bool plain = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                       allowed.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain || (c == '%' && i + 2 < t.size() && isHex(t[i + 1]) && isHex(t[i + 2])))
      out += static_cast<char>(c);
    else
      appendEscaped(out, c);
  }
  return out;
}

// The target in origin form (path and query), or nothing for a target that is neither origin form
// nor an absolute URL.
std::optional<std::string> originForm(std::string_view target) {
  if (target.starts_with('/')) return escapeTarget(target);
  auto u = kt::parseURL(target);
  if (u && !u->scheme.empty() && !u->host.empty()) return u->requestURI();
  return std::nullopt;
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// A rooted path with "." and ".." segments resolved and repeated slashes collapsed.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j;
  }
  std::string out;
  for (auto s : segs) {
    out += '/';
    out += s;
  }
  if (out.empty()) return "/";
  if (path.ends_with('/')) out += '/';
  return out;
}

// Where the admission redirect sends a frame that asked for p. Only a plain path of this origin
// is taken: a browser reads "//host", "/\host" and "/<tab>/host" as another host, and white space
// or control characters have no place in a header.
std::string admissionTarget(std::string_view p) {
  if (p.empty() || p[0] != '/' || (p.size() > 1 && p[1] == '/')) return "/";
  for (char ch : p) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == ' ' || isControl(c)) return "/";
  }
  const auto cut = p.find_first_of("?#");
  std::string t = cleanPath(p.substr(0, cut));
  if (cut != std::string_view::npos) t += p.substr(cut);
  std::string out;
  for (char ch : t) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) appendEscaped(out, c);
    else out += ch;
  }
  return out;
}

// A Location of the server's own origin becomes a path on the proxy's; others stay as they are.
std::string proxiedLocation(const serverClient& client, const std::string& location) {
  auto u = kt::parseURL(location);
  if (!u || u->scheme.empty() || !client.sameOrigin(*u)) return location;
  std::string uri = u->requestURI();
  // "//x/..." would name host x to the browser; "/./" keeps the very same path on this origin.
  if (uri.starts_with("//")) uri.insert(0, "/.");
  return uri;
}

// The value of the first cookie of that name, from every Cookie header in order.
std::optional<std::string_view> firstCookie(const bhttp::fields& f, std::string_view name) {
  for (const auto& x : f) {
    if (x.name() != bhttp::field::cookie) continue;
    std::string_view rest = x.value();
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      const std::string_view part = trimOWS(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const auto eq = part.find('=');
      if (eq == std::string_view::npos || trimOWS(part.substr(0, eq)) != name) continue;
      std::string_view v = trimOWS(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return std::nullopt;
}

// ---- replies of the proxy itself ------------------------------------------------------------

struct verdict {
  unsigned status = 0;   // 0: forward the request
  std::string text;      // the plain-text reply
  std::string location;  // a 303 with the admission cookie
};

verdict refuse(unsigned status, const char* text) { return verdict{status, text, {}}; }

verdict admit(const proxyServer& s, const bhttp::request<bhttp::string_body>& req, std::string_view target) {
  const auto q = target.find('?');
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (pathOf(target) == "/__enter") {
    if (!tokenMatches(kt::firstQueryValue(query, "t").value_or(""), s.token)) return refuse(403, msgForbidden);
    return verdict{303, {}, admissionTarget(kt::firstQueryValue(query, "p").value_or(""))};
  }
  const auto lt = firstCookie(req, "lt");
  if (!lt || !tokenMatches(*lt, s.token)) return refuse(403, msgForbidden);
  const std::string_view m = req.method_string();
  if (m != "GET" && m != "HEAD" && m != "POST") return refuse(405, msgMethod);
  return {};
}

template <class Message>
asio::awaitable<bool> writeMessage(tcp::socket& sock, Message& res, bool headOnly) {
  if (!headOnly) {
    auto [ec, n] = co_await bhttp::async_write(sock, res, tok);
    co_return !ec;
  }
  bhttp::serializer<false, typename Message::body_type, typename Message::fields_type> sr(res);
  auto [ec, n] = co_await bhttp::async_write_header(sock, sr, tok);
  co_return !ec;
}

// Writes the proxy's own answer; true when the connection may carry another request.
asio::awaitable<bool> writeVerdict(tcp::socket& sock, const proxyServer& s, const verdict& v, bool head,
                                   bool keepAlive) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(v.status), 11};
  if (v.status == 303) {
    res.set(bhttp::field::location, v.location);
    res.set(bhttp::field::set_cookie, "lt=" + s.token + "; Path=/; HttpOnly; SameSite=Lax");
  } else {
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = v.text + "\n";
  }
  res.keep_alive(keepAlive);
  res.prepare_payload();
  const bool ok = co_await writeMessage(sock, res, head);
  co_return ok && keepAlive;
}

// ---- forwarding -----------------------------------------------------------------------------

using upRequest = bhttp::request<bhttp::string_body>;
using kt::http::responseParser;

// A page connection's own connection to the server, kept between its requests while the server
// keeps it open: the transport of its forwarded requests.
struct upstreamLink {
  std::optional<kt::http::connection> conn;
  beast::flat_buffer buf{kt::http::maxHeaderBytes + relayBytes};  // read ahead of the parser
  std::chrono::steady_clock::time_point idleSince;

  void drop() {
    if (conn) conn->close();
    conn.reset();
    buf.clear();
  }
  // Whether the link can carry the next request: open, idle for a short while only, and with
  // nothing from the server waiting.
  bool ready() {
    return conn && std::chrono::steady_clock::now() - idleSince < kt::http::maxIdleTime &&
           kt::http::reusable(*conn, buf.size());
  }
};

// The request as it goes to the server: the page's own headers less the hop-by-hop ones and the
// forwarding details, with the session's cookies, the server's Referer and Origin, and the page's
// address in X-Forwarded-For.
upRequest rewriteRequest(const proxyServer& s, bhttp::request<bhttp::string_body>& in, const std::string& target,
                         const std::string& remote) {
  const serverClient& c = *s.client;
  upRequest out{in.method(), target, 11};
  out.method_string(in.method_string());
  out.set(bhttp::field::host, c.base().asciiHost);
  std::vector<std::string_view> listed;
  for (const auto& f : in)
    if (f.name() == bhttp::field::connection) addConnectionOptions(f.value(), listed);
  std::optional<std::string_view> origin;
  for (const auto& f : in) {
    const std::string_view name = f.name_string(), value = f.value();
    if (hopByHop(name, listed)) continue;
    if (f.name() == bhttp::field::origin) {
      if (!origin) origin = value;
      continue;
    }
    // Set below, or from the body; forwarding details from the page are not passed on.
    if (sameText(name, "Host") || sameText(name, "Cookie") || sameText(name, "Referer") ||
        sameText(name, "Content-Length") || sameText(name, "Expect") || sameText(name, "X-Forwarded-For") ||
        sameText(name, "X-Forwarded-Host") || sameText(name, "X-Forwarded-Proto") || sameText(name, "Forwarded"))
      continue;
    out.insert(name, value);
  }
  if (std::string jar = c.jar()->cookieHeader(s.base); !jar.empty()) out.set(bhttp::field::cookie, jar);
  out.set(bhttp::field::referer, c.origin() + "/");
  if (origin && !origin->empty()) out.set(bhttp::field::origin, c.origin());
  out.set("X-Forwarded-For", remote);
  out.body() = std::move(in.body());
  if (!out.body().empty() || (out.method() != bhttp::verb::get && out.method() != bhttp::verb::head))
    out.content_length(out.body().size());
  return out;
}

// The server's response head as the page receives it.
void rewriteResponse(const serverClient& c, const bhttp::fields& head, bhttp::response<bhttp::buffer_body>& res) {
  std::vector<std::string_view> listed;
  for (const auto& h : head)
    if (h.name() == bhttp::field::connection) addConnectionOptions(h.value(), listed);
  for (const auto& h : head) {
    const std::string_view name = h.name_string(), value = h.value();
    if (hopByHop(name, listed) || sameText(name, "Content-Length") || sameText(name, "Set-Cookie") ||
        sameText(name, "X-Frame-Options") || sameText(name, "Content-Security-Policy"))
      continue;
    if (h.name() == bhttp::field::location) {
      const std::string loc = proxiedLocation(c, std::string(value));
      if (safeValue(loc)) res.insert(name, loc);
    } else if (safeValue(value)) {
      res.insert(name, value);
    }
  }
}

// A new connection to the server on the link.
asio::awaitable<bool> dialUp(proxyServer& s, upstreamLink& up) {
  up.drop();
  kt::http::endpoint to = kt::http::endpointOf(s.client->base());
  const serverSettings& settings = s.client->settings();
  up.conn.emplace(co_await asio::this_coro::executor);
  // Reads take as much as the buffer has room for: room for a large read from the start.
  up.buf.reserve(64 * 1024);
  if (auto r = co_await kt::http::dial(s.life.ctx, std::move(to), settings.extraRootsPEM, settings.resolve, *up.conn);
      !r) {
    up.drop();
    co_return false;
  }
  co_return true;
}

// Sends out on the link, dialled when it has no connection ready, and reads the response head
// into p (interim answers skipped). A kept connection that fails before any byte of the response
// is dialled again once, when the request may be repeated or nothing of it went out. False: the
// server could not be reached or broke off.
asio::awaitable<bool> exchangeHead(proxyServer& s, upstreamLink& up, const upRequest& out,
                                   std::unique_ptr<responseParser>& p) {
  const bool mayRepeat = kt::http::replayable(out.method_string());
  for (int attempt = 0;; ++attempt) {
    const bool reused = attempt == 0 && up.ready();
    if (!reused && !co_await dialUp(s, up)) co_return false;
    auto [wec, written] = co_await kt::http::onStream(*up.conn, [&](auto& st) { return bhttp::async_write(st, out, tok); });
    if (wec) {
      up.drop();
      if (reused && written == 0 && !s.life.ctx.done()) continue;
      co_return false;
    }
    const error_code rec = co_await kt::http::onStream(*up.conn, [&](auto& st) {
      return kt::http::readFinalHead(st, up.buf, p, out.method() == bhttp::verb::head);
    });
    if (rec) {
      const bool nothingArrived = !p->got_some() && up.buf.size() == 0;
      up.drop();
      if (reused && nothingArrived && mayRepeat && !s.life.ctx.done()) continue;
      co_return false;
    }
    co_return true;
  }
}

// Forwards one admitted request on the connection's link and relays the answer; true when the page
// connection may carry another request. buf is the connection's body buffer, made at its first use.
asio::awaitable<bool> forward(proxyServer& s, tcp::socket& sock, upstreamLink& up,
                              bhttp::request<bhttp::string_body>& req, const std::string& target,
                              const std::string& remote, bool keepAlive, std::unique_ptr<char[]>& buf) {
  const bool head = req.method() == bhttp::verb::head;
  const unsigned version = req.version();
  const upRequest out = rewriteRequest(s, req, target, remote);
  std::unique_ptr<responseParser> p;
  if (!co_await exchangeHead(s, up, out, p) || p->get().result_int() == 101) {
    up.drop();
    co_return co_await writeVerdict(sock, s, refuse(502, msgBadGateway), head, keepAlive);
  }
  const auto& answer = p->get();
  const unsigned status = answer.result_int();

  bhttp::response<bhttp::buffer_body> res;
  res.version(11);
  res.result(status);
  res.reason(answer.reason());
  rewriteResponse(*s.client, answer, res);
  boost::optional<std::uint64_t> length;
  if (!p->chunked()) length = p->content_length();
  const bool noBody = head || status == 204 || status == 304 || (status >= 100 && status < 200);
  if (noBody) {
    if (length && status != 204) res.set(bhttp::field::content_length, std::to_string(*length));
  } else if (length) {
    res.content_length(*length);
  } else if (version >= 11) {
    res.chunked(true);
  } else {
    keepAlive = false;  // the end of the body is the end of the connection
  }
  res.keep_alive(keepAlive);
  // The link carries the next request only after an answer read to its end that keeps it open.
  const auto settle = [&] {
    if (p->is_done() && p->keep_alive()) up.idleSince = std::chrono::steady_clock::now();
    else up.drop();
  };

  bhttp::response_serializer<bhttp::buffer_body> sr(res);
  if (noBody) {
    settle();
    auto [ec, n] = co_await bhttp::async_write_header(sock, sr, tok);
    co_return !ec && keepAlive;
  }
  // The head goes out with the first piece of the body. A body of known length is owed whole, so
  // its pieces are gathered up to a buffer's worth; others go on as they arrive.
  if (!buf) buf.reset(new char[relayBytes]);
  bool ended = false, sent = false;
  while (!ended) {
    std::size_t filled = 0;
    while (!(ended = p->is_done()) && (filled == 0 || (length && filled < relayBytes))) {
      auto& into = p->get().body();
      into.data = buf.get() + filled;
      into.size = relayBytes - filled;
      auto [ec, n] = co_await kt::http::onStream(*up.conn, [&](auto& st) { return bhttp::async_read_some(st, up.buf, *p, tok); });
      filled = relayBytes - into.size;
      into.data = nullptr;
      if (ec && ec != bhttp::error::need_buffer) {
        // The body broke off: before anything went out the page gets the error reply, after that
        // its copy breaks off too.
        up.drop();
        if (!sent) co_return co_await writeVerdict(sock, s, refuse(502, msgBadGateway), head, keepAlive);
        co_return false;
      }
    }
    if (ended) settle();
    auto& b = res.body();
    b.data = filled ? buf.get() : nullptr;
    b.size = filled;
    b.more = !ended;
    auto [ec, w] = co_await bhttp::async_write(sock, sr, tok);
    if (ec && ec != bhttp::error::need_buffer) co_return false;
    sent = true;
  }
  co_return keepAlive;
}

// ---- protocol upgrades (a page's WebSocket) -------------------------------------------------

// The protocol a request asks to switch to ("websocket"), or empty when it asks for none.
std::string upgradeType(const bhttp::fields& f) {
  if (!bhttp::token_list(f[bhttp::field::connection]).exists("upgrade")) return {};
  return std::string(trimOWS(f[bhttp::field::upgrade]));
}

// Copies one direction of an upgraded connection, starting with what was already read, until
// either end stops; bounded by its buffer.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to, beast::flat_buffer& early) {
  if (early.size() > 0) {
    auto [ec, n] = co_await asio::async_write(to, early.data(), tok);
    if (ec) co_return;
    early.consume(early.size());
  }
  std::unique_ptr<char[]> buf(new char[relayBytes]);
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf.get(), relayBytes), tok);
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.get(), n), tok);
      if (wec) co_return;
    }
    if (rec) co_return;
  }
}

// Relays a non-101 answer to an upgrade request as it comes, then ends the connection.
template <class Stream>
asio::awaitable<void> relayAnswer(proxyServer& s, tcp::socket& sock, Stream& up, beast::flat_buffer& ubuf,
                                  responseParser& p) {
  bhttp::response<bhttp::buffer_body> res;
  res.version(11);
  res.result(p.get().result_int());
  res.reason(p.get().reason());
  rewriteResponse(*s.client, p.get(), res);
  if (const auto n = p.content_length()) res.content_length(*n);
  else if (!p.is_done()) res.chunked(true);
  res.keep_alive(false);
  bhttp::response_serializer<bhttp::buffer_body> sr(res);
  std::unique_ptr<char[]> buf(new char[relayBytes]);
  for (;;) {
    std::size_t n = 0;
    if (!p.is_done()) {
      p.get().body().data = buf.get();
      p.get().body().size = relayBytes;
      auto [ec, r] = co_await bhttp::async_read(up, ubuf, p, tok);
      if (ec && ec != bhttp::error::need_buffer) co_return;
      n = relayBytes - p.get().body().size;
    }
    res.body().data = n ? buf.get() : nullptr;
    res.body().size = n;
    res.body().more = !p.is_done();
    auto [wec, w] = co_await bhttp::async_write(sock, sr, tok);
    if (wec && wec != bhttp::error::need_buffer) co_return;
    if (p.is_done() && sr.is_done()) co_return;
  }
}

// Forwards an admitted upgrade request on a new connection of the link to the server and, when
// the server switches to the protocol asked for, relays the bytes both ways until either side
// ends or the proxy closes. The request goes out under the same rules as any other; the answer
// too.
asio::awaitable<void> forwardUpgrade(proxyServer& s, tcp::socket& sock, beast::flat_buffer& pageBuf,
                                     upstreamLink& link, bhttp::request<bhttp::string_body>& in,
                                     const std::string& target, const std::string& remote,
                                     const std::string& protocol) {
  using namespace asio::experimental::awaitable_operators;
  upRequest req = rewriteRequest(s, in, target, remote);
  req.set(bhttp::field::connection, "Upgrade");
  req.set(bhttp::field::upgrade, protocol);

  if (!co_await dialUp(s, link)) {
    co_await writeVerdict(sock, s, refuse(502, msgBadGateway), false, false);
    co_return;
  }
  kt::http::connection& up = *link.conn;
  beast::flat_buffer& upBuf = link.buf;
  responseParser p;
  p.header_limit(static_cast<std::uint32_t>(kt::http::maxHeaderBytes));
  p.body_limit(boost::none);
  const error_code ec = co_await kt::http::onStream(up, [&](auto& st) -> asio::awaitable<error_code> {
    auto [wec, wn] = co_await bhttp::async_write(st, req, tok);
    if (wec) co_return wec;
    auto [rec, rn] = co_await bhttp::async_read_header(st, upBuf, p, tok);
    co_return rec;
  });
  if (ec) {
    co_await writeVerdict(sock, s, refuse(502, msgBadGateway), false, false);
    co_return;
  }
  const auto& answer = p.get();
  if (answer.result_int() != 101) {
    co_await kt::http::onStream(up, [&](auto& st) { return relayAnswer(s, sock, st, upBuf, p); });
    co_return;
  }
  // A switch to anything but what the page asked for is not passed on.
  if (!bhttp::token_list(answer[bhttp::field::connection]).exists("upgrade") ||
      !sameText(trimOWS(answer[bhttp::field::upgrade]), protocol)) {
    co_await writeVerdict(sock, s, refuse(502, msgBadGateway), false, false);
    co_return;
  }
  bhttp::response<bhttp::empty_body> res{bhttp::status::switching_protocols, 11};
  res.reason(answer.reason());
  for (const auto& f : answer) {
    const std::string_view name = f.name_string();
    if (sameText(name, "Set-Cookie") || sameText(name, "X-Frame-Options") ||
        sameText(name, "Content-Security-Policy") || sameText(name, "Content-Length") ||
        !safeValue(f.value()))
      continue;
    res.insert(name, f.value());
  }
  auto [hec, hn] = co_await bhttp::async_write(sock, res, tok);
  if (hec) co_return;
  try {
    co_await kt::http::onStream(up, [&](auto& st) -> asio::awaitable<void> {
      co_await (pump(sock, st, pageBuf) || pump(st, sock, upBuf));
    });
  } catch (const std::exception&) {
    // Cancelled at Close.
  }
  link.drop();
}

asio::awaitable<void> drain(tcp::socket& sock) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::unique_ptr<char[]> buf(new char[relayBytes]);
  for (std::size_t total = 0; total < lingerBytes;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.get(), relayBytes), tok);
    if (ec) co_return;
    total += n;
  }
}

// After refusing a body that was not read, the page may still be sending it: reading on for a
// while lets it see the answer, where closing at once would reset the connection under it.
asio::awaitable<void> linger(tcp::socket& sock) {
  using namespace asio::experimental::awaitable_operators;
  error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer t(co_await asio::this_coro::executor, lingerTime);
  try {
    co_await (drain(sock) || t.async_wait(tok));
  } catch (const std::exception&) {
  }
}

bool parseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

asio::awaitable<void> serveRequests(proxyServer& s, tcp::socket& sock) {
  error_code ec;
  const auto peer = sock.remote_endpoint(ec);
  const std::string remote = ec ? std::string() : peer.address().to_string();
  beast::flat_buffer buf;
  std::unique_ptr<char[]> bodyBuf;
  upstreamLink up;
  for (;;) {
    if (s.isClosed()) co_return;
    bhttp::request_parser<bhttp::string_body> p;
    p.header_limit(static_cast<std::uint32_t>(maxProxiedHeader));
    // The body's limit is applied after the head, so that an announced length over it still
    // gets the head's answer.
    p.body_limit(boost::none);
    auto [hec, hn] = co_await bhttp::async_read_header(sock, buf, p, tok);
    if (hec) {
      if (hec == bhttp::error::header_limit)
        co_await writeVerdict(sock, s, refuse(431, msgHeaderTooLarge), false, false);
      else if (parseError(hec))
        co_await writeVerdict(sock, s, refuse(400, msgBadRequest), false, false);
      co_return;
    }
    auto& req = p.get();
    const bool head = req.method() == bhttp::verb::head;
    const std::string_view raw = req.target();
    const std::optional<std::string> target = originForm(raw);
    verdict v = admit(s, req, target ? std::string_view(*target) : pathOf(raw));
    if (v.status == 0 && !target) v = refuse(400, msgBadRequest);

    if (!p.is_done()) {
      if (p.content_length() && *p.content_length() > maxProxiedBody) {
        if (v.status == 0) v = refuse(413, msgTooLarge);
        co_await writeVerdict(sock, s, v, head, false);
        co_await linger(sock);
        co_return;
      }
      p.body_limit(maxProxiedBody);
      if (v.status == 0 && sameText(req[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(cont.data(), cont.size()), tok);
        if (wec) co_return;
      }
      auto [bec, bn] = co_await bhttp::async_read(sock, buf, p, tok);
      if (bec == bhttp::error::body_limit) {
        // The body is never delivered whole; the rest of it is not read.
        if (v.status == 0) v = refuse(413, msgTooLarge);
        co_await writeVerdict(sock, s, v, head, false);
        co_await linger(sock);
        co_return;
      }
      if (bec) co_return;
    }

    if (const std::string protocol = upgradeType(req); v.status == 0 && !protocol.empty() && req.body().empty()) {
      // The connection belongs to the new protocol from here on.
      co_await forwardUpgrade(s, sock, buf, up, req, *target, remote, protocol);
      co_return;
    }
    const bool keepAlive = req.keep_alive();
    bool again = false;
    if (v.status == 0) again = co_await forward(s, sock, up, req, *target, remote, keepAlive, bodyBuf);
    else again = co_await writeVerdict(sock, s, v, head, keepAlive);
    if (!again) co_return;
  }
}

asio::awaitable<void> servePage(std::shared_ptr<proxyServer> s, std::shared_ptr<pageConn> c) {
  // Cancellation at Close shows as failed operations, not as exceptions.
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    co_await serveRequests(*s, c->sock);
  } catch (const std::exception&) {
    // Memory or the like: the connection ends.
  }
  error_code ec;
  c->sock.shutdown(tcp::socket::shutdown_send, ec);
  c->sock.close(ec);
}

void startConn(const std::shared_ptr<proxyServer>& s, tcp::socket sock) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto c = std::make_shared<pageConn>(std::move(sock));
  if (!s->add(c)) {
    c->sock.close(ec);
    return;
  }
  const auto ex = c->sock.get_executor();
  asio::co_spawn(ex, servePage(s, c), asio::bind_cancellation_slot(c->sig.slot(), [s, c, ex](std::exception_ptr) {
                   c->finished = true;
                   s->ended(c.get());
                   // The signal is bound to the coroutine's last step; it goes in a later handler.
                   asio::post(ex, [c] {});
                 }));
}

}  // namespace

std::string serverProxy::entry(std::string_view path) const {
  return Base + "/__enter?t=" + token + "&p=" + kt::queryEscape(path);
}

void serverProxy::Close() {
  if (!server) return;
  const auto s = server;
  const auto open = s->close().value_or(std::vector<std::shared_ptr<pageConn>>{});
  s->life.cancel();
  if (listener)
    asio::post(listener->get_executor(), [l = listener] {
      error_code ec;
      l->close(ec);
    });
  for (auto& c : open)
    asio::post(c->sock.get_executor(), [c] {
      if (!c->finished) c->sig.emit(asio::cancellation_type::terminal);
      error_code ec;
      c->sock.shutdown(tcp::socket::shutdown_both, ec);
      c->sock.close(ec);
    });
  if (kt::runtime::onPool()) return;
  s->waitQuiet();
}

serverProxy::~serverProxy() { Close(); }

kt::result<std::unique_ptr<serverProxy>> startServerProxy(std::shared_ptr<const serverClient> client) {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) return kt::fail("không lấy được số ngẫu nhiên từ hệ thống");
  std::string token = kt::hexLower(raw);

  auto opened = kt::loopbackListener(asio::make_strand(kt::runtime::io()));
  error_code ec = opened ? error_code() : opened.error();
  const auto port = opened ? opened->local_endpoint(ec).port() : 0;
  if (ec) return kt::fail(kt::error(ec.message()));  // the system's reason, as it gives it
  auto l = std::make_shared<tcp::acceptor>(std::move(*opened));

  auto s = std::make_shared<proxyServer>();
  s->client = client;
  s->token = token;
  const std::string base = client->origin() + "/";
  // In ASCII (the host's IDNA form), as the cookie jar and the transport see the server.
  if (auto u = kt::parseURL(base)) {
    const std::string ascii = u->string();
    if (auto b = boost::urls::parse_uri(ascii)) s->base = *b;
  }
  s->life = kt::withCancel(kt::background());
  s->running = 1;

  auto p = std::make_unique<serverProxy>();
  p->client = std::move(client);
  p->token = std::move(token);
  p->listener = l;
  p->server = s;
  p->Base = "http://127.0.0.1:" + std::to_string(port);
  asio::co_spawn(l->get_executor(),
                 kt::acceptEach(l, [s] { return s->isClosed(); }, [s](tcp::socket sock) { startConn(s, std::move(sock)); }),
                 [s](std::exception_ptr) { s->ended(nullptr); });
  return p;
}

}  // namespace launcher
