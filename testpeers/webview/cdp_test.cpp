// The debugging protocol client against a scripted browser on loopback: its endpoint document,
// then the WebSocket on the same connection, then whatever the case has it do.
#include "testpeers/webview/cdp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "lib/json.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using wsStream = websocket::stream<tcp::socket>;

// One connection: the endpoint document as the case writes it, then (when it names a WebSocket)
// the WebSocket, handed to the case's script.
class fakeBrowser {
 public:
  // Port 0 lets the system choose a free one, which port() reports. The thread serves a single
  // connection, and a case without a script ends after the endpoint document.
  fakeBrowser(std::string versionBody, std::function<void(wsStream&)> script)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this, body = std::move(versionBody), script = std::move(script)] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      if (ec) return;
      if (body.empty()) {  // an empty document: the browser holds the connection and never answers
        stopped_.get_future().wait();
        return;
      }
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = body;
      res.prepare_payload();
      http::write(s, res, ec);
      if (ec || !script) return;
      wsStream ws(std::move(s));
      ws.accept(ec);
      if (ec) return;
      // Reads and writes in a script throw once the client has gone. That is a normal end for a
      // script, and an exception leaving the thread would end the whole test program.
      try {
        script(ws);
      } catch (const std::exception&) {
      }
    });
  }
  ~fakeBrowser() {
    // Releases the silent case, which waits on this promise; without it the join below would never
    // return.
    stopped_.set_value();
    acceptor_.close();
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  static std::string version() {
    // Port 1 is not the port this browser listens on, so a case using this document passes only if
    // the client keeps its own address and takes just the path.
    return R"({"Browser":"Test/1","webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/abc"})";
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::promise<void> stopped_;
  std::thread thread_;
};

// Blocks until a whole message is in and throws when the connection ends, which scripts also use
// to wait for the client to leave.
boost::json::object readCommand(wsStream& ws) {
  beast::flat_buffer b;
  ws.read(b);
  return kt::json::parse(beast::buffers_to_string(b.data()))->as_object();
}

void writeText(wsStream& ws, const std::string& text) {
  ws.text(true);
  ws.write(asio::buffer(text));
}

// Two commands wait at once, numbered 1 and 2. The script answers 2 with an error and then 1 with
// a result, so matching by order of arrival would give each caller the wrong reply.
TEST(CdpConnection, RepliesAndEventsComeInOrderAndErrorsCarryTheBrowsersText) {
  fakeBrowser b(fakeBrowser::version(), [](wsStream& ws) {
    auto first = readCommand(ws);
    auto second = readCommand(ws);
    writeText(ws, R"({"method":"Page.loadEventFired","sessionId":"S1","params":{"timestamp":1}})");
    // The second is answered first: replies go by number, not by order.
    writeText(ws, R"({"id":)" + std::to_string(second.at("id").as_int64()) +
                      R"(,"error":{"code":-32000,"message":"No target with given id"}})");
    writeText(ws, R"({"id":)" + std::to_string(first.at("id").as_int64()) + R"(,"result":{"targetId":"T1"}})");
    readCommand(ws);  // until the client goes
  });
  // A promise takes one value, which fits because the script sends exactly one event.
  std::promise<cdp::event> seen;
  auto c = cdp::connection::open(b.port(), [&](const cdp::event& e) { seen.set_value(e); });
  ASSERT_TRUE(c.has_value()) << c.error().text();
  // call blocks until its reply, and the script answers nothing before it has read both commands,
  // so the first has to wait on another thread.
  auto first = std::async(std::launch::async, [&] { return (*c)->call("Target.createTarget", {{"url", "about:blank"}}); });
  std::this_thread::sleep_for(100ms);  // the first command goes first
  auto second = (*c)->call("Target.closeTarget", {{"targetId", "X"}}, "S1");
  ASSERT_FALSE(second.has_value());
  // call puts the method in front of the browser's own message.
  EXPECT_EQ(second.error().text(), "Target.closeTarget: No target with given id");
  auto got = first.get();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(cdp::text(*got, "targetId"), "T1");
  auto e = seen.get_future();
  ASSERT_EQ(e.wait_for(5s), std::future_status::ready);
  auto ev = e.get();
  EXPECT_EQ(ev.method, "Page.loadEventFired");
  EXPECT_EQ(ev.session, "S1");
  (*c)->close();
}

TEST(CdpConnection, ABrowserThatGoesFailsWhatIsPendingAndSaysSoOnce) {
  fakeBrowser b(fakeBrowser::version(), [](wsStream& ws) {
    readCommand(ws);
    // Drops the TCP connection with no WebSocket close, so the client learns of it from a failed
    // read.
    beast::get_lowest_layer(ws).close();  // gone without a reply
  });
  // Atomic because the callback runs on the reader thread while the test reads it here.
  std::atomic<int> closed{0};
  auto c = cdp::connection::open(b.port(), {}, [&] { ++closed; });
  ASSERT_TRUE(c.has_value()) << c.error().text();
  // The limit is long so that the failure comes from the lost connection; a timeout would give a
  // different text.
  auto r = (*c)->call("Runtime.evaluate", {{"expression", "1"}}, {}, 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Runtime.evaluate: trình duyệt đã đóng kết nối");
  // Already certain here, because the client marks itself closed before it fails the pending
  // command.
  EXPECT_FALSE((*c)->open());
  // A command after the end fails at once.
  auto late = (*c)->call("Page.enable", {}, {}, 10s);
  ASSERT_FALSE(late.has_value());
  // The text differs from the one above: this command was never stored as pending but refused as
  // sent on a closed connection.
  EXPECT_EQ(late.error().text(), "Page.enable: kết nối đã đóng");
  (*c)->close();
  // Checked after close, which joins the reader thread, so the callback has run by now and a
  // second call would be counted too.
  EXPECT_EQ(closed.load(), 1);
}

TEST(CdpConnection, OpeningFailsClearlyAndInTime) {
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } rows[] = {
      {"no WebSocket named", R"({"Browser":"Test/1"})", "trình duyệt không cho biết địa chỉ điều khiển"},
      {"not JSON", "<html>", "trình duyệt không cho biết địa chỉ điều khiển"},
      {"a WebSocket elsewhere", R"({"webSocketDebuggerUrl":"wss://example.com/x"})",
       "trình duyệt không cho biết địa chỉ điều khiển"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // No script is needed, as the client gives up before asking for a WebSocket.
    fakeBrowser b(r.body, {});
    auto c = cdp::connection::open(b.port(), {}, {}, 2s);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().text(), r.error);
  }
  // A browser that takes the connection and never answers: bounded by the limit.
  fakeBrowser silent("", {});
  const auto start = std::chrono::steady_clock::now();
  auto c = cdp::connection::open(silent.port(), {}, {}, 500ms);
  ASSERT_FALSE(c.has_value());
  // Only the start is compared: the client's own deadline adds the system's message after a colon,
  // while the longer wait in open gives the bare text.
  EXPECT_EQ(c.error().text().rfind("trình duyệt không trả lời", 0), 0u) << c.error().text();
  // Leaves room above the 2 s that open may wait with a limit of 500 ms, so a slow machine does
  // not fail the case but a hang does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
