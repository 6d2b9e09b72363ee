// The signed-in conversation with the game server: the origin policy, the server client with its
// cookie jar, form and JSON exchanges, the sign-in and the game's movie URL.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cmd/launcher/engine/road.hpp"
#include "lib/context.hpp"
#include "lib/error.hpp"
#include "lib/formenc.hpp"
#include "lib/json.hpp"
#include "lib/url.hpp"

namespace kt::http {
class bodyReader;
class client;
class cookieJar;
}  // namespace kt::http

namespace launcher {

// The time limit of one exchange with the game server.
inline constexpr std::chrono::milliseconds serverTimeout{15000};

// What a session with the game server is made with: the time limit of each exchange, the bound
// of a road's handshake, the CA certificates (PEM) trusted besides the system's and the name
// lookup. Tests give a shorter limit, their own CA or a lookup they control.
struct serverSettings {
  std::chrono::milliseconds timeout = serverTimeout;
  std::chrono::milliseconds roadTimeout = bridgeDialTimeout;
  std::string extraRootsPEM;
  kt::http::resolveFunc resolve;  // empty: the system's name lookup

  [[nodiscard]] roadSettings road() const { return {roadTimeout, extraRootsPEM, resolve}; }
};

// The server text as an origin the launcher may talk to: an http or https URL with a host and
// nothing after it but an optional "/"; plain http only to the loopback unless allowHTTP.
[[nodiscard]] kt::result<kt::parsedURL> launcherServer(std::string_view server, bool allowHTTP);

// An HTTP client bound to one game server origin, with its own cookie jar. Immutable after
// creation and safe for use by several tasks at once.
class serverClient {
 public:
  [[nodiscard]] const kt::parsedURL& base() const noexcept { return base_; }
  // scheme "://" host, no trailing slash
  [[nodiscard]] const std::string& origin() const noexcept { return origin_; }
  [[nodiscard]] const std::shared_ptr<kt::http::cookieJar>& jar() const noexcept { return jar_; }
  [[nodiscard]] const serverSettings& settings() const noexcept { return settings_; }

  // A form exchange: the body of a 200 reply, trimmed, at most 2 MiB.
  [[nodiscard]] kt::result<std::string> request(const kt::context& ctx, std::string_view method,
                                                std::string_view target, const kt::formValues* form = nullptr) const;

  // A JSON exchange with origin + path; in and out may be null (noJSON for no value at all).
  template <class In, class Out>
  [[nodiscard]] kt::result<> apiJSON(const kt::context& ctx, std::string_view method, std::string_view path,
                                     const In* in, Out* out) const;

  // No user information, the same scheme and the same host and port (letter case aside).
  [[nodiscard]] bool sameOrigin(const kt::parsedURL& u) const noexcept;

  // Checks the account; the session cookies stay in the jar.
  [[nodiscard]] kt::result<> login(const kt::context& ctx, std::string_view user, std::string_view password) const;
  // The movie URL of the signed-in account user, pointed at the bridge when there is one.
  [[nodiscard]] kt::result<std::string> movie(const kt::context& ctx, std::string_view user) const;

  // The steps of movie that read what the server sent. The ticket URL of a ticket reply for user,
  // with its key; nothing when the ticket is not valid for this server and account.
  struct ticket {
    kt::parsedURL url;
    std::string key;
  };
  [[nodiscard]] std::optional<ticket> ticketOf(std::string_view reply, std::string_view user) const;
  // The movie URL in an entry page: the first movie parameter's value, its character references
  // decoded, on this server for user and key with the server's own configuration document.
  [[nodiscard]] kt::result<kt::parsedURL> movieInPage(std::string_view page, std::string_view user,
                                                     std::string_view key) const;

  // The bridge's configuration document URL for this origin, or empty when no bridge is used.
  [[nodiscard]] std::string bridgeConfig(const kt::context& ctx) const;
  [[nodiscard]] bool bridgeWorks(const kt::context& ctx, const std::string& url, int port) const;

  // The coroutine forms of login, movie, bridgeConfig and bridgeWorks, awaited on the network
  // runtime, with the same results and wording. password must outlive asyncLogin.
  [[nodiscard]] boost::asio::awaitable<kt::result<>> asyncLogin(kt::context ctx, std::string user,
                                                               std::string_view password) const;
  [[nodiscard]] boost::asio::awaitable<kt::result<std::string>> asyncMovie(kt::context ctx, std::string user) const;
  [[nodiscard]] boost::asio::awaitable<std::string> asyncBridgeConfig(kt::context ctx) const;
  [[nodiscard]] boost::asio::awaitable<bool> asyncBridgeWorks(kt::context ctx, std::string url, int port) const;

  // The exchange under apiJSON: the reply's status and body (at most 1 MiB).
  struct apiReply {
    int status = 0;
    std::string body;
  };
  [[nodiscard]] kt::result<apiReply> apiRaw(const kt::context& ctx, std::string_view method, std::string_view path,
                                            const std::optional<std::string>& json) const;

  // The coroutine form of request, without a form; awaited on the network runtime.
  [[nodiscard]] boost::asio::awaitable<kt::result<std::string>> asyncRequest(kt::context ctx, std::string method,
                                                                             std::string target) const;

  serverClient(kt::parsedURL base, std::shared_ptr<kt::http::cookieJar> jar, std::shared_ptr<kt::http::client> http,
               serverSettings settings = {});

 private:
  kt::parsedURL base_;
  serverSettings settings_;
  std::string origin_;
  std::shared_ptr<kt::http::client> http_;
  std::shared_ptr<kt::http::cookieJar> jar_;
};

// Stands for "no JSON value" in apiJSON.
struct noValue {};
inline constexpr const noValue* noJSON = nullptr;
inline constexpr noValue* noJSONOut = nullptr;

// A fresh, cookie-less session with the server.
[[nodiscard]] kt::result<std::shared_ptr<const serverClient>> newServerClient(std::string_view server, bool allowHTTP,
                                                                             const serverSettings& settings = {});

// The error of a JSON exchange whose status is not 200.
[[nodiscard]] kt::error apiStatusError(const serverClient::apiReply& reply);

template <class In, class Out>
kt::result<> serverClient::apiJSON(const kt::context& ctx, std::string_view method, std::string_view path,
                                   const In* in, Out* out) const {
  std::optional<std::string> body;
  if constexpr (!std::is_same_v<In, noValue>)
    if (in) body = kt::json::encode(*in);
  auto reply = apiRaw(ctx, method, path, body);
  if (!reply) return kt::fail(reply.error());
  if (reply->status != 200) return kt::fail(apiStatusError(*reply));
  if constexpr (!std::is_same_v<Out, noValue>)
    if (out) return kt::json::decode(reply->body, *out);
  return {};
}

// A form exchange with the game server: method to url (a POST carries the form, form-encoded), and
// the body of a 200 reply, read to at most limit bytes. A failure names the step it happened in,
// so that each caller words it its own way; a status other than 200 is "máy chủ trả HTTP %d".
enum class formStep { build, send, status, read, size };
struct formFailure {
  formStep step;
  kt::error err;
};
[[nodiscard]] std::expected<std::string, formFailure> formExchange(const kt::http::client& client,
                                                                   const kt::context& ctx, std::string_view method,
                                                                   std::string url, const kt::formValues* form,
                                                                   std::size_t limit);
// The coroutine form of formExchange, on the network runtime. form, when given, must outlive it.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, formFailure>> asyncFormExchange(
    const kt::http::client& client, kt::context ctx, std::string method, std::string url, const kt::formValues* form,
    std::size_t limit);

// A sign-in and the movie URL in one call, on a fresh session.
[[nodiscard]] kt::result<std::string> loadingURL(const kt::context& ctx, std::string_view server,
                                                 std::string_view user, std::string_view password, bool allowHTTP);

// What a classic window's background task hands back after loadingURL.
struct loginResult {
  std::string movie;
  std::optional<kt::error> err;
};

}  // namespace launcher
