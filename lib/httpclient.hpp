// An HTTP/1.1 client over plain TCP or TLS, running as coroutines on the network runtime and
// offered in blocking form to the layers above.
//
// Policy per client: a cookie jar, an overall time limit per exchange (connecting, sending,
// waiting and reading the whole body), and a redirect rule (by default redirects are not
// followed: a 3xx is the final response). It adds no header of its own beyond Host,
// Content-Length, Cookie (from the jar) and what the caller sets.
//
// Connections are kept alive: a client reuses its idle connection to the same origin (scheme,
// host and port). A connection whose response was not read to its end, or that the server closes,
// is not reused. A reused connection that fails before any byte of the response arrived is
// retried once on a new connection when the method is safe to repeat (GET, HEAD, OPTIONS,
// TRACE) or when nothing was sent.
//
// Failures of the transport are the bare causes below (and errCanceled of lib/context.hpp), in
// the player's words; requestError() gives the form that names the request.
//
// Thread safety: a client may be used by several tasks at once. Blocking functions must not be
// called on a pool thread; the coroutine forms must be awaited from a coroutine that runs on a
// strand (runtime::run and runtime::spawn give one).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url_view.hpp>

#include "lib/context.hpp"
#include "lib/cookiejar.hpp"
#include "lib/error.hpp"

namespace kt::http {

// Transport failures. A cancelled exchange fails with kt::errCanceled.
inline const error errConnectionRefused{"máy chủ từ chối kết nối"};
inline const error errTimeout{"hết thời gian chờ máy chủ"};
inline const error errHostNotFound{"không tìm thấy máy chủ"};
inline const error errCertUntrusted{"chứng chỉ của máy chủ không đáng tin cậy"};
inline const error errCertWrongHost{"chứng chỉ không dành cho máy chủ này"};
inline const error errConnectionBroken{"kết nối tới máy chủ bị ngắt"};
inline const error errBadResponse{"máy chủ trả phản hồi HTTP không hợp lệ"};
inline const error errTransport{"không kết nối được tới máy chủ"};
// A Location that cannot be followed (unparsable, or not an http(s) URL with a host).
inline const error errBadRedirect{"máy chủ chuyển hướng tới địa chỉ không hợp lệ"};

// Requests that cannot be sent (see checkRequest).
inline const error errBadURL{"địa chỉ yêu cầu không hợp lệ"};
inline const error errBadMethod{"phương thức yêu cầu không hợp lệ"};
inline const error errBadHeader{"tiêu đề yêu cầu không hợp lệ"};

// The largest response header block accepted.
inline constexpr std::size_t maxHeaderBytes = 64 * 1024;
// A limit for send() that reads the body whole.
inline constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

struct header {
  std::string name, value;
  friend bool operator==(const header&, const header&) = default;
};

struct request {
  std::string method = "GET";
  std::string url;              // absolute http or https URL
  std::vector<header> headers;  // sent as given, except Host, Content-Length and Transfer-Encoding
                                // (the client's own); Cookie values are joined with the jar's
  std::string body;             // empty: no body (and no Content-Length for GET and HEAD)
};

struct response {
  int status = 0;
  std::string reason;
  std::vector<header> headers;  // in arrival order
  std::string url;              // the URL that answered (the last one after redirects)
  std::string body;             // send(): the body, at most `limit` bytes
  bool truncated = false;       // send(): the body went on beyond `limit`

  // The first value of the header (name compared without regard to case), or "".
  [[nodiscard]] std::string get(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> values(std::string_view name) const;
  // The status line's text: "404 Not Found".
  [[nodiscard]] std::string statusText() const;
};

// Asked for each redirect the client would follow (301, 302, 303, 307 or 308 with a Location),
// with the resolved target (its scheme in lower case, its host in ASCII form, the rest as the
// server wrote it, escaped where it must be), also a target the client could not follow (another
// scheme, a port out of range); an error ends the exchange with that error. Called on a pool
// thread: it must not block. 301, 302 and 303
// turn a method other than GET or HEAD into GET without a body; Authorization and Cookie headers
// set by the caller go only to the first host and its subdomains, with the first scheme and port.
using redirectRule = std::function<result<>(boost::urls::url_view target)>;

// A blocking name lookup: the addresses of host, port given in digits. Each lookup runs on a
// thread of its own, so that lookups run side by side and one that a time limit or a cancelled
// context abandons is left behind at once (its late answer is dropped). Empty: the system's.
using resolveFunc = std::function<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, boost::system::error_code>(
    const std::string& host, const std::string& port)>;

struct options {
  std::shared_ptr<cookieJar> jar;               // null: no cookies
  std::chrono::milliseconds timeout{0};         // per exchange; 0: none
  redirectRule redirect;                        // empty: never follow
  std::string extraRootsPEM;                    // tests only: further trusted CA certificates
  resolveFunc resolve;                          // tests only: a lookup of their own
};

struct counters {
  std::uint64_t connections = 0;  // TCP connections opened
  std::uint64_t handshakes = 0;   // TLS handshakes completed
};

namespace detail {
struct clientState;
struct exchange;
}  // namespace detail

// The body of an open response. Reading it to its end hands the connection back for reuse;
// dropping it earlier closes the connection. Move-only; one read at a time.
class bodyReader {
 public:
  bodyReader();
  bodyReader(bodyReader&&) noexcept;
  bodyReader& operator=(bodyReader&&) noexcept;
  ~bodyReader();

  // Reads the next piece into buf: the number of bytes, 0 only at the end of the body (or for an
  // empty buf). Bounded by the exchange's time limit and the context it was opened with.
  // Blocking; not on a pool thread. It fills buf unless the body ends first (bytes that arrived
  // before a failure come first, the failure with the next call).
  [[nodiscard]] result<std::size_t> read(std::span<char> buf);
  // Gives what the next read from the network brings.
  [[nodiscard]] boost::asio::awaitable<result<std::size_t>> asyncRead(std::span<char> buf);

  // True once the whole body was read.
  [[nodiscard]] bool finished() const;
  // Ends the exchange now (as the destructor does).
  void close();

 private:
  explicit bodyReader(std::unique_ptr<detail::exchange> x);
  std::unique_ptr<detail::exchange> exchange_;
  friend struct detail::clientState;
};

struct openResponse {
  response head;  // body empty, truncated false
  bodyReader body;
};

class client {
 public:
  explicit client(options o = {});

  // One exchange, reading at most `limit` bytes of the body; `truncated` tells whether more
  // remained (so a caller that must refuse longer bodies gets its "limit + 1" test). Blocking.
  [[nodiscard]] result<response> send(const context& ctx, const request& req, std::size_t limit) const;
  // One exchange whose body is read piece by piece. Blocking.
  [[nodiscard]] result<openResponse> open(const context& ctx, const request& req) const;

  // Coroutine forms of the above.
  [[nodiscard]] boost::asio::awaitable<result<response>> asyncSend(context ctx, request req,
                                                                   std::size_t limit) const;
  [[nodiscard]] boost::asio::awaitable<result<openResponse>> asyncOpen(context ctx, request req) const;

  [[nodiscard]] counters stats() const;

 private:
  std::shared_ptr<detail::clientState> state_;
};

// The rest of an open response's body, at most limit bytes; truncated tells whether more remained
// (what send() reads after the head). Bounded by the exchange's time limit and context. Blocking.
[[nodiscard]] result<std::string> readBody(bodyReader& body, std::size_t limit, bool& truncated);
// The coroutine form of readBody.
[[nodiscard]] boost::asio::awaitable<result<std::string>> asyncReadBody(bodyReader& body, std::size_t limit,
                                                                       bool& truncated);

// Whether req can be sent: a method that is an HTTP token, an absolute http or https URL with a
// host, header names that are tokens and values without control characters (other than tab).
// The errors are errBadMethod, errBadURL and errBadHeader (naming the header).
[[nodiscard]] result<> checkRequest(const request& req);

// `Get "URL": cause`: the cause with the request's method (first letter capital, the rest lower
// case) and quoted URL ahead of it.
[[nodiscard]] error requestError(std::string_view method, std::string_view url, const error& cause);

}  // namespace kt::http
