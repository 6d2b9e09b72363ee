// pagehost [--server ORIGIN [--ca FILE]] [--user NAME] [--data DIR]
//
// Runs the web launcher's page in an ordinary browser against the real backend: the real
// launcherBackend (talking to a development server started here, or to --server), the real page
// server with the embedded page, and the real binding script and dispatcher. Only the transport
// of the web messages is its own: a loopback HTTP channel that a browser driver bridges.
//
// Prints one JSON line {"page", "channel", "server", "user", "password"} and serves until its
// standard input ends or it gets SIGINT or SIGTERM.
//
// The channel (127.0.0.1 only):
//   GET  /binding.js     the binding script, posting through window.__ktHostPost(text)
//   POST /post           {"message", "source"}: a web message and the URL of the document that posted it
//   GET  /scripts        waits (up to 15 s) for the scripts the shell runs in the page: a JSON array
//   GET  /record         {"movies", "urls", "window", "stops"}: what the window's hooks were asked
//   POST /game/end       {} or {"error"}: the running game ends (the backend's Left on the UI thread)
//   POST /game/fail      {"error"}: the next game fails to open with that error ({} : opens again)
//   POST /switch         {"name", "value"}: a switch of the development server started here
//   POST /account        {"user", "password", "email"}: an account beside the demo account
//   POST /count          {"path"}: {"n": how many requests for that path the development server had}
//   POST /proxy/fail     {"error"}: the page proxy fails to start with that error ({} : starts again)
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <pthread.h>

#include "cmd/launcher/web/backend.hpp"
#include "cmd/launcher/web/bindings.hpp"
#include "cmd/launcher/web/commands.hpp"
#include "cmd/launcher/engine/login.hpp"
#include "cmd/launcher/engine/register.hpp"
#include "cmd/launcher/web/webassets.hpp"
#include "lib/fileio.hpp"
#include "lib/json.hpp"
#include "lib/listener.hpp"
#include "lib/osenv.hpp"
#include "testpeers/devserver/server.hpp"
#include "testsupport/uithread.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;


// The scripts the shell runs in the page, in order, for the driver to fetch.
class outbox {
 public:
  void push(std::string s) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  json::array take(std::chrono::seconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return !q_.empty(); });
    json::array out;
    for (auto& s : q_) out.emplace_back(s);
    q_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
};

// What the window's hooks were asked.
struct recorder {
  std::mutex mu;
  json::array movies, urls, window;
  int stops = 0;
  std::optional<std::string> openError, proxyError;

  void note(json::array entry) {
    std::lock_guard lock(mu);
    window.emplace_back(std::move(entry));
  }
  json::object snapshot() {
    std::lock_guard lock(mu);
    return {{"movies", movies}, {"urls", urls}, {"window", window}, {"stops", stops}};
  }
};

struct host {
  std::unique_ptr<devserver::server> dev;
  std::unique_ptr<launcher::launcherBackend> backend;
  std::unique_ptr<launcher::bindingDispatcher> dispatcher;
  std::unique_ptr<launcher::runningCommands> calls;
  launcher::webAssetServer assets;
  kt::testing::uiThread ui;
  outbox scripts;
  recorder rec;
};

std::string field(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

using request = bhttp::request<bhttp::string_body>;
using response = bhttp::response<bhttp::string_body>;

response reply(const request& req, unsigned status, std::string body, std::string type = "application/json") {
  response res{static_cast<bhttp::status>(status), req.version()};
  res.set(bhttp::field::content_type, type);
  res.set(bhttp::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

response handle(host& h, const request& req) {
  const std::string target(req.target());
  const bool post = req.method() == bhttp::verb::post;
  json::object in;
  if (post && !req.body().empty()) {
    auto v = kt::json::parse(req.body());
    if (!v || !v->is_object()) return reply(req, 400, R"({"error":"cần một đối tượng JSON"})");
    in = v->get_object();
  }
  if (!post && target == "/binding.js")
    return reply(req, 200, launcher::bindingScript("function (m) { window.__ktHostPost(m); }"),
                 "text/javascript; charset=utf-8");
  if (post && target == "/post") {
    auto message = field(in, "message"), source = field(in, "source");
    h.ui.post([&h, message = std::move(message), source = std::move(source)] {
      auto answer = h.dispatcher->handle(message, source);
      if (!answer.empty()) h.scripts.push(std::move(answer));
    });
    return reply(req, 200, "{}");
  }
  if (!post && target == "/scripts") return reply(req, 200, kt::json::encode(json::value(h.scripts.take(std::chrono::seconds(15)))));
  if (!post && target == "/record") return reply(req, 200, kt::json::encode(json::value(h.rec.snapshot())));
  if (post && target == "/game/end") {
    std::optional<kt::error> err;
    if (in.contains("error")) err = kt::error(field(in, "error"));
    h.ui.post([&h, err] { h.backend->Left(err); });
    return reply(req, 200, "{}");
  }
  if (post && target == "/game/fail") {
    std::lock_guard lock(h.rec.mu);
    if (in.contains("error")) h.rec.openError = field(in, "error");
    else h.rec.openError.reset();
    return reply(req, 200, "{}");
  }
  if (post && target == "/switch") {
    if (!h.dev) return reply(req, 400, R"({"error":"máy chủ ở ngoài"})");
    if (auto r = h.dev->setSwitch(field(in, "name"), field(in, "value")); !r)
      return reply(req, 400, kt::json::encode(json::value{{"error", r.error().text()}}));
    return reply(req, 200, "{}");
  }
  if (post && target == "/account") {
    if (!h.dev) return reply(req, 400, R"({"error":"máy chủ ở ngoài"})");
    if (!h.dev->addAccount(field(in, "user"), field(in, "password"), field(in, "email")))
      return reply(req, 400, R"({"error":"tài khoản đã có"})");
    return reply(req, 200, "{}");
  }
  if (post && target == "/count") {
    if (!h.dev) return reply(req, 400, R"({"error":"máy chủ ở ngoài"})");
    return reply(req, 200, kt::json::encode(json::value{{"n", h.dev->requestCount(field(in, "path"))}}));
  }
  if (post && target == "/proxy/fail") {
    std::lock_guard lock(h.rec.mu);
    if (in.contains("error")) h.rec.proxyError = field(in, "error");
    else h.rec.proxyError.reset();
    return reply(req, 200, "{}");
  }
  return reply(req, 404, R"({"error":"không có"})");
}

void serveConn(host& h, tcp::socket sock) {
  beast::error_code ec;
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> p;
    p.header_limit(16 * 1024);
    p.body_limit(8 * 1024 * 1024);
    bhttp::read(sock, buf, p, ec);
    if (ec) break;
    auto res = handle(h, p.get());
    bhttp::write(sock, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  sock.shutdown(tcp::socket::shutdown_both, ec);
}

// The window's part of the backend: recorded, with the UI thread of the host.
struct hostShell final : launcher::launcherShell {
  host& h;
  explicit hostShell(host& owner) : h(owner) {}
  void dispatch(std::function<void()> f) override { h.ui.post(std::move(f)); }
  void emit(const json::object& ev) override { h.scripts.push(launcher::eventScript(ev)); }
  kt::result<> openURL(const std::string& url) override {
    std::lock_guard lock(h.rec.mu);
    h.rec.urls.emplace_back(url);
    return {};
  }
  kt::result<> openGame(const std::string& url) override {
    std::lock_guard lock(h.rec.mu);
    h.rec.movies.emplace_back(url);
    if (h.rec.openError) return kt::fail(*h.rec.openError);
    return {};
  }
  void stopGame() override {
    std::lock_guard lock(h.rec.mu);
    ++h.rec.stops;
  }
};

int usage(const std::string& problem) {
  std::cerr << "pagehost: " << problem << "\n"
            << "cách dùng: pagehost [--server NGUỒN [--ca TỆP]] [--user TÊN] [--data THƯ_MỤC]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, caFile, user, data;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a != "--server" && a != "--ca" && a != "--user" && a != "--data") return usage("tham số không rõ: " + std::string(a));
    if (!v) return usage("thiếu giá trị sau " + std::string(a));
    ++i;
    (a == "--server" ? server : a == "--ca" ? caFile : a == "--user" ? user : data) = v;
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  host h;
  launcher::serverSettings settings;
  if (server.empty()) {
    auto d = devserver::server::start({.tls = true});
    if (!d) {
      std::cerr << "pagehost: " << d.error().text() << "\n";
      return 1;
    }
    h.dev = std::move(*d);
    server = h.dev->origin();
    settings.extraRootsPEM = h.dev->caPEM();
  } else if (!caFile.empty()) {
    auto pem = kt::readFile(caFile);
    if (!pem) return usage("không đọc được " + caFile);
    settings.extraRootsPEM = *pem;
  }

  hostShell shell(h);
  h.backend = launcher::newLauncherBackend(launcher::launcherConfig{server, false, ""}, user, shell);
  // The development server's own certificate authority is trusted besides the system's.
  h.backend->newClient = [settings](std::string_view s, bool allowHTTP) {
    return launcher::newServerClient(s, allowHTTP, settings);
  };
  h.backend->newSession = [settings](std::string_view s, bool allowHTTP) {
    return launcher::newRegistrationSession(s, allowHTTP, settings);
  };
  if (!data.empty()) {
    h.backend->accounts = launcher::newAccountStore(kt::joinPath(data, "accounts.json"));
    // The cache cleaner's projector folders live there too.
    ::setenv("APPDATA", kt::joinPath(data, "appdata").c_str(), 1);
  }
  auto& b = *h.backend;
  b.startProxy = [&h, real = b.startProxy](launcher::launcherBackend::clientPtr c)
      -> kt::result<launcher::launcherBackend::proxyPtr> {
    {
      std::lock_guard lock(h.rec.mu);
      if (h.rec.proxyError) return kt::fail(*h.rec.proxyError);
    }
    return real(std::move(c));
  };
  h.calls = std::make_unique<launcher::runningCommands>(b);

  auto assets = launcher::serveWebAssets();
  if (!assets) {
    std::cerr << "pagehost: " << assets.error().text() << "\n";
    return 1;
  }
  h.assets = std::move(*assets);
  std::string origin = h.assets.pageURL.substr(0, h.assets.pageURL.size() - 1);

  auto windowCall = [&h](std::string name, json::value arg = nullptr) {
    json::array entry{json::value(name)};
    if (!arg.is_null()) entry.push_back(std::move(arg));
    h.rec.note(std::move(entry));
    return kt::result<>{};
  };
  launcher::bindingHandlers handlers;
  handlers.init = [&b] { return json::value(b.Info()); };
  handlers.call = [&h](std::int64_t id, std::string method, std::string args) {
    h.calls->start(id, std::move(method), std::move(args));
  };
  handlers.mode = [=](const std::string& m) { return windowCall("kt_mode", json::value(m)); };
  handlers.menu = [=](bool slim) { return windowCall("kt_menu", json::value(slim)); };
  handlers.gameShow = [=](bool show) { return windowCall("kt_game_show", json::value(show)); };
  handlers.minimize = [=] { return windowCall("kt_minimize"); };
  handlers.close = [=] { return windowCall("kt_close"); };
  handlers.drag = [=] { return windowCall("kt_drag"); };
  h.dispatcher = std::make_unique<launcher::bindingDispatcher>(origin, std::move(handlers));

  asio::io_context io;
  auto opened = kt::loopbackListener(io.get_executor());
  if (!opened) {
    std::cerr << "pagehost: channel listener: " << opened.error().message() << "\n";
    return 1;
  }
  tcp::acceptor channel = std::move(*opened);
  const auto port = channel.local_endpoint().port();
  std::thread([&] {
    for (;;) {
      beast::error_code ec;
      tcp::socket s(io);
      channel.accept(s, ec);
      if (ec) {
        if (!channel.is_open()) return;
        continue;
      }
      std::thread([&h, s = std::move(s)]() mutable { serveConn(h, std::move(s)); }).detach();
    }
  }).detach();

  std::cout << kt::json::encode(json::value{{"page", h.assets.pageURL},
                                            {"channel", "http://127.0.0.1:" + std::to_string(port)},
                                            {"server", server},
                                            {"user", std::string(devserver::demoUser)},
                                            {"password", std::string(devserver::demoPassword)}})
            << std::endl;

  // Ends with the standard input or a stop signal.
  std::thread([] {
    char c;
    while (std::cin.get(c)) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&stopSignals, &sig);

  // The window's order: game, backend, page server.
  shell.stopGame();
  b.Close();
  h.assets.stop();
  std::_Exit(0);  // connection threads of the channel still hold the host
}
