/*
 * Speaks a browser's debugging protocol over one loopback TCP connection, first as plain HTTP and
 * then as a WebSocket on the same socket. All socket work runs as handlers on a single reader
 * thread, where dial leads to handshake and then to a read loop that hands each message to a
 * waiting command or to the event handler. Other threads only post work to that thread and share
 * the state under mu_. A command is matched to its reply by number, and each stored callback is
 * taken out under the lock and run outside it. The blocking open and call are built on the
 * callback forms with a promise.
 */
#include "testpeers/webview/cdp.hpp"

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/string.hpp>

#include "lib/json.hpp"

namespace cdp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A missing member and one that is not a string both give "", so callers test for empty and cannot
// tell the two apart.
std::string text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(v->get_string().data(), v->get_string().size());
}

// The buffer is sized for the largest possible output, then cut to what was written: "TQ=="
// reserves 3 bytes and keeps 1. Decoding stops at the first character outside the alphabet, so bad
// input gives a shorter result and no error.
std::vector<unsigned char> fromBase64(std::string_view s) {
  std::vector<unsigned char> out(beast::detail::base64::decoded_size(s.size()));
  const auto [written, read] = beast::detail::base64::decode(out.data(), s.data(), s.size());
  (void)read;
  out.resize(written);
  return out;
}

namespace {

class client final : public connection {
 public:
  client(eventHandler onEvent, std::function<void()> onClosed)
      : onEvent_(std::move(onEvent)), onClosed_(std::move(onClosed)), ws_(io_) {}

  ~client() override {
    // The last owner let go on the reader thread itself: the thread cannot be joined there.
    if (onReaderThread() && thread_.joinable()) thread_.detach();
    close();
  }

  // The dial is posted before the thread starts because io_.run() returns as soon as it has no
  // work.
  void begin(std::uint16_t port, std::function<void(kt::result<>)> opened, std::chrono::milliseconds limit) {
    port_ = port;
    limit_ = limit;
    opened_ = std::move(opened);
    asio::post(io_, [this] { dial(); });
    thread_ = std::thread([this] {
      readerId_ = std::this_thread::get_id();
      io_.run();
    });
  }

  // Numbers are given out and callbacks stored under mu_, but the frame is queued on the reader
  // thread. A command sent before the handshake has finished counts as closed too. Without done no
  // entry is stored, and deliver drops the reply.
  void send(std::string_view method, boost::json::object params, std::string session,
            std::function<void(reply)> done) override {
    std::int64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (!open_) {
        if (done) lateReplies_.push_back(std::move(done));
        // Real numbers start at 1, so -1 can mark the closed case once the lock is gone.
        id = -1;
      } else {
        id = next_++;
        if (done) pending_[id] = std::move(done);
      }
    }
    if (id < 0) {
      // Closed: the reply is an error, still on the reader thread if it runs, else here.
      failLate();
      return;
    }
    boost::json::object m{{"id", id}, {"method", boost::json::string(method)}, {"params", std::move(params)}};
    if (!session.empty()) m["sessionId"] = session;
    asio::post(io_, [this, t = kt::json::encode(m)]() mutable {
      out_.push_back(std::move(t));
      // A WebSocket stream allows one write at a time. While one is running, the new frame just
      // waits in out_ and the write handler picks it up.
      if (!writing_) write();
    });
  }

  void close() override {
    // Joining the reader thread from itself would never return, so there the call does nothing.
    // The test comes before closeMu_, so a callback that calls close cannot block on a closer that
    // is waiting for this thread.
    if (std::this_thread::get_id() == readerId_) return;
    // A second closer waits here until the first has joined, then finds the thread no longer
    // joinable and returns.
    std::unique_lock lock(closeMu_);
    if (!thread_.joinable()) return;
    {
      std::lock_guard l(mu_);
      // Set before shut is posted, so that ended sees the close as ours and skips onClosed_, and a
      // handshake finishing meanwhile does not mark the connection open.
      closing_ = true;
    }
    asio::post(io_, [this] { shut(); });
    thread_.join();
    io_.stop();
    failPending("kết nối đã đóng");
  }

  bool open() const override {
    std::lock_guard lock(mu_);
    return open_;
  }
  bool onReaderThread() const override { return std::this_thread::get_id() == readerId_; }

 private:
  void dial() {
    auto& tcpLayer = beast::get_lowest_layer(ws_);
    // Set once and lifted only after the handshake, so connecting, the request, its response and
    // the upgrade all share this one deadline.
    tcpLayer.expires_after(limit_);
    tcpLayer.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), [this](beast::error_code ec) {
      if (ec) return opening("không kết nối được trình duyệt: " + ec.message());
      request_ = {http::verb::get, "/json/version", 11};
      request_.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
      http::async_write(beast::get_lowest_layer(ws_), request_, [this](beast::error_code ec, std::size_t) {
        if (ec) return opening("không gửi được yêu cầu tới trình duyệt: " + ec.message());
        parser_.emplace();
        // A longer endpoint document makes the read fail, which ends the opening with an error.
        parser_->body_limit(64 * 1024);
        http::async_read(beast::get_lowest_layer(ws_), buffer_, *parser_, [this](beast::error_code ec, std::size_t) {
          if (ec) return opening("trình duyệt không trả lời: " + ec.message());
          auto v = kt::json::parse(parser_->get().body());
          const std::string url = v && v->is_object() ? text(v->get_object(), "webSocketDebuggerUrl") : "";
          // ws://127.0.0.1:PORT/devtools/browser/ID: only its path is taken; the address stays ours.
          const auto at = url.find("/devtools/");
          if (url.rfind("ws://", 0) != 0 || at == std::string::npos)
            return opening("trình duyệt không cho biết địa chỉ điều khiển");
          buffer_.clear();
          handshake(url.substr(at));
        });
      });
    });
  }

  void handshake(const std::string& path) {
    ws_.read_message_max(maxMessage);
    ws_.async_handshake("127.0.0.1:" + std::to_string(port_), path, [this](beast::error_code ec) {
      if (ec) return opening("không mở được kênh điều khiển trình duyệt: " + ec.message());
      // Without this the opening deadline would still fire later and cancel the reads of a healthy
      // connection.
      beast::get_lowest_layer(ws_).expires_never();
      websocket::stream_base::timeout t{};
      t.handshake_timeout = limit_;
      // A browser may have nothing to say for a long time, so silence must not end the connection.
      // The handshake limit above stays because it also bounds the closing handshake that close
      // waits for.
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
      ws_.set_option(t);
      ws_.text(true);
      {
        std::lock_guard lock(mu_);
        open_ = !closing_;
      }
      // Read without the lock: open_ is only written on this thread.
      if (!open_) return opening("kết nối đã đóng");
      // The outcome is reported before the first read, so no event can arrive ahead of it. The
      // exchange empties opened_, so it cannot be called again.
      if (opened_) std::exchange(opened_, {})(kt::result<>{});
      read();
    });
  }

  // Ends a failed opening. No further operation is started, so the reader thread runs out of work
  // and finishes; onClosed_ is not called.
  void opening(std::string why) {
    auto done = std::exchange(opened_, {});
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (done) done(kt::fail(std::move(why)));
  }

  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) return ended();
      const auto data = buffer_.cdata();
      const std::string_view raw(static_cast<const char*>(data.data()), data.size());
      auto v = kt::json::parse(raw);
      // raw points into buffer_, so the bytes are released only after parsing, and before the next
      // read appends to it. Messages that are not JSON objects are skipped.
      buffer_.consume(buffer_.size());
      if (v && v->is_object()) deliver(v->get_object());
      read();
    });
  }

  void deliver(boost::json::object& m) {
    if (const auto* id = m.if_contains("id"); id && id->is_int64()) {
      std::function<void(reply)> done;
      {
        std::lock_guard lock(mu_);
        auto it = pending_.find(id->get_int64());
        if (it == pending_.end()) return;
        // Moved out so that done runs without mu_, since a callback may send the next command and
        // send takes the same lock.
        done = std::move(it->second);
        pending_.erase(it);
      }
      reply r;
      if (auto* e = m.if_contains("error"); e && e->is_object()) {
        r.error = text(e->get_object(), "message");
        if (r.error->empty()) r.error = "lỗi của trình duyệt";
      } else if (auto* res = m.if_contains("result"); res && res->is_object()) {
        // A reply with neither an error nor a result object counts as success with an empty
        // result.
        r.result = std::move(res->get_object());
      }
      done(std::move(r));
      return;
    }
    event e;
    e.method = text(m, "method");
    if (e.method.empty()) return;
    e.session = text(m, "sessionId");
    if (auto* p = m.if_contains("params"); p && p->is_object()) e.params = std::move(p->get_object());
    if (onEvent_) onEvent_(e);
  }

  void write() {
    writing_ = true;
    // The buffer refers to the string inside out_, so it stays at the front until the handler pops
    // it. Adding to the back of a deque does not move it.
    ws_.async_write(asio::buffer(out_.front()), [this](beast::error_code ec, std::size_t) {
      out_.pop_front();
      if (ec) {
        writing_ = false;
        // Only the unsent frames are dropped here; their callbacks stay in pending_ until ended or
        // close fails them.
        out_.clear();
        return;
      }
      if (!out_.empty())
        write();
      else
        writing_ = false;
    });
  }

  // The browser ended the connection (or it broke): every pending command fails, once.
  void ended() {
    bool byUs = false;
    {
      std::lock_guard lock(mu_);
      byUs = closing_;
      // Cleared before the callbacks run, so a command sent from one of them fails as closed
      // instead of waiting in pending_ for a reply that cannot come.
      open_ = false;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    failPending("trình duyệt đã đóng kết nối");
    if (!byUs && onClosed_) onClosed_();
  }

  void shut() {
    {
      std::lock_guard lock(mu_);
      if (!open_) {
        // Still opening, or already ended. Closing the socket aborts an opening step in progress,
        // and its handler then reports the failure.
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        return;
      }
      open_ = false;
    }
    ws_.async_close(websocket::close_code::normal, [this](beast::error_code) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

  void failPending(const std::string& why) {
    std::map<std::int64_t, std::function<void(reply)>> all;
    {
      std::lock_guard lock(mu_);
      // The swap gives each callback to exactly one caller, so ended and close can both come here
      // and none runs twice.
      all.swap(pending_);
    }
    for (auto& [id, done] : all) {
      reply r;
      r.error = why;
      done(std::move(r));
    }
    failLate();
  }

  void failLate() {
    std::vector<std::function<void(reply)>> late;
    {
      std::lock_guard lock(mu_);
      late.swap(lateReplies_);
    }
    for (auto& done : late) {
      reply r;
      r.error = "kết nối đã đóng";
      done(std::move(r));
    }
  }

  eventHandler onEvent_;
  std::function<void()> onClosed_;
  std::function<void(kt::result<>)> opened_;
  std::uint16_t port_ = 0;
  std::chrono::milliseconds limit_{};

  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  // Holds the HTTP response first and the WebSocket messages afterwards.
  beast::flat_buffer buffer_;
  http::request<http::empty_body> request_;
  std::optional<http::response_parser<http::string_body>> parser_;
  std::deque<std::string> out_;  // reader thread only
  bool writing_ = false;

  // Guards open_, closing_, next_, pending_ and lateReplies_. It is never held while a callback
  // runs.
  mutable std::mutex mu_;
  bool open_ = false, closing_ = false;
  std::int64_t next_ = 1;
  std::map<std::int64_t, std::function<void(reply)>> pending_;
  std::vector<std::function<void(reply)>> lateReplies_;

  std::mutex closeMu_;
  std::thread thread_;
  // Atomic because the reader thread writes it while others compare against it. The default id
  // matches no running thread.
  std::atomic<std::thread::id> readerId_{};
};

}  // namespace

std::shared_ptr<connection> connection::start(std::uint16_t port, eventHandler onEvent,
                                              std::function<void(kt::result<>)> opened,
                                              std::function<void()> onClosed, std::chrono::milliseconds limit) {
  auto c = std::make_shared<client>(std::move(onEvent), std::move(onClosed));
  c->begin(port, std::move(opened), limit);
  return c;
}

kt::result<std::shared_ptr<connection>> connection::open(std::uint16_t port, eventHandler onEvent,
                                                         std::function<void()> onClosed,
                                                         std::chrono::milliseconds limit) {
  // Shared with the callback, which may still run after this function has stopped waiting.
  auto outcome = std::make_shared<std::promise<kt::result<>>>();
  auto c = start(port, std::move(onEvent), [outcome](kt::result<> r) { outcome->set_value(std::move(r)); },
                 std::move(onClosed), limit);
  auto f = outcome->get_future();
  // A backstop above the deadline in dial: a limit of 500 ms waits here for up to 2 s, so normally
  // the opening's own error arrives first.
  if (f.wait_for(limit * 4) != std::future_status::ready) {
    c->close();
    return kt::fail("trình duyệt không trả lời");
  }
  if (auto r = f.get(); !r) {
    c->close();
    return kt::fail(r.error());
  }
  return c;
}

kt::result<boost::json::object> connection::call(std::string_view method, boost::json::object params,
                                                 std::string session, std::chrono::milliseconds limit) {
  // Shared because a timeout does not withdraw the command: its callback stays in pending_ and may
  // set the value after call has returned.
  auto got = std::make_shared<std::promise<reply>>();
  send(method, std::move(params), std::move(session), [got](reply r) { got->set_value(std::move(r)); });
  auto f = got->get_future();
  if (f.wait_for(limit) != std::future_status::ready)
    return kt::fail(kt::format("%s: trình duyệt không trả lời kịp", std::string(method)));
  reply r = f.get();
  if (r.error) return kt::fail(kt::format("%s: %s", std::string(method), *r.error));
  return std::move(r.result);
}

}  // namespace cdp
