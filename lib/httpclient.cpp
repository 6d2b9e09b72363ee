#include "lib/httpclient.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "lib/httpclient_tls.hpp"
#include "lib/httpconn.hpp"
#include "lib/runtime.hpp"
#include "lib/scope.hpp"
#include "lib/url.hpp"

namespace kt::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t maxIdlePerOrigin = 4;
// A redirect's body up to this size is read off, so that its connection can be reused.
constexpr std::size_t redirectDrain = 4096;

using parserT = responseParser;
using messageT = bhttp::request<bhttp::string_body>;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// Control characters other than tab would end or split the header line on the wire.
bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// ---- the one table of failures ------------------------------------------------------------

struct failure {
  std::optional<error> ctxErr;  // the context's error, when it had ended
  error_code ec;
  long verify = X509_V_OK;  // the TLS verification result
};

bool anyOf(const error_code& ec, std::initializer_list<error_code> codes) {
  return std::any_of(codes.begin(), codes.end(), [&](const error_code& c) { return ec == c; });
}

struct failureRule {
  bool (*matches)(const failure&);
  const error* err;
};

// Which error a failed exchange reports: the first row that matches.
const failureRule failureRules[] = {
    // Our own cancellation is the only source of operation_aborted.
    {[](const failure& f) {
       return f.ctxErr ? !is(*f.ctxErr, errDeadlineExceeded) : f.ec == asio::error::operation_aborted;
     },
     &errCanceled},
    {[](const failure& f) { return f.ctxErr.has_value() || f.ec == asio::error::timed_out; }, &errTimeout},
    {[](const failure& f) {
       return f.verify == X509_V_ERR_HOSTNAME_MISMATCH || f.verify == X509_V_ERR_IP_ADDRESS_MISMATCH;
     },
     &errCertWrongHost},
    {[](const failure& f) { return f.verify != X509_V_OK; }, &errCertUntrusted},
    {[](const failure& f) { return f.ec == asio::error::connection_refused; }, &errConnectionRefused},
    {[](const failure& f) {
       return anyOf(f.ec, {asio::error::host_not_found, asio::error::host_not_found_try_again, asio::error::no_data,
                           asio::error::no_recovery, asio::error::service_not_found});
     },
     &errHostNotFound},
    {[](const failure& f) {
       return anyOf(f.ec, {asio::error::eof, asio::error::connection_reset, asio::error::connection_aborted,
                           asio::error::broken_pipe, asio::error::shut_down, asio::error::not_connected,
                           asio::ssl::error::stream_truncated, bhttp::error::partial_message,
                           bhttp::error::end_of_stream});
     },
     &errConnectionBroken},
    {[](const failure& f) { return f.ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category(); },
     &errBadResponse},
    {[](const failure&) { return true; }, &errTransport},
};

error classify(const failure& f) {
  for (const auto& r : failureRules)
    if (r.matches(f)) return *r.err;
  return errTransport;
}

// A context error that reached a caller directly (runtime::run gives it for a context that ended
// before the coroutine ran) in the client's own words.
error ownWords(const error& e) { return is(e, errDeadlineExceeded) ? errTimeout : e; }

template <class T>
result<T> ownWords(result<T> r) {
  if (!r) return fail(ownWords(r.error()));
  return r;
}

// The contexts an exchange observes: its own (the time limit, a child of the caller's) and the
// caller's, which may be seen ending a moment before its child is.
struct scope {
  context own;
  context outer;
  [[nodiscard]] std::optional<error> err() const {
    if (auto e = own.err()) return e;
    return outer.err();
  }
  [[nodiscard]] bool done() const { return own.done() || outer.done(); }
  [[nodiscard]] error failed(error_code ec = {}, long verify = X509_V_OK) const {
    return classify({err(), ec, verify});
  }
};

// ---- targets --------------------------------------------------------------------------------

struct target {
  urls::url url;
  bool tls = false;
  std::string host;  // name or address, without the brackets of an IPv6 literal
  std::string port;
  std::string key;         // the origin: scheme, host and port
  std::string hostHeader;  // host and port as written
  std::string path;        // the request target: path and query
};

std::optional<target> makeTarget(urls::url_view v) {
  target t;
  if (v.scheme_id() == urls::scheme::http) t.tls = false;
  else if (v.scheme_id() == urls::scheme::https) t.tls = true;
  else return std::nullopt;
  if (!v.has_authority() || v.host_type() == urls::host_type::ipvfuture) return std::nullopt;
  t.host = v.host_address();
  if (t.host.empty()) return std::nullopt;
  if (v.has_port() && !v.port().empty()) {
    unsigned long n = 0;
    for (char ch : v.port()) {
      n = n * 10 + static_cast<unsigned long>(ch - '0');  // the parser let only digits through
      if (n > 65535) return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    t.port = std::to_string(n);
    t.hostHeader = std::string(v.encoded_host_and_port());
  } else {
    t.port = t.tls ? "443" : "80";
    t.hostHeader = std::string(v.encoded_host());
  }
  t.key = (t.tls ? "https://" : "http://") + lowerASCII(t.host) + "|" + t.port;
  t.path = std::string(v.encoded_target());
  if (t.path.empty() || t.path[0] != '/') t.path.insert(0, "/");
  t.url = v;
  t.url.normalize_scheme();
  t.url.remove_fragment();
  return t;
}

result<target> checkedTarget(const request& req) {
  if (!isToken(req.method)) return fail(errBadMethod);
  // Read as a standard parser would; what goes on the wire is its ASCII form.
  auto loose = kt::parseURL(req.url);
  if (!loose || loose->scheme.empty()) return fail(errBadURL);
  const std::string ascii = loose->string();
  auto parsed = urls::parse_uri(ascii);
  if (!parsed) return fail(errBadURL);
  auto t = makeTarget(*parsed);
  if (!t) return fail(errBadURL);
  for (const auto& h : req.headers)
    if (!isToken(h.name) || !isFieldValue(h.value)) return fail(errorf("%w %q", errBadHeader, h.name));
  return std::move(*t);
}

// ---- connections ----------------------------------------------------------------------------

// Bytes a connection buffers ahead of the parser: a header block, and a read's worth of body.
constexpr std::size_t connBufferBytes = maxHeaderBytes + 64 * 1024;

// A connection of a client: its origin, and the bytes read ahead of the parser.
struct conn : connection {
  // Reads take as much as the buffer has room for, so it starts with room for a large read.
  explicit conn(const asio::any_io_executor& ex) : connection(ex), buf(connBufferBytes) { buf.reserve(64 * 1024); }
  std::string key;
  beast::flat_buffer buf;
  std::chrono::steady_clock::time_point idleSince;
};

// Closes the watched socket (or gives up the watched name lookup) of a coroutine when a context
// ends. Must live in a coroutine on a strand: the closing is posted to that strand.
class abortWatch {
 public:
  abortWatch(const context& ctx, const asio::any_io_executor& ex) : watched_(std::make_shared<targets>()) {
    reg_ = afterFunc(ctx, [ex, weak = std::weak_ptr<targets>(watched_)] {
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->fire();
      });
    });
  }
  abortWatch(const abortWatch&) = delete;
  abortWatch& operator=(const abortWatch&) = delete;
  ~abortWatch() {
    reg_.stop();
    clear();
  }
  void watch(tcp::socket* s) { watched_->sock = s; }
  void watch(asio::steady_timer* lookup) { watched_->lookup = lookup; }
  void clear() {
    watched_->sock = nullptr;
    watched_->lookup = nullptr;
  }

 private:
  struct targets {
    tcp::socket* sock = nullptr;
    asio::steady_timer* lookup = nullptr;
    void fire() {
      if (lookup) lookup->expires_at(asio::steady_timer::time_point{});  // past: the wait ends now
      if (sock) {
        error_code ec;
        sock->close(ec);
      }
    }
  };
  std::shared_ptr<targets> watched_;
  afterFuncHandle reg_;
};

// The name or address the certificate must be for, and SNI for a name.
result<> setupPeer(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* p = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  error_code notAddress;
  (void)asio::ip::make_address(host, notAddress);
  if (!notAddress) {
    if (X509_VERIFY_PARAM_set1_ip_asc(p, host.c_str()) != 1) return fail(errBadURL);
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || X509_VERIFY_PARAM_set1_host(p, host.c_str(), 0) != 1)
      return fail(errBadURL);
  }
  return {};
}

using addresses = std::expected<std::vector<tcp::endpoint>, error_code>;

addresses systemLookup(const std::string& host, const std::string& port) {
  asio::io_context io;  // the blocking lookup runs on the calling thread
  tcp::resolver r(io);
  error_code ec;
  const auto found = r.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected(ec);
  std::vector<tcp::endpoint> out;
  for (const auto& e : found) out.push_back(e.endpoint());
  if (out.empty()) return std::unexpected(make_error_code(asio::error::host_not_found));
  return out;
}

// One lookup on a thread of its own. The waiting coroutine's timer ends when the answer is in or
// when w gives the lookup up; an answer that comes later is dropped with the last reference.
struct pendingLookup {
  explicit pendingLookup(const asio::any_io_executor& ex) : ready(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer ready;
  std::mutex mu;
  std::optional<addresses> answer;
  bool gone = false;  // nobody waits any more: a late answer touches nothing of the network runtime
};

// The endpoint of an address written in digits, as the system's lookup would give it: no thread
// is needed. Not for a scoped IPv6 address, whose zone the system resolves.
std::optional<tcp::endpoint> literalEndpoint(const endpoint& to) {
  error_code notAddress;
  const auto a = asio::ip::make_address(to.host, notAddress);
  if (notAddress || (a.is_v6() && a.to_v6().scope_id() != 0)) return std::nullopt;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(to.port.data(), to.port.data() + to.port.size(), port);
  if (ec != std::errc() || end != to.port.data() + to.port.size() || port == 0 || port > 65535) return std::nullopt;
  return tcp::endpoint(a, static_cast<unsigned short>(port));
}

asio::awaitable<addresses> lookup(const resolveFunc& resolve, const endpoint& to, abortWatch& w) {
  if (!resolve)
    if (auto e = literalEndpoint(to)) co_return std::vector<tcp::endpoint>{*e};
  const auto ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<pendingLookup>(ex);
  std::thread([p, ex, resolve, host = to.host, port = to.port] {
    addresses a = std::unexpected(error_code());
    try {
      a = resolve ? resolve(host, port) : systemLookup(host, port);
    } catch (const std::exception&) {
      a = std::unexpected(make_error_code(asio::error::host_not_found));
    }
    bool waited = false;
    {
      std::lock_guard lock(p->mu);
      p->answer = std::move(a);
      waited = !p->gone;
    }
    if (waited) asio::post(ex, [p] { p->ready.expires_at(asio::steady_timer::time_point{}); });
  }).detach();
  w.watch(&p->ready);
  (void)co_await p->ready.async_wait(tok);
  w.clear();
  std::lock_guard lock(p->mu);
  p->gone = true;
  if (!p->answer) co_return std::unexpected(make_error_code(asio::error::operation_aborted));
  co_return std::move(*p->answer);
}

// Opens c: name lookup, TCP connect and, with tlsCtx, the TLS handshake; w aborts each step when
// the exchange's context ends. The counters, when given, count the connections and handshakes.
asio::awaitable<result<>> openConnection(const scope& sc, abortWatch& w, const endpoint& to,
                                         const resolveFunc& resolve, std::shared_ptr<asio::ssl::context> tlsCtx,
                                         connection& c, std::atomic<std::uint64_t>* connections,
                                         std::atomic<std::uint64_t>* handshakes) {
  auto endpoints = co_await lookup(resolve, to, w);
  if (!endpoints || sc.done()) co_return fail(sc.failed(endpoints ? error_code() : endpoints.error()));

  w.watch(&c.sock);
  auto [cec, ep] = co_await asio::async_connect(c.sock, *endpoints, tok);
  w.clear();
  if (cec || sc.done()) co_return fail(sc.failed(cec));
  if (connections) connections->fetch_add(1, std::memory_order_relaxed);
  error_code ignored;
  c.sock.set_option(tcp::no_delay(true), ignored);
  if (!tlsCtx) co_return result<>{};

  c.tlsContext = std::move(tlsCtx);
  c.tls.emplace(std::move(c.sock), *c.tlsContext);
  if (auto r = setupPeer(c.tls->native_handle(), to.host); !r) co_return r;
  w.watch(&c.lowest());
  auto [hec] = co_await c.tls->async_handshake(asio::ssl::stream_base::client, tok);
  w.clear();
  if (hec || sc.done()) co_return fail(sc.failed(hec, SSL_get_verify_result(c.tls->native_handle())));
  if (handshakes) handshakes->fetch_add(1, std::memory_order_relaxed);
  co_return result<>{};
}

// The headers that carry the caller's credentials.
bool sensitiveHeader(std::string_view name) {
  return equalFoldASCII(name, "Authorization") || equalFoldASCII(name, "Www-Authenticate") ||
         equalFoldASCII(name, "Cookie") || equalFoldASCII(name, "Cookie2");
}

bool sameOrSubdomain(std::string_view first, std::string_view next) {
  const std::string a = lowerASCII(first), b = lowerASCII(next);
  return a == b || (b.size() > a.size() && b.ends_with(a) && b[b.size() - a.size() - 1] == '.');
}

// Whether the caller's credentials go on from the first target to next after a redirect: the same
// scheme and port, on the same host or one of its subdomains.
bool carriesCredentials(const target& first, const target& next) {
  return first.tls == next.tls && first.port == next.port && sameOrSubdomain(first.host, next.host);
}

bool redirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace

// ---- client state ---------------------------------------------------------------------------

namespace detail {

struct clientState {
  options opt;

  std::once_flag tlsOnce;
  result<std::shared_ptr<asio::ssl::context>> tls = fail(errTransport);

  std::mutex mu;  // guards idle; held only to move entries in and out
  std::vector<std::unique_ptr<conn>> idle;

  std::atomic<std::uint64_t> connections{0}, handshakes{0};

  const result<std::shared_ptr<asio::ssl::context>>& tlsContext() {
    std::call_once(tlsOnce, [this] { tls = tlsClientContext(opt.extraRootsPEM); });
    return tls;
  }

  std::unique_ptr<conn> takeIdle(const std::string& key) {
    std::vector<std::unique_ptr<conn>> stale;  // closed after the lock
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    for (auto i = idle.size(); i-- > 0;) {
      if (idle[i]->key != key) continue;
      auto c = std::move(idle[i]);
      idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      if (now - c->idleSince < maxIdleTime && reusable(*c, c->buf.size())) return c;
      stale.push_back(std::move(c));
    }
    return nullptr;
  }

  void putIdle(std::unique_ptr<conn> c) {
    std::vector<std::unique_ptr<conn>> dropped;
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    std::size_t same = 0;
    for (auto i = idle.size(); i-- > 0;) {
      if (now - idle[i]->idleSince >= maxIdleTime) {
        dropped.push_back(std::move(idle[i]));
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (idle[i]->key == c->key) {
        ++same;
      }
    }
    if (same >= maxIdlePerOrigin) {
      dropped.push_back(std::move(c));
      return;
    }
    c->idleSince = now;
    idle.push_back(std::move(c));
  }

  static bodyReader makeReader(std::unique_ptr<exchange> x);
  // The body bytes of b that already arrived, at most want, without waiting.
  static std::string takeBuffered(bodyReader& b, std::size_t want);
};

// An exchange whose response header has arrived: the connection, the parser positioned at the
// body, and the exchange's contexts.
struct exchange {
  std::shared_ptr<clientState> client;
  std::unique_ptr<conn> link;
  std::unique_ptr<parserT> parser;
  scope sc;
  cancelFunc cancel;  // of sc.own, for the exchange that owns it
  bool keepAlive = true;
  bool finished = false;
  std::optional<error> failed;

  exchange() = default;
  exchange(const exchange&) = delete;
  exchange& operator=(const exchange&) = delete;
  ~exchange() { end(); }

  void end() {
    // A connection that finish() did not hand back is closed on the network runtime, after whoever
    // waits for this exchange has its answer: closing a TLS connection takes a while.
    if (link) asio::post(runtime::io(), [c = std::move(link)]() mutable { c.reset(); });
    cancel();
    cancel = cancelFunc();
  }

  // The whole body has been read: the connection goes back to the client when it can serve
  // another request.
  void finish() {
    finished = true;
    if (link && keepAlive && parser->keep_alive() && parser->get().result_int() != 101 && link->buf.size() == 0 &&
        link->lowest().is_open())
      client->putIdle(std::move(link));
    link.reset();
  }

  void broke(const error& e) {
    failed = e;
    link.reset();
  }

  // Reads the next bytes of the body into out; with fill, goes on until out is full or the body
  // ends (bytes read before a failure are given first, the failure on the next call).
  asio::awaitable<result<std::size_t>> read(std::span<char> out, bool fill = false) {
    if (finished) co_return 0;
    if (failed) co_return fail(*failed);
    if (out.empty()) co_return 0;
    if (!link) co_return fail(errConnectionBroken);
    if (sc.done()) {
      broke(sc.failed());
      co_return fail(*failed);
    }
    abortWatch w(sc.own, co_await asio::this_coro::executor);
    w.watch(&link->lowest());
    auto& body = parser->get().body();
    std::size_t total = 0;
    for (;;) {
      body.data = out.data() + total;
      body.size = out.size() - total;
      auto [ec, n] = co_await onStream(*link, [&](auto& s) { return bhttp::async_read_some(s, link->buf, *parser, tok); });
      if (ec == bhttp::error::need_buffer) ec = {};
      total = out.size() - body.size;
      body.data = nullptr;
      if (ec) {
        w.clear();
        broke(sc.failed(ec));
        if (total > 0) co_return total;
        co_return fail(*failed);
      }
      if (parser->is_done()) {
        w.clear();
        finish();
        co_return total;
      }
      if (total > 0 && (!fill || total == out.size())) co_return total;
    }
  }

  // Parses body bytes that already arrived (with the header, say) into out, without waiting and
  // without touching the network; the number of bytes given. A malformed body is remembered for
  // the next read.
  std::size_t readBuffered(std::span<char> out) {
    if (finished || failed || !link || out.empty() || link->buf.size() == 0 || sc.done()) return 0;
    auto& body = parser->get().body();
    std::size_t total = 0;
    while (link->buf.size() > 0 && total < out.size() && !parser->is_done()) {
      body.data = out.data() + total;
      body.size = out.size() - total;
      error_code ec;
      const std::size_t used = parser->put(link->buf.data(), ec);
      link->buf.consume(used);
      total = out.size() - body.size;
      body.data = nullptr;
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) break;
      if (ec) {
        broke(sc.failed(ec));
        break;
      }
      if (used == 0) break;
    }
    if (!failed && parser->is_done()) finish();
    return total;
  }

  // Reads off a small rest of the body so that the connection can be reused.
  asio::awaitable<void> drain(std::size_t max) {
    char buf[1024];
    std::size_t total = 0;
    while (!finished && !failed && total <= max) {
      auto r = co_await read(buf);
      if (!r || *r == 0) break;
      total += *r;
    }
  }
};

bodyReader clientState::makeReader(std::unique_ptr<exchange> x) { return bodyReader(std::move(x)); }

std::string clientState::takeBuffered(bodyReader& b, std::size_t want) {
  std::string out;
  // The body bytes are never more than the bytes buffered ahead of the parser.
  while (b.exchange_ && !b.exchange_->finished && b.exchange_->link && out.size() < want) {
    const std::size_t room = std::min({std::size_t{64 * 1024}, want - out.size(), b.exchange_->link->buf.size()});
    if (room == 0) break;
    const std::size_t old = out.size();
    out.resize(old + room);
    const std::size_t n = b.exchange_->readBuffered(std::span<char>(out.data() + old, room));
    out.resize(old + n);
    if (n == 0) break;
  }
  return out;
}

}  // namespace detail

using detail::clientState;
using detail::exchange;

namespace {

// A new connection of the client to t.
asio::awaitable<result<std::unique_ptr<conn>>> newConn(std::shared_ptr<clientState> s, const scope& sc,
                                                       const target& t, abortWatch& w) {
  std::shared_ptr<asio::ssl::context> tlsCtx;
  if (t.tls) {
    const auto& r = s->tlsContext();
    if (!r) co_return fail(r.error());
    tlsCtx = *r;
  }
  auto c = std::make_unique<conn>(runtime::io().get_executor());
  c->key = t.key;
  // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice.
  const endpoint to{t.host, t.port, t.tls};
  auto r = co_await openConnection(sc, w, to, s->opt.resolve, std::move(tlsCtx), *c, &s->connections,
                                   &s->handshakes);
  if (!r) co_return fail(r.error());
  co_return c;
}

struct started {
  std::unique_ptr<conn> link;
  std::unique_ptr<parserT> parser;
};

// Sends msg to t and reads the response header, on an idle connection when there is one. A
// reused connection that fails before any byte of the response is retried once on a new
// connection when the request may be repeated (or nothing of it was sent).
asio::awaitable<result<started>> roundTrip(std::shared_ptr<clientState> s, const scope& sc, const target& t,
                                           const messageT& msg, abortWatch& w) {
  const bool mayRepeat = replayable(std::string_view(msg.method_string()));
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<conn> c = attempt == 0 ? s->takeIdle(t.key) : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      auto d = co_await newConn(s, sc, t, w);
      if (!d) co_return fail(d.error());
      c = std::move(*d);
    }
    if (sc.done()) co_return fail(sc.failed());
    w.watch(&c->lowest());
    auto [wec, written] = co_await onStream(*c, [&](auto& st) { return bhttp::async_write(st, msg, tok); });
    if (wec) {
      w.clear();
      if (reused && attempt == 0 && written == 0 && !sc.done()) continue;
      co_return fail(sc.failed(wec));
    }
    std::unique_ptr<parserT> p;
    const error_code rec = co_await onStream(
        *c, [&](auto& st) { return readFinalHead(st, c->buf, p, msg.method() == bhttp::verb::head); });
    if (rec) {
      w.clear();
      const bool nothingArrived = !p->got_some() && c->buf.size() == 0;
      if (reused && attempt == 0 && nothingArrived && mayRepeat && !sc.done()) continue;
      co_return fail(sc.failed(rec));
    }
    w.clear();
    co_return started{std::move(c), std::move(p)};
  }
}

messageT buildMessage(const clientState& s, const target& t, const std::string& method,
                      const std::vector<header>& headers, const std::string& body) {
  messageT msg;
  msg.version(11);
  msg.method_string(method);
  msg.target(t.path);
  msg.set(bhttp::field::host, t.hostHeader);
  std::string cookie;
  for (const auto& h : headers) {
    if (equalFoldASCII(h.name, "Host") || equalFoldASCII(h.name, "Content-Length") ||
        equalFoldASCII(h.name, "Transfer-Encoding"))
      continue;
    if (equalFoldASCII(h.name, "Cookie")) {
      if (h.value.empty()) continue;
      if (!cookie.empty()) cookie += "; ";
      cookie += h.value;
      continue;
    }
    msg.insert(h.name, h.value);
  }
  if (s.opt.jar) {
    const std::string fromJar = s.opt.jar->cookieHeader(t.url);
    if (!fromJar.empty()) {
      if (!cookie.empty()) cookie += "; ";
      cookie += fromJar;
    }
  }
  if (!cookie.empty()) msg.set(bhttp::field::cookie, cookie);
  if (!body.empty() || (method != "GET" && method != "HEAD")) {
    msg.body() = body;
    msg.content_length(body.size());
  }
  return msg;
}

response toResponse(const parserT& p, const target& t) {
  const auto& m = p.get();
  response r;
  r.status = static_cast<int>(m.result_int());
  r.reason = std::string(m.reason());
  for (const auto& f : m) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  r.url = std::string(t.url.buffer());
  return r;
}

asio::awaitable<result<openResponse>> doOpen(std::shared_ptr<clientState> s, context ctx, request req) {
  auto checked = checkedTarget(req);
  if (!checked) co_return fail(checked.error());
  target t = std::move(*checked);
  auto [xctx, xcancel] = s->opt.timeout > std::chrono::milliseconds::zero() ? withTimeout(ctx, s->opt.timeout)
                                                                            : withCancel(ctx);
  auto guard = onScopeExit([xcancel] { xcancel(); });
  const scope sc{xctx, ctx};
  abortWatch w(xctx, co_await asio::this_coro::executor);

  std::string method = req.method;
  std::string body = std::move(req.body);
  std::vector<header> headers = std::move(req.headers);
  const target first = t;
  for (;;) {
    const messageT msg = buildMessage(*s, t, method, headers, body);
    auto rt = co_await roundTrip(s, sc, t, msg, w);
    if (!rt) co_return fail(rt.error());

    auto x = std::make_unique<exchange>();
    x->client = s;
    x->link = std::move(rt->link);
    x->parser = std::move(rt->parser);
    x->sc = sc;
    x->keepAlive = msg.keep_alive();
    response head = toResponse(*x->parser, t);
    if (s->opt.jar) {
      auto cookies = head.values("Set-Cookie");
      if (!cookies.empty()) s->opt.jar->setCookies(t.url, cookies);
    }
    if (x->parser->is_done()) x->finish();

    const std::string location = head.get("Location");
    if (!s->opt.redirect || !redirectStatus(head.status) || location.empty()) {
      x->cancel = xcancel;
      guard.dismiss();
      co_return openResponse{std::move(head), clientState::makeReader(std::move(x))};
    }

    auto loose = kt::parseURL(location);
    if (!loose) co_return fail(errBadRedirect);
    const std::string ascii = loose->string();
    auto ref = urls::parse_uri_reference(ascii);
    if (!ref) co_return fail(errBadRedirect);
    urls::url next = t.url;
    if (!next.resolve(*ref)) co_return fail(errBadRedirect);
    next.normalize_scheme();
    // The rule sees every target, also those the client could not follow (another scheme, a port
    // out of range), so that its refusal is the one reported.
    if (auto ok = s->opt.redirect(next); !ok) co_return fail(ok.error());
    auto nt = makeTarget(next);
    if (!nt) co_return fail(errBadRedirect);
    co_await x->drain(redirectDrain);
    x.reset();

    if (head.status != 307 && head.status != 308) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.clear();
      std::erase_if(headers, [](const header& h) {
        return equalFoldASCII(h.name, "Content-Type") || equalFoldASCII(h.name, "Content-Length");
      });
    }
    if (!carriesCredentials(first, *nt))
      std::erase_if(headers, [](const header& h) { return sensitiveHeader(h.name); });
    t = std::move(*nt);
  }
}

// The coroutine boundary: exceptions (an ended context seen by the coroutine machinery, memory)
// become errors here.
asio::awaitable<result<openResponse>> openGuarded(std::shared_ptr<clientState> s, context ctx, request req) {
  try {
    co_return co_await doOpen(std::move(s), ctx, std::move(req));
  } catch (const boost::system::system_error& e) {
    co_return fail(classify({ctx.err(), e.code()}));
  } catch (const std::exception&) {
    co_return fail(ctx.err() ? classify({ctx.err()}) : errTransport);
  }
}

// The rest of body after the bytes of out, at most limit bytes in all (one more is read to see
// whether it went on).
asio::awaitable<result<std::string>> readRest(bodyReader& body, context ctx, std::size_t limit, bool& truncated,
                                              std::string out = {}) {
  const std::size_t want = limit == unlimited ? unlimited : limit + 1;
  truncated = false;
  while (!body.finished() && out.size() < want) {
    const std::size_t room = std::min<std::size_t>(64 * 1024, want - out.size());
    const std::size_t old = out.size();
    out.resize(old + room);
    result<std::size_t> n = fail(errTransport);
    try {
      n = co_await body.asyncRead(std::span<char>(out.data() + old, room));
    } catch (const boost::system::system_error& e) {
      n = fail(classify({ctx.err(), e.code()}));
    }
    if (!n) co_return fail(n.error());
    out.resize(old + *n);
  }
  if (out.size() > limit) {
    truncated = true;
    out.resize(limit);
  }
  co_return out;
}

asio::awaitable<result<response>> sendGuarded(std::shared_ptr<clientState> s, context ctx, request req,
                                              std::size_t limit) {
  auto o = co_await openGuarded(std::move(s), ctx, std::move(req));
  if (!o) co_return fail(o.error());
  response r = std::move(o->head);
  auto body = co_await readRest(o->body, ctx, limit, r.truncated);
  if (!body) co_return fail(body.error());
  r.body = std::move(*body);
  co_return r;
}

}  // namespace

// ---- public surface ---------------------------------------------------------------------------

std::string response::get(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFoldASCII(h.name, name)) return h.value;
  return {};
}

std::vector<std::string> response::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (equalFoldASCII(h.name, name)) out.push_back(h.value);
  return out;
}

std::string response::statusText() const {
  std::string s = std::to_string(status);
  if (!reason.empty()) s += " " + reason;
  return s;
}

bodyReader::bodyReader() = default;
bodyReader::bodyReader(std::unique_ptr<detail::exchange> x) : exchange_(std::move(x)) {}
bodyReader::bodyReader(bodyReader&&) noexcept = default;
bodyReader& bodyReader::operator=(bodyReader&&) noexcept = default;
bodyReader::~bodyReader() = default;

result<std::size_t> bodyReader::read(std::span<char> buf) {
  if (!exchange_) return 0;
  // What arrived with the header is taken on this thread; the rest comes in one hand-off to the
  // pool per buffer, not one per piece that arrives.
  const std::size_t got = exchange_->readBuffered(buf);
  if (exchange_->finished || got == buf.size()) return got;
  auto more = ownWords(runtime::run(exchange_->sc.own, [x = exchange_.get(), rest = buf.subspan(got)] { return x->read(rest, true); }));
  if (!more) return got > 0 ? result<std::size_t>(got) : more;
  return got + *more;
}

asio::awaitable<result<std::size_t>> bodyReader::asyncRead(std::span<char> buf) {
  if (!exchange_) co_return 0;
  if (const std::size_t got = exchange_->readBuffered(buf); got > 0 || exchange_->finished) co_return got;
  co_return co_await exchange_->read(buf);
}

bool bodyReader::finished() const { return !exchange_ || exchange_->finished; }

void bodyReader::close() { exchange_.reset(); }

client::client(options o) : state_(std::make_shared<clientState>()) { state_->opt = std::move(o); }

result<response> client::send(const context& ctx, const request& req, std::size_t limit) const {
  return ownWords(runtime::run(ctx, [s = state_, ctx, req, limit] { return sendGuarded(s, ctx, req, limit); }));
}

result<openResponse> client::open(const context& ctx, const request& req) const {
  return ownWords(runtime::run(ctx, [s = state_, ctx, req] { return openGuarded(s, ctx, req); }));
}

asio::awaitable<result<response>> client::asyncSend(context ctx, request req, std::size_t limit) const {
  return sendGuarded(state_, std::move(ctx), std::move(req), limit);
}

asio::awaitable<result<openResponse>> client::asyncOpen(context ctx, request req) const {
  return openGuarded(state_, std::move(ctx), std::move(req));
}

counters client::stats() const {
  return {state_->connections.load(std::memory_order_relaxed), state_->handshakes.load(std::memory_order_relaxed)};
}

endpoint endpointOf(const parsedURL& u) {
  const bool tls = u.scheme == "https";
  return endpoint{u.asciiHostname, !u.port.empty() ? u.port : tls ? "443" : "80", tls};
}

bool replayable(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool reusable(connection& c, std::size_t buffered) {
  tcp::socket& s = c.lowest();
  if (!s.is_open() || buffered != 0) return false;
  if (c.tls && SSL_has_pending(c.tls->native_handle())) return false;
  return !detail::readableNow(s.native_handle());
}

void connection::close() noexcept {
  error_code ec;
  tcp::socket& s = lowest();
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

// Loading the system's roots takes tens of milliseconds, so everything with the same trust shares
// one context; a configured context is safe for use by many connections at once.
result<std::shared_ptr<asio::ssl::context>> tlsClientContext(const std::string& extraRootsPEM) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<asio::ssl::context>> made;
  std::lock_guard lock(mu);
  if (auto it = made.find(extraRootsPEM); it != made.end()) return it->second;
  auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
  if (auto r = detail::setupTrust(c->native_handle(), extraRootsPEM); !r) return fail(r.error());
  if (made.size() >= 16) made.clear();  // only tests use more than one set of roots
  made.emplace(extraRootsPEM, c);
  return c;
}

asio::awaitable<result<>> dial(context ctx, endpoint to, std::string extraRootsPEM, resolveFunc resolve,
                               connection& c) {
  try {
    std::shared_ptr<asio::ssl::context> tlsCtx;
    if (to.tls) {
      auto r = tlsClientContext(extraRootsPEM);
      if (!r) co_return fail(r.error());
      tlsCtx = std::move(*r);
    }
    const scope sc{ctx, ctx};
    if (sc.done()) co_return fail(sc.failed());
    abortWatch w(ctx, co_await asio::this_coro::executor);
    co_return co_await openConnection(sc, w, to, resolve, std::move(tlsCtx), c, nullptr, nullptr);
  } catch (const boost::system::system_error& e) {
    co_return fail(classify({ctx.err(), e.code()}));
  } catch (const std::exception&) {
    co_return fail(ctx.err() ? classify({ctx.err()}) : errTransport);
  }
}

error transportError(const error_code& ec) { return classify({std::nullopt, ec}); }

result<std::string> readBody(bodyReader& body, std::size_t limit, bool& truncated) {
  // A body that came with the header is taken on this thread; only one still on its way costs a
  // hand-off to the pool.
  const std::size_t want = limit == unlimited ? unlimited : limit + 1;
  std::string out = clientState::takeBuffered(body, want);
  if (!body.finished() && out.size() < want)
    return ownWords(runtime::run(background(), [&] {
      return readRest(body, background(), limit, truncated, std::move(out));
    }));
  truncated = out.size() > limit;
  if (truncated) out.resize(limit);
  return out;
}

asio::awaitable<result<std::string>> asyncReadBody(bodyReader& body, std::size_t limit, bool& truncated) {
  return readRest(body, background(), limit, truncated);
}

result<> checkRequest(const request& req) {
  auto t = checkedTarget(req);
  if (!t) return fail(t.error());
  return {};
}

error requestError(std::string_view method, std::string_view url, const error& cause) {
  std::string op = lowerASCII(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return errorf("%s %q: %w", op, url, cause);
}

// ---- trust ------------------------------------------------------------------------------------

namespace detail {

result<> addRoots(SSL_CTX* ctx, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return fail(errBadRoots);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  ERR_clear_error();  // the end of the text reads as an error
  if (added == 0) return fail(errBadRoots);
  return {};
}

}  // namespace detail

}  // namespace kt::http
