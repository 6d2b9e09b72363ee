/*
 * Signs an account in to the game server and works out the URL of its Flash movie. launcherServer
 * first limits which origins are accepted, and newServerClient then ties an HTTP client and a
 * cookie jar to that origin. asyncLogin must succeed before asyncMovie, which depends on the
 * cookies left in the jar: it fetches a ticket, opens the ticket's page, checks the movie URL
 * found there and may point its config parameter at a bridge. The blocking methods login, movie
 * and loadingURL hand these coroutines to the network runtime and wait. Failures carry a formStep
 * up to the point where they are worded.
 */
#include "cmd/launcher/engine/login.hpp"

#include <openssl/evp.h>

#include <boost/regex.hpp>

#include "lib/fileio.hpp"
#include "lib/hex.hpp"
#include "lib/htmlref.hpp"
#include "lib/httpclient.hpp"
#include "lib/runtime.hpp"

namespace launcher {
namespace {

// The two limits act differently: a form reply over 2 MiB is an error, while a JSON reply over 1
// MiB is cut there and handed on.
constexpr std::size_t formReplyLimit = 2097152;
constexpr std::size_t apiReplyLimit = 1048576;

// Shared by the form and JSON exchanges; it replaces the detail that checkRequest reports.
const kt::error errBuildRequest{"không tạo được yêu cầu tới máy chủ"};

// The value attribute of the movie parameter element, as the entry page writes it.
const boost::regex movieParam(R"re(<param[\t\n\f\r ]+name="movie"[\t\n\f\r ]+value="([^"]+)")re",
                              boost::regex::perl | boost::regex::icase);

std::string md5Hex(std::string_view s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  // Receives the number of bytes written, 16 for MD5, so the text returned has 32 digits although
  // the buffer has room for longer digests.
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), digest, &n, EVP_md5(), nullptr);
  return kt::hexLower(std::span(digest, n));
}

struct apiErrorBody {
  std::string Error;
};

using formReply = std::expected<std::string, formFailure>;

// runtime::run's own failure in the HTTP client's words.
kt::error notRun(const kt::error& e) { return is(e, kt::errDeadlineExceeded) ? kt::http::errTimeout : e; }

// The request of a form exchange, or why it cannot be sent.
std::expected<kt::http::request, formFailure> formRequest(std::string method, std::string url,
                                                          const kt::formValues* form) {
  kt::http::request req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (form) req.body = kt::encodeForm(*form);
  // Depends on the method, not on the form: a POST without a form still carries this header.
  if (req.method == "POST") req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // Checked before anything is sent, so a malformed URL or method is reported as the build step
  // and not as a network failure.
  if (auto ok = kt::http::checkRequest(req); !ok) return std::unexpected(formFailure{formStep::build, ok.error()});
  return req;
}

// Sends req and reads the reply whole, the exchange ending on the network thread too.
boost::asio::awaitable<formReply> exchangeForm(const kt::http::client& client, kt::context ctx,
                                               kt::http::request req, std::size_t limit) {
  using failed = std::unexpected<formFailure>;
  auto r = co_await client.asyncOpen(ctx, std::move(req));
  if (!r) co_return failed({formStep::send, r.error()});
  // Judged before the body is read, so the content of an error page is neither downloaded here nor
  // mistaken for a reply.
  if (r->head.status != 200)
    co_return failed({formStep::status, kt::errorf("máy chủ trả HTTP %d", r->head.status)});
  bool truncated = false;
  auto body = co_await kt::http::asyncReadBody(r->body, limit, truncated);
  if (!body) co_return failed({formStep::read, body.error()});
  // A cut reply is refused rather than returned, because callers search it or compare it whole and
  // would draw a wrong conclusion from a part.
  if (truncated) co_return failed({formStep::size, kt::error("phản hồi quá lớn")});
  co_return std::move(*body);
}

// These two prefixes tell the user which stage failed; loadingURL picks between them when the
// runtime itself reports the failure.
kt::error loginFailed(const kt::error& e) { return kt::errorf("xác thực tài khoản: %w", e); }
kt::error ticketFailed(const kt::error& e) { return kt::errorf("lấy vé vào game: %w", e); }

kt::result<std::string> requestReply(formReply body) {
  if (!body) {
    // Build and size failures get fixed wording; send, status and read failures keep the error
    // they arrived with.
    if (body.error().step == formStep::build) return kt::fail(errBuildRequest);
    if (body.error().step == formStep::size) return kt::fail("phản hồi máy chủ quá lớn");
    return kt::fail(body.error().err);
  }
  // Trimming lets asyncLogin compare with "ok" even when the server ends its reply with a line
  // break, and lets ticketOf parse the reply as a bare URL.
  return std::string(kt::trimSpace(*body));
}

}  // namespace
}  // namespace launcher

template <>
struct kt::json::describe<launcher::apiErrorBody> {
  static constexpr auto fields = std::tuple{kt::json::field("Error", &launcher::apiErrorBody::Error)};
};

namespace launcher {

std::expected<std::string, formFailure> formExchange(const kt::http::client& client, const kt::context& ctx,
                                                     std::string_view method, std::string url,
                                                     const kt::formValues* form, std::size_t limit) {
  // Built on the calling thread, so a request that can't be sent fails without involving the
  // network thread.
  auto req = formRequest(std::string(method), std::move(url), form);
  if (!req) return std::unexpected(req.error());
  // One hand-off to the network thread for the whole exchange.
  auto ran = kt::runtime::runValue(ctx, [&] { return exchangeForm(client, ctx, std::move(*req), limit); });
  // ran has two layers. The outer one fails when the runtime couldn't complete the work, such as
  // at a deadline, and counts as a send failure; the inner one is the exchange's own result.
  if (!ran) return std::unexpected(formFailure{formStep::send, notRun(ran.error())});
  return std::move(*ran);
}

boost::asio::awaitable<std::expected<std::string, formFailure>> asyncFormExchange(
    const kt::http::client& client, kt::context ctx, std::string method, std::string url, const kt::formValues* form,
    std::size_t limit) {
  // An asio awaitable starts when it is awaited, so form is read at that moment and not at the
  // call. After this line the encoded body belongs to req.
  auto req = formRequest(std::move(method), std::move(url), form);
  if (!req) co_return std::unexpected(req.error());
  co_return co_await exchangeForm(client, std::move(ctx), std::move(*req), limit);
}

kt::result<kt::parsedURL> launcherServer(std::string_view server, bool allowHTTP) {
  const char* notOrigin = "địa chỉ máy chủ phải là gốc HTTP hoặc HTTPS";
  auto u = kt::parseURL(server);
  if (!u || u->hostname.empty()) return kt::fail(notOrigin);
  if ((u->scheme != "http" && u->scheme != "https") || u->hasUserinfo || !u->rawQuery.empty() || u->hasFragment ||
      (!u->path.empty() && u->path != "/"))
    return kt::fail(notOrigin);
  // Loopback is recognised by these three spellings alone, without a name lookup, so another
  // address of the loopback range still needs allowHTTP.
  if (u->scheme == "http" && !allowHTTP && u->hostname != "127.0.0.1" && u->hostname != "::1" &&
      !kt::equalFoldASCII(u->hostname, "localhost"))
    return kt::fail("hãy dùng HTTPS hoặc bật allow_http trong launcher.json khi chơi qua LAN/VPN tin cậy");
  return u;
}

// origin_ is computed from base_ and not from the moved parameter, so base_ has to stay declared
// before origin_ in the class.
serverClient::serverClient(kt::parsedURL base, std::shared_ptr<kt::http::cookieJar> jar,
                           std::shared_ptr<kt::http::client> http, serverSettings settings)
    : base_(std::move(base)),
      settings_(std::move(settings)),
      origin_(base_.origin()),
      http_(std::move(http)),
      jar_(std::move(jar)) {}

kt::result<std::shared_ptr<const serverClient>> newServerClient(std::string_view server, bool allowHTTP,
                                                                const serverSettings& settings) {
  auto base = launcherServer(server, allowHTTP);
  if (!base) return kt::fail(base.error());
  // One jar is shared by the HTTP client and the serverClient, so the cookies received at sign-in
  // go out with later requests and can also be reached through jar().
  auto jar = std::make_shared<kt::http::cookieJar>();
  kt::http::options o;
  o.jar = jar;
  o.timeout = settings.timeout;
  o.extraRootsPEM = settings.extraRootsPEM;
  o.resolve = settings.resolve;
  return std::make_shared<const serverClient>(std::move(*base), jar, std::make_shared<kt::http::client>(o), settings);
}

// ticketOf and movieInPage both rely on this to refuse a URL that the server's reply points at
// some other host or scheme.
bool serverClient::sameOrigin(const kt::parsedURL& u) const noexcept {
  // A name and its ASCII form are the same host.
  return !u.hasUserinfo && u.scheme == base_.scheme && kt::equalFoldASCII(u.asciiHost, base_.asciiHost);
}

kt::result<std::string> serverClient::request(const kt::context& ctx, std::string_view method,
                                              std::string_view target, const kt::formValues* form) const {
  return requestReply(formExchange(*http_, ctx, method, std::string(target), form, formReplyLimit));
}

boost::asio::awaitable<kt::result<std::string>> serverClient::asyncRequest(kt::context ctx, std::string method,
                                                                           std::string target) const {
  // Passing no form leaves no pointer to keep alive, but http_ is reached through this, so the
  // serverClient must outlive the awaited coroutine.
  auto body = co_await asyncFormExchange(*http_, std::move(ctx), std::move(method), std::move(target), nullptr,
                                         formReplyLimit);
  co_return requestReply(std::move(body));
}

kt::result<serverClient::apiReply> serverClient::apiRaw(const kt::context& ctx, std::string_view method,
                                                        std::string_view path,
                                                        const std::optional<std::string>& json) const {
  kt::http::request req;
  req.method = std::string(method);
  req.url = origin_ + std::string(path);
  if (json) {
    req.body = *json;
    req.headers.push_back({"Content-Type", "application/json"});
  }
  if (!kt::http::checkRequest(req)) return kt::fail(errBuildRequest);
  auto r = http_->open(ctx, req);
  if (!r) return kt::fail(r.error());
  bool more = false;  // a longer body is cut at the limit
  auto body = kt::http::readBody(r->body, apiReplyLimit, more);
  if (!body) return kt::fail(body.error());
  // The status is returned unjudged, because apiJSON needs the body of a reply other than 200 to
  // build its error.
  return apiReply{r->head.status, std::move(*body)};
}

kt::error apiStatusError(const serverClient::apiReply& reply) {
  apiErrorBody e;
  // A body that isn't JSON, or has no Error text, falls through to the status: {"Error":"x"} gives
  // x, and {} with status 500 gives "máy chủ trả HTTP 500".
  if (kt::json::decode(reply.body, e) && !e.Error.empty()) return kt::error(e.Error);
  return kt::errorf("máy chủ trả HTTP %d", reply.status);
}

kt::result<> serverClient::login(const kt::context& ctx, std::string_view user, std::string_view password) const {
  auto ran = kt::runtime::runValue(ctx, [&] { return asyncLogin(ctx, std::string(user), password); });
  // Adds the prefix to the runtime's failure alone; errors from asyncLogin are already worded and
  // would otherwise carry it twice.
  if (!ran) return kt::fail(loginFailed(notRun(ran.error())));
  return std::move(*ran);
}

boost::asio::awaitable<kt::result<>> serverClient::asyncLogin(kt::context ctx, std::string user,
                                                              std::string_view password) const {
  // Stops before the password is hashed or sent when the context has already ended.
  if (auto e = ctx.err()) co_return kt::fail(loginFailed(notRun(*e)));
  // The form lives in the coroutine's frame, so the pointer passed below stays valid while the
  // exchange is suspended. password is read here, before the first network wait.
  const kt::formValues form{{"password", {md5Hex(password)}}, {"username", {std::move(user)}}};
  auto reply = requestReply(co_await asyncFormExchange(*http_, std::move(ctx), "POST", origin_ + "/checkuser.ashx",
                                                       &form, formReplyLimit));
  if (!reply) co_return kt::fail(loginFailed(reply.error()));
  // A 200 status isn't enough: any text other than exactly "ok" after trimming counts as a
  // refusal.
  if (*reply != "ok") co_return kt::fail("máy chủ từ chối đăng nhập, hãy kiểm tra tài khoản và mật khẩu");
  co_return kt::result<>{};
}

kt::result<std::string> serverClient::movie(const kt::context& ctx, std::string_view user) const {
  auto ran = kt::runtime::runValue(ctx, [&] { return asyncMovie(ctx, std::string(user)); });
  if (!ran) return kt::fail(ticketFailed(notRun(ran.error())));
  return std::move(*ran);
}

boost::asio::awaitable<kt::result<std::string>> serverClient::asyncMovie(kt::context ctx, std::string user) const {
  if (auto e = ctx.err()) co_return kt::fail(ticketFailed(notRun(*e)));
  std::string ticketURL = origin_ + "/LoginGame.aspx";
  // ctx is copied, not moved, because the page request and the bridge lookup below use it too.
  auto ticketText = co_await asyncRequest(ctx, "GET", std::move(ticketURL));
  if (!ticketText) co_return kt::fail(ticketFailed(ticketText.error()));

  // The ticket ties the steps together: its URL is the next page to fetch, and its key must turn
  // up again in the movie URL on that page.
  auto found = ticketOf(*ticketText, user);
  if (!found) co_return kt::fail("máy chủ trả về vé vào game không hợp lệ");

  std::string pageURL = found->url.string();
  auto page = co_await asyncRequest(ctx, "GET", std::move(pageURL));
  if (!page) co_return kt::fail(kt::errorf("đọc trang vào game: %w", page.error()));

  auto mv = movieInPage(*page, user, found->key);
  if (!mv) co_return kt::fail(mv.error());
  const std::string configURL = origin_ + "/config.xml";

  // An empty result means no bridge, and the query then stays as the server wrote it.
  if (const std::string bridge = co_await asyncBridgeConfig(ctx); !bridge.empty()) {
    // Change only the config parameter where the server spelled it as the form encoding would;
    // otherwise write the whole query anew.
    std::string query = mv->rawQuery;
    const std::string from = "config=" + kt::queryEscape(configURL);
    if (const auto at = query.find(from); at != std::string::npos)
      query.replace(at, from.size(), "config=" + kt::queryEscape(bridge));
    // Reads the value back instead of trusting the replacement. This catches a URL spelled
    // differently, which find misses, and a match inside a longer name such as "myconfig=", which
    // would leave the real config unchanged.
    if (kt::firstQueryValue(query, "config") != bridge) {
      // Starts again from the server's query, not from the copy that may have been altered in the
      // wrong place. Assigning a single value also removes repeated config parameters.
      kt::formValues all = kt::parseQuery(mv->rawQuery);
      all["config"] = {bridge};
      query = kt::encodeForm(all);
    }
    mv->rawQuery = query;
    // Kept in step with rawQuery, since the URL is written out from its parts below.
    mv->hasQuery = !query.empty();
  }
  // Written out in ASCII, escaped where it must be, without a fragment.
  mv->hasFragment = false;
  co_return mv->string();
}

std::optional<serverClient::ticket> serverClient::ticketOf(std::string_view reply, std::string_view user) const {
  auto u = kt::parseURL(reply);
  if (!u || !sameOrigin(*u) || u->path != "/playgame.aspx" ||
      kt::firstQueryValue(u->rawQuery, "user").value_or("") != user)
    return std::nullopt;
  std::string key = kt::firstQueryValue(u->rawQuery, "key").value_or("");
  // An absent key and an empty one are treated alike: neither makes a ticket.
  if (key.empty()) return std::nullopt;
  // The key is extracted before u is moved, so this order matters.
  return ticket{std::move(*u), std::move(key)};
}

kt::result<kt::parsedURL> serverClient::movieInPage(std::string_view page, std::string_view user,
                                                   std::string_view key) const {
  // Matches are positions inside page, which must stay alive until m[1].str() has copied the value
  // out.
  boost::match_results<std::string_view::const_iterator> m;
  if (!boost::regex_search(page.begin(), page.end(), m, movieParam))
    return kt::fail("trang vào game thiếu đường dẫn Flash");
  // Decoding has to precede parsing: in "user=a&amp;key=b" the second parameter would otherwise be
  // named "amp;key".
  auto mv = kt::parseURL(kt::html::decodeAttribute(m[1].str()));
  // An absent key or config differs from any string and so is refused. The config check also
  // guarantees asyncMovie that the parameter holds the exact URL it looks for when it puts in the
  // bridge.
  if (!mv || !sameOrigin(*mv) || mv->path != "/Resource/flash/Loading.swf" ||
      kt::firstQueryValue(mv->rawQuery, "user").value_or("") != user ||
      kt::firstQueryValue(mv->rawQuery, "key") != key ||
      kt::firstQueryValue(mv->rawQuery, "config") != origin_ + "/config.xml")
    return kt::fail("đường dẫn Flash từ máy chủ không hợp lệ");
  return mv;
}

namespace {

boost::asio::awaitable<kt::result<std::string>> signInAndMovie(const serverClient& c, kt::context ctx,
                                                               std::string_view user, std::string_view password,
                                                               bool& signedIn) {
  auto r = co_await c.asyncLogin(ctx, std::string(user), password);
  if (!r) co_return kt::fail(r.error());
  // Set between the two stages, so a deadline that strikes during asyncMovie is not reported as a
  // failed sign-in.
  signedIn = true;
  co_return co_await c.asyncMovie(std::move(ctx), std::string(user));
}

}  // namespace

kt::result<std::string> loadingURL(const kt::context& ctx, std::string_view server, std::string_view user,
                                   std::string_view password, bool allowHTTP) {
  // Each call makes a new client with an empty jar and the default settings, so no cookies carry
  // over from an earlier sign-in.
  auto c = newServerClient(server, allowHTTP);
  if (!c) return kt::fail(c.error());
  // The sign-in and the movie URL in one piece of work on the network thread, so that the caller
  // waits once.
  bool signedIn = false;  // set on the network thread; read once run has returned
  auto ran = kt::runtime::runValue(ctx, [&] { return signInAndMovie(**c, ctx, user, password, signedIn); });
  if (!ran) {
    const kt::error e = notRun(ran.error());
    // If time runs out while the game page is loading, signedIn is already true and the error
    // begins "lấy vé vào game: "; before the "ok" reply it begins "xác thực tài khoản: ".
    return kt::fail(signedIn ? ticketFailed(e) : loginFailed(e));
  }
  return std::move(*ran);
}

}  // namespace launcher
