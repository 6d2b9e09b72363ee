// The model behind the web launcher: the page asks for everything by a command name and a JSON
// argument text, and the backend turns each command into calls on the game server client, the
// registration session, the page proxy, the cache cleaner and the account history. It knows
// nothing of windows: what it needs of its window it asks through launcherShell.
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/launcher/engine/accounts.hpp"
#include "cmd/launcher/engine/config.hpp"
#include "cmd/launcher/engine/login.hpp"
#include "cmd/launcher/engine/proxy.hpp"
#include "cmd/launcher/engine/register.hpp"
#include "lib/context.hpp"
#include "lib/error.hpp"
#include "lib/json.hpp"
#include "lib/png.hpp"

namespace launcher {

inline const kt::error errSignedOut{"hãy đăng nhập trước"};
// A hook that the window installs is missing.
inline const kt::error errNoWindow{"cửa sổ launcher chưa sẵn sàng"};

// Page name to path on the game server, for the "page" command.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> proxyPages{{
    {"home", "/"},
    {"pay", "/webshop/napthe.html"},
    {"exchange", "/webshop/changemoney.html"},
    {"vip", "/webshop/vip.html"},
    {"history", "/webshop/history.html"},
    {"account", "/webshop/account.html"},
}};

// Link kind to its key in the server's launcher configuration, for the "link" command.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> linkKinds{{
    {"fanpage", "fanpageUrl"},
    {"group", "groupUrl"},
    {"zalo", "zaloUrl"},
    {"support", "supportUrl"},
}};

// The argument records of the commands.
struct loginArgs {
  std::string User, Password;
};
struct forgetArgs {
  std::string User;
};
struct registerArgs {
  std::string User, Email, Password, Confirmation, Code;
};
struct forgotArgs {
  std::string Account, Email, Code;
};
struct ticketArgs {
  std::string Title, Content;
};
struct ticketReplyArgs {
  std::int32_t ID = 0;
  std::string Content;
};
struct passwordArgs {
  std::string Old, New;
};
struct linkArgs {
  std::string Kind;
};
struct pageArgs {
  std::string Name;
};

// Decodes a command's argument text into a record; an empty text leaves every field as it is.
template <class T>
[[nodiscard]] kt::result<> decodeArgs(std::string_view args, T& into) {
  if (args.empty()) return {};
  return kt::json::decode(args, into);
}

// "data:image/png;base64," and the picture as PNG in padded Base64.
[[nodiscard]] kt::result<std::string> captchaDataURL(const kt::image& img);

// One entry of the server list document.
struct serverEntry {
  std::int64_t id = 0;
  std::string name;
  std::int64_t state = 0;
  std::int64_t online = 0;
};

// The Item elements directly under the root of the server list document, in document order.
[[nodiscard]] kt::result<std::vector<serverEntry>> parseServerList(std::string_view xml);

// What a command gives: a JSON value (null when none) and, beside it, possibly an error.
struct callResult {
  boost::json::value value;
  std::optional<kt::error> err;
};

// What the backend asks of the window that hosts it. The window implements every part.
class launcherShell {
 public:
  virtual ~launcherShell() = default;
  // Queues f onto the UI thread and returns at once; f is dropped once the window is closing.
  virtual void dispatch(std::function<void()> f) = 0;
  // Sends an event to the page; UI thread only.
  virtual void emit(const boost::json::object& event) = 0;
  // Opens an http or https link in the system's browser; any thread.
  [[nodiscard]] virtual kt::result<> openURL(const std::string& url) = 0;
  // Opens the game on a movie URL; UI thread only.
  [[nodiscard]] virtual kt::result<> openGame(const std::string& movieURL) = 0;
  // Kills the running projector; nothing when there is none (also once the window is closing). Any
  // thread.
  virtual void stopGame() = 0;
};

class launcherBackend {
 public:
  using clientPtr = std::shared_ptr<const serverClient>;
  using sessionPtr = std::shared_ptr<const registrationSession>;
  using proxyPtr = std::shared_ptr<serverProxy>;

  launcherConfig cfg;
  std::string initialUser;  // from the command line; never changed

  // Installed by the constructor.
  std::function<kt::result<clientPtr>(std::string_view server, bool allowHTTP)> newClient;
  std::function<kt::result<sessionPtr>(std::string_view server, bool allowHTTP)> newSession;
  std::function<kt::result<proxyPtr>(clientPtr client)> startProxy;

  accountStore accounts;

  // The game cache cleaner for a server address: on Windows the WinINet one; tests supply their own.
  std::function<kt::result<std::string>(std::string_view server)> clearCache;

  // shell outlives the backend.
  launcherBackend(launcherConfig cfg, std::string initialUser, launcherShell& shell);
  ~launcherBackend();
  launcherBackend(const launcherBackend&) = delete;
  launcherBackend& operator=(const launcherBackend&) = delete;

  // Runs one command; blocks for as long as its network work takes. Never on the UI thread.
  [[nodiscard]] callResult Call(std::string_view method, std::string_view args);

  // {"server", "user", "accounts"}
  [[nodiscard]] boost::json::object Info() const;
  // The embedded game has ended (err none after a normal end); on the UI thread.
  void Left(const std::optional<kt::error>& err);
  // Cancels every command's work and stops the page proxy.
  void Close();

  // The signed-in client and user, or errSignedOut.
  [[nodiscard]] kt::result<std::pair<clientPtr, std::string>> session() const;
  // The signed-in client, or a throw-away one for the configured server.
  [[nodiscard]] kt::result<clientPtr> anyClient() const;
  // The registration session of the last CAPTCHA, or an error when none was loaded.
  [[nodiscard]] kt::result<sessionPtr> currentRegistration() const;
  // The server's launcher configuration object (null when the server sent null).
  [[nodiscard]] kt::result<boost::json::value> fetchConfig(const kt::context& ctx) const;
  // Runs f on the UI thread and waits for its error, or for the backend to close.
  [[nodiscard]] kt::result<> onUI(std::function<kt::result<>()> f) const;
  [[nodiscard]] launcherShell& shell() const noexcept { return shell_; }

 private:
  // Closes and forgets the page proxy; mu held by the caller.
  void stopProxy();

  callResult login(const kt::context& ctx, std::string_view args);
  callResult logout();
  callResult play(const kt::context& ctx);
  callResult captcha(const kt::context& ctx);
  callResult registerAccount(const kt::context& ctx, std::string_view args);
  callResult forgot(const kt::context& ctx, std::string_view args);
  callResult servers(const kt::context& ctx);
  callResult getObject(const kt::context& ctx, std::string_view path);
  template <class T>
  callResult post(const kt::context& ctx, std::string_view path, std::string_view args);
  callResult link(const kt::context& ctx, std::string_view args);
  callResult page(std::string_view args);
  callResult clearcache();

  launcherShell& shell_;
  mutable std::mutex mu;  // guards client, user, registration, proxy, playing
  kt::context ctx;
  kt::cancelFunc cancel;
  clientPtr client;
  std::string user;
  sessionPtr registration;
  proxyPtr proxy;
  bool playing = false;
};

[[nodiscard]] std::unique_ptr<launcherBackend> newLauncherBackend(launcherConfig cfg, std::string initialUser,
                                                                  launcherShell& shell);

}  // namespace launcher

template <>
struct kt::json::describe<launcher::loginArgs> {
  static constexpr auto fields = std::tuple{kt::json::field("User", &launcher::loginArgs::User),
                                            kt::json::field("Password", &launcher::loginArgs::Password)};
};
template <>
struct kt::json::describe<launcher::forgetArgs> {
  static constexpr auto fields = std::tuple{kt::json::field("User", &launcher::forgetArgs::User)};
};
template <>
struct kt::json::describe<launcher::registerArgs> {
  static constexpr auto fields =
      std::tuple{kt::json::field("User", &launcher::registerArgs::User),
                 kt::json::field("Email", &launcher::registerArgs::Email),
                 kt::json::field("Password", &launcher::registerArgs::Password),
                 kt::json::field("Confirmation", &launcher::registerArgs::Confirmation),
                 kt::json::field("Code", &launcher::registerArgs::Code)};
};
template <>
struct kt::json::describe<launcher::forgotArgs> {
  static constexpr auto fields = std::tuple{kt::json::field("Account", &launcher::forgotArgs::Account),
                                            kt::json::field("Email", &launcher::forgotArgs::Email),
                                            kt::json::field("Code", &launcher::forgotArgs::Code)};
};
template <>
struct kt::json::describe<launcher::ticketArgs> {
  static constexpr auto fields = std::tuple{kt::json::field("Title", &launcher::ticketArgs::Title),
                                            kt::json::field("Content", &launcher::ticketArgs::Content)};
};
template <>
struct kt::json::describe<launcher::ticketReplyArgs> {
  static constexpr auto fields = std::tuple{kt::json::field("ID", &launcher::ticketReplyArgs::ID),
                                            kt::json::field("Content", &launcher::ticketReplyArgs::Content)};
};
template <>
struct kt::json::describe<launcher::passwordArgs> {
  static constexpr auto fields = std::tuple{kt::json::field("Old", &launcher::passwordArgs::Old),
                                            kt::json::field("New", &launcher::passwordArgs::New)};
};
template <>
struct kt::json::describe<launcher::linkArgs> {
  static constexpr auto fields = std::tuple{kt::json::field("Kind", &launcher::linkArgs::Kind)};
};
template <>
struct kt::json::describe<launcher::pageArgs> {
  static constexpr auto fields = std::tuple{kt::json::field("Name", &launcher::pageArgs::Name)};
};
