/*
 * Runs the page's commands: Call picks a handler by name, the handler decodes its JSON arguments,
 * talks to the game server and answers with a value, an error or both. Signing in stores a client
 * that later commands copy out under mu and then use without the lock, so slow network work does
 * not block other commands. The CAPTCHA command likewise stores the registration session that
 * registering and password recovery need, so it has to come first. Starting the game crosses to
 * the UI thread through onUI, and Left later clears the playing flag. One context runs through the
 * network calls, and Close cancels it.
 */
#include "cmd/launcher/web/backend.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <condition_variable>
#include <pugixml.hpp>

#include "cmd/launcher/engine/cache.hpp"
#include "lib/osenv.hpp"
#include "lib/scope.hpp"
#include "lib/unicode.hpp"
#include "lib/url.hpp"


namespace launcher {
namespace {

const kt::error errBadServerList{"danh sách máy chủ không hợp lệ"};

callResult failed(kt::error e) { return {nullptr, std::move(e)}; }
callResult failed(std::string text) { return {nullptr, kt::error(std::move(text))}; }
callResult done(boost::json::value v = nullptr) { return {std::move(v), std::nullopt}; }

// The first match in table order wins, and a name not in the table gives nullopt, which callers
// turn into an error for the page.
template <class T>
std::optional<T> lookup(const auto& table, std::string_view name) {
  for (const auto& [k, v] : table)
    if (k == name) return T(v);
  return std::nullopt;
}

// An integer attribute as the server writes it: blanks around it allowed, empty reads as 0.
std::optional<std::int64_t> attributeInt(const pugi::xml_node& n, const char* name) {
  const pugi::xml_attribute a = n.attribute(name);
  // A missing attribute counts as 0, just like an empty one; nullopt is kept for text that is
  // present but malformed.
  if (!a) return 0;
  std::string_view v = a.value();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  if (v.empty()) return 0;
  // std::from_chars accepts a minus sign but no plus, so the plus is removed here. The digit check
  // then refuses "+" alone and "+-5", which would otherwise be read as -5.
  if (v.front() == '+') {
    v.remove_prefix(1);
    if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
  }
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text must be consumed and fit 64 bits: " +7 " gives 7, while "7x" stops before the
  // end and fails, as does a number out of range.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

kt::result<std::string> captchaDataURL(const kt::image& img) {
  auto png = encodePNG(img);
  if (!png) return kt::fail(png.error());
  std::string out = "data:image/png;base64,";
  const std::size_t prefix = out.size();
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes
  // a terminating NUL, hence the extra 1. For 10 bytes that is 4 * (12 / 3) + 1 = 17.
  out.resize(prefix + 4 * ((png->size() + 2) / 3) + 1);
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + prefix),
                      reinterpret_cast<const unsigned char*>(png->data()), static_cast<int>(png->size()));
  // The returned length leaves out the NUL, so this cuts it off again: 16 characters stay after
  // the prefix in the example of 10 bytes.
  out.resize(prefix + static_cast<std::size_t>(n));
  return out;
}

kt::result<std::vector<serverEntry>> parseServerList(std::string_view xml) {
  pugi::xml_document doc;
  // pugixml parses without recursion and frees the tree page by page, so deep nesting is safe on
  // a small stack; no entities beyond the predefined ones are expanded.
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto))
    return kt::fail(errBadServerList);
  pugi::xml_node root;
  for (const pugi::xml_node& n : doc.children()) {
    // Nodes beside the root that are not elements are skipped and do not count as a second root.
    if (n.type() != pugi::node_element) continue;
    if (root) return kt::fail(errBadServerList);  // one root element only
    root = n;
  }
  if (!root) return kt::fail(errBadServerList);

  std::vector<serverEntry> out;
  for (const pugi::xml_node& item : root.children("Item")) {
    auto id = attributeInt(item, "ID"), state = attributeInt(item, "State"),
         online = attributeInt(item, "Online");
    // One malformed number rejects the whole list instead of dropping the entry. A missing Name is
    // no error: pugixml gives an empty string for it.
    if (!id || !state || !online) return kt::fail(errBadServerList);
    out.push_back({*id, item.attribute("Name").value(), *state, *online});
  }
  return out;
}

launcherBackend::launcherBackend(launcherConfig c, std::string initial, launcherShell& shell)
    : cfg(std::move(c)), initialUser(std::move(initial)), shell_(shell) {
  newClient = [](std::string_view server, bool allowHTTP) { return newServerClient(server, allowHTTP); };
  newSession = [](std::string_view server, bool allowHTTP) {
    return newRegistrationSession(server, allowHTTP);
  };
  // Turns the started proxy into the shared pointer type that the member holds; a failed start
  // passes its error on unchanged.
  startProxy = [](clientPtr cl) -> kt::result<proxyPtr> {
    auto p = startServerProxy(std::move(cl));
    if (!p) return kt::fail(p.error());
    return proxyPtr(std::move(*p));
  };
  accounts = newAccountStore(defaultAccountPath());
  clearCache = platformClearCache;
  // The one context that commands work under. It is never renewed, so after Close this backend
  // cannot be used for further network work.
  auto cc = kt::withCancel(kt::background());
  ctx = cc.ctx;
  cancel = cc.cancel;
}

// Closing twice is expected when the owner has already called Close; the second stopProxy finds an
// empty pointer and does nothing.
launcherBackend::~launcherBackend() { Close(); }

std::unique_ptr<launcherBackend> newLauncherBackend(launcherConfig cfg, std::string initialUser,
                                                    launcherShell& shell) {
  return std::make_unique<launcherBackend>(std::move(cfg), std::move(initialUser), shell);
}

callResult launcherBackend::Call(std::string_view method, std::string_view args) {
  // Handlers get the context as a parameter, while onUI reads the member; both are the same
  // context.
  const kt::context c = ctx;
  if (method == "info") return done(Info());
  if (method == "accounts") {
    boost::json::array names;
    for (auto& n : accounts.list()) names.emplace_back(n);
    return done(std::move(names));
  }
  if (method == "forget") {
    forgetArgs a;
    if (auto r = decodeArgs(args, a); !r) return failed(r.error());
    accounts.remove(a.User);
    boost::json::array names;
    // The answer is the list as it stands after the removal, so the page needs no second request
    // to refresh its display.
    for (auto& n : accounts.list()) names.emplace_back(n);
    return done(std::move(names));
  }
  if (method == "config") {
    auto v = fetchConfig(c);
    if (!v) return failed(v.error());
    return done(std::move(*v));
  }
  if (method == "login") return login(c, args);
  if (method == "logout") return logout();
  if (method == "play") return play(c);
  if (method == "captcha") return captcha(c);
  if (method == "register") return registerAccount(c, args);
  if (method == "forgot") return forgot(c, args);
  if (method == "servers") return servers(c);
  if (method == "profile") return getObject(c, "/api/webshop/account");
  if (method == "tickets") return getObject(c, "/api/launcher/tickets");
  if (method == "ticket") return post<ticketArgs>(c, "/api/launcher/ticket", args);
  if (method == "ticketreply") return post<ticketReplyArgs>(c, "/api/launcher/ticketreply", args);
  if (method == "password") return post<passwordArgs>(c, "/api/launcher/password", args);
  if (method == "link") return link(c, args);
  if (method == "page") return page(args);
  if (method == "clearcache") return clearcache();
  // Reached when no name above matched; names are compared exactly, including case.
  return failed(kt::errorf("yêu cầu không hỗ trợ: %s", method));
}

boost::json::object launcherBackend::Info() const {
  boost::json::array names;
  for (auto& n : accounts.list()) names.emplace_back(n);
  return {{"server", cfg.Server}, {"user", initialUser}, {"accounts", std::move(names)}};
}

void launcherBackend::Left(const std::optional<kt::error>& err) {
  {
    // The flag is cleared before the event goes out, so a page that answers "left" with a new
    // "play" is not refused. The lock is released first so that emit runs without mu.
    std::lock_guard lock(mu);
    playing = false;
  }
  boost::json::object ev{{"type", "left"}};
  if (err) ev["error"] = err->text();
  shell_.emit(ev);
}

void launcherBackend::Close() {
  // Cancelling comes before taking mu, so running work is told to stop even while another thread
  // holds the lock.
  cancel();
  std::lock_guard lock(mu);
  stopProxy();
}

void launcherBackend::stopProxy() {
  if (proxy) {
    proxy->Close();
    proxy.reset();
  }
}

// Hands out a copy of the shared pointer with the matching user name, both taken under one lock.
// The client therefore stays alive for a running command even if a logout resets the member
// meanwhile.
kt::result<std::pair<launcherBackend::clientPtr, std::string>> launcherBackend::session() const {
  std::lock_guard lock(mu);
  if (!client) return kt::fail(errSignedOut);
  return std::pair{client, user};
}

kt::result<launcherBackend::clientPtr> launcherBackend::anyClient() const {
  {
    std::lock_guard lock(mu);
    if (client) return client;
  }
  // Built outside the lock and not stored, so asking for the configuration or server list does not
  // sign anyone in.
  return newClient(cfg.Server, cfg.AllowHTTP);
}

kt::result<launcherBackend::sessionPtr> launcherBackend::currentRegistration() const {
  std::lock_guard lock(mu);
  if (!registration) return kt::fail("hãy tải mã CAPTCHA trước");
  return registration;
}

kt::result<boost::json::value> launcherBackend::fetchConfig(const kt::context& c) const {
  auto cl = anyClient();
  if (!cl) return kt::fail(cl.error());
  std::optional<boost::json::object> out;
  if (auto r = (*cl)->apiJSON(c, "GET", "/api/launcher/config", noJSON, &out); !r) return kt::fail(r.error());
  // A null answer from the server is a success with a JSON null, distinct from the failed request
  // above; callers check is_object before reading keys.
  if (!out) return boost::json::value(nullptr);
  return boost::json::value(std::move(*out));
}

kt::result<> launcherBackend::onUI(std::function<kt::result<>()> f) const {
  // After Close nothing is queued at all.
  if (auto e = ctx.err()) return kt::fail(*e);

  // One slot for the answer: the UI thread fills it and never waits.
  struct slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<kt::result<>> value;
    bool ended = false;
  };
  // Shared ownership matters: on cancellation this function returns while the queued closure may
  // still run later and write its result, so the slot cannot live on this stack frame.
  auto s = std::make_shared<slot>();
  // Wakes the wait when the context ends, since the shell may drop the queued function and then no
  // value would ever arrive.
  kt::afterFuncHandle wake = kt::afterFunc(ctx, [s] {
    {
      std::lock_guard lock(s->mu);
      s->ended = true;
    }
    s->cv.notify_all();
  });
  shell_.dispatch([s, f = std::move(f)] {
    // f runs without the slot's lock, which is taken only to store the result.
    kt::result<> r = f();
    {
      std::lock_guard lock(s->mu);
      s->value = std::move(r);
    }
    s->cv.notify_all();
  });

  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->value.has_value() || s->ended; });
  // A result that has arrived wins over a cancellation; without one, the context's error is
  // returned, or errCanceled as a fallback.
  kt::result<> out = s->value ? *s->value : kt::result<>(kt::fail(ctx.err().value_or(kt::errCanceled)));
  lock.unlock();
  wake.stop();
  return out;
}

callResult launcherBackend::login(const kt::context& c, std::string_view args) {
  loginArgs a;
  if (auto r = decodeArgs(args, a); !r) return failed(r.error());
  // Only the user name is trimmed; blanks in a password are kept as typed.
  const std::string name(kt::trimSpace(a.User));
  if (name.empty() || a.Password.empty()) return failed("Hãy nhập tài khoản và mật khẩu.");

  // Signs in on a fresh client and swaps it in only after success, so a failed attempt leaves the
  // earlier session and its proxy working.
  auto cl = newClient(cfg.Server, cfg.AllowHTTP);
  if (!cl) return failed(cl.error());
  if (auto r = (*cl)->login(c, name, a.Password); !r) return failed(r.error());
  {
    std::lock_guard lock(mu);
    // The old proxy was started with the previous client, so it must go in the same locked step
    // that replaces the client. The next "page" command starts a new one.
    stopProxy();
    client = *cl;
    user = name;
  }
  accounts.remember(name);

  boost::json::object res{{"user", name}};
  std::optional<boost::json::object> profile;
  // Profile and configuration are extras: a failed request just leaves its key out and the login
  // still succeeds. A "profile" of null means that the server answered null.
  if ((*cl)->apiJSON(c, "GET", "/api/webshop/account", noJSON, &profile)) {
    if (profile)
      res["profile"] = std::move(*profile);
    else
      res["profile"] = nullptr;
  }
  if (auto conf = fetchConfig(c)) res["config"] = std::move(*conf);
  return done(std::move(res));
}

callResult launcherBackend::logout() {
  {
    std::lock_guard lock(mu);
    client.reset();
    user.clear();
    stopProxy();
  }
  // Called after mu is released, because Left takes the same non-recursive mutex when the game's
  // end is reported.
  shell_.stopGame();
  return done();
}

callResult launcherBackend::play(const kt::context& c) {
  auto s = session();
  if (!s) return failed(s.error());
  {
    // Check and set happen under one lock, so of two simultaneous "play" commands only one goes
    // on.
    std::lock_guard lock(mu);
    if (playing) return failed("game đang chạy");
    playing = true;
  }
  bool opened = false;
  // Gives the claim back on every early return below. Once the game has opened, the flag stays set
  // until Left clears it.
  const auto notPlaying = kt::onScopeExit([&] {
    if (opened) return;
    std::lock_guard lock(mu);
    playing = false;
  });

  // A configuration that cannot be fetched does not stop the game; only an explicit maintenance
  // value of true does. Its text is shown unless it is blank, in which case the standard message
  // is used.
  if (auto conf = fetchConfig(c); conf && conf->is_object()) {
    const auto& o = conf->get_object();
    if (const auto* m = o.if_contains("maintenance"); m && m->is_bool() && m->get_bool()) {
      if (const auto* t = o.if_contains("maintenanceText"); t && t->is_string()) {
        const std::string_view text(t->get_string().data(), t->get_string().size());
        if (!kt::trimSpace(text).empty()) return failed(std::string(text));
      }
      return failed("Máy chủ đang bảo trì, vui lòng quay lại sau.");
    }
  }

  auto movie = s->first->movie(c, s->second);
  if (!movie) return failed(movie.error());
  launcherShell& sh = shell_;
  // The closure captures the shell rather than this, since it may run after onUI has given up and
  // the shell outlives the backend.
  if (auto r = onUI([&sh, url = std::move(*movie)] { return sh.openGame(url); }); !r) return failed(r.error());
  opened = true;
  return done();
}

callResult launcherBackend::captcha(const kt::context& c) {
  auto session = newSession(cfg.Server, cfg.AllowHTTP);
  if (!session) return failed(session.error());
  auto img = (*session)->captcha(c);
  if (!img) return failed(img.error());
  auto url = captchaDataURL(*img);
  if (!url) return failed(url.error());
  {
    std::lock_guard lock(mu);
    // Stored only once the picture is ready, so a failed reload keeps the previous session. A
    // CAPTCHA code belongs to the session that loaded its picture, which is why later commands
    // reuse this one.
    registration = *session;
  }
  return done(boost::json::object{{"image", std::move(*url)}});
}

callResult launcherBackend::registerAccount(const kt::context& c, std::string_view args) {
  registerArgs a;
  if (auto r = decodeArgs(args, a); !r) return failed(r.error());
  auto session = currentRegistration();
  if (!session) return failed(session.error());
  const registrationForm form{a.User, a.Email, a.Password, a.Confirmation, a.Code};
  // Checks the form locally first, so invalid input costs no request to the server.
  if (auto r = form.validate(); !r) return failed(r.error());
  if (auto r = (*session)->registerAccount(c, form); !r) return failed(r.error());
  return done(boost::json::object{{"user", std::string(kt::trimSpace(a.User))}});
}

callResult launcherBackend::forgot(const kt::context& c, std::string_view args) {
  forgotArgs a;
  if (auto r = decodeArgs(args, a); !r) return failed(r.error());
  auto session = currentRegistration();
  if (!session) return failed(session.error());
  auto msg = (*session)->forgot(c, a.Account, a.Email, a.Code);
  // Value and error travel together here: on failure the page still gets an object with an empty
  // "message" beside the error.
  callResult out{boost::json::object{{"message", msg ? *msg : std::string()}}, std::nullopt};
  if (!msg) out.err = msg.error();
  return out;
}

callResult launcherBackend::servers(const kt::context& c) {
  // Works before login too, through a throw-away client.
  auto cl = anyClient();
  if (!cl) return failed(cl.error());
  auto body = (*cl)->request(c, "GET", (*cl)->origin() + "/request/serverlist.ashx");
  if (!body) return failed(body.error());
  auto list = parseServerList(*body);
  if (!list) return failed(list.error());
  boost::json::array out;
  for (auto& e : *list)
    out.emplace_back(boost::json::object{{"id", e.id},
                                         {"name", std::move(e.name)},
                                         {"state", e.state},
                                         {"online", e.online},
                                         {"current", true}});
  return done(std::move(out));
}

callResult launcherBackend::getObject(const kt::context& c, std::string_view path) {
  auto s = session();
  if (!s) return failed(s.error());
  std::optional<boost::json::object> out;
  auto r = s->first->apiJSON(c, "GET", path, noJSON, &out);
  // Whatever object was decoded is returned even when the call reports an error, so the page can
  // receive both.
  callResult res{out ? boost::json::value(std::move(*out)) : boost::json::value(nullptr), std::nullopt};
  if (!r) res.err = r.error();
  return res;
}

// Shared by commands that only send data: arguments are decoded before the session is checked, and
// success is answered with null.
template <class T>
callResult launcherBackend::post(const kt::context& c, std::string_view path, std::string_view args) {
  T a;
  if (auto r = decodeArgs(args, a); !r) return failed(r.error());
  auto s = session();
  if (!s) return failed(s.error());
  if (auto r = s->first->apiJSON(c, "POST", path, &a, noJSONOut); !r) return failed(r.error());
  return done();
}

callResult launcherBackend::link(const kt::context& c, std::string_view args) {
  linkArgs a;
  if (auto r = decodeArgs(args, a); !r) return failed(r.error());
  // The page sends only a kind, never an address: "zalo" becomes the key "zaloUrl", whose value is
  // read from the server's configuration.
  auto key = lookup<std::string_view>(linkKinds, a.Kind);
  if (!key) return failed("liên kết không hợp lệ");
  auto conf = fetchConfig(c);
  if (!conf) return failed(conf.error());
  std::string value;
  if (conf->is_object())
    if (const auto* v = conf->get_object().if_contains(*key); v && v->is_string()) value = v->get_string();
  if (!value.empty()) {
    auto u = kt::parseURL(kt::trimSpace(value));
    if (u && (u->scheme == "http" || u->scheme == "https") && !u->hostname.empty()) {
      if (auto r = shell_.openURL(u->string()); !r) return failed(r.error());
      return done();
    }
  }
  return failed("Chưa có liên kết cho mục này. Quản trị viên chưa cấu hình.");
}

callResult launcherBackend::page(std::string_view args) {
  pageArgs a;
  if (auto r = decodeArgs(args, a); !r) return failed(r.error());
  auto path = lookup<std::string_view>(proxyPages, a.Name);
  if (!path) return failed("trang không hợp lệ");
  // session() locks mu itself, so this check has to come before the lock below; the mutex is not
  // recursive.
  if (auto s = session(); !s) return failed(s.error());

  // Held while the proxy starts (a local listener only), so that concurrent pages share one.
  std::lock_guard lock(mu);
  // A login may have replaced the client since; the proxy belongs to the current one.
  if (!client) return failed(errSignedOut);
  // A failed start leaves proxy empty, so the next "page" command tries again.
  if (!proxy) {
    auto p = startProxy(client);
    if (!p) return failed(kt::errorf("mở cổng trang web nội bộ: %w", p.error()));
    proxy = std::move(*p);
  }
  return done(boost::json::object{{"url", proxy->entry(*path)}});
}

callResult launcherBackend::clearcache() {
  {
    std::lock_guard lock(mu);
    // The flag is set as soon as "play" begins, so this also refuses while the game is still being
    // opened.
    if (playing) return failed("Hãy đóng cửa sổ game trước khi xóa cache.");
  }
  auto msg = clearCache(cfg.Server);
  if (!msg) return failed(msg.error());
  return done(boost::json::value(std::move(*msg)));
}

}  // namespace launcher
