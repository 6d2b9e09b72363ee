#include "cmd/launcher/console.hpp"

#include <algorithm>

#include "cmd/launcher/engine/bridge.hpp"
#include "cmd/launcher/startup.hpp"
#include "lib/scope.hpp"
#include "lib/unicode.hpp"
#include "lib/wipe.hpp"

namespace launcher {

bufferedReader::piece bufferedReader::readThrough(char delim) {
  piece p;
  for (;;) {
    const char* b = buf_.data() + begin_;
    const char* e = buf_.data() + end_;
    if (const char* hit = std::find(b, e, delim); hit != e) {
      p.text.append(b, hit + 1);
      begin_ += static_cast<std::size_t>(hit + 1 - b);
      return p;
    }
    p.text.append(b, e);
    begin_ = end_ = 0;
    if (p.text.size() > maxLineBytes) {
      p.err = kt::error("dòng nhập quá dài");
      return p;
    }
    auto n = in_.read(std::span(buf_));
    if (!n) {
      p.err = n.error();
      return p;
    }
    if (*n == 0) {
      p.err = errEndOfInput;
      return p;
    }
    end_ = std::min(*n, buf_.size());
  }
}

void bufferedReader::wipeConsumed() noexcept { kt::wipe(buf_.data(), begin_); }

kt::result<std::string> readLine(bufferedReader& in) {
  auto p = in.readThrough('\n');
  if (p.err && !(is(*p.err, errEndOfInput) && !p.text.empty())) return kt::fail(*p.err);
  std::string& line = p.text;
  if (line.ends_with('\n')) line.pop_back();
  if (line.ends_with('\r')) line.pop_back();
  return std::move(line);
}

kt::result<std::string> readPassword(bufferedReader& in, textOutput& err) {
  consoleInput& con = in.input();
  const auto wipe = kt::onScopeExit([&in] { in.wipeConsumed(); });
  const auto mode = con.consoleMode();
  if (!mode) return readLine(in);
  con.restoreOnInterrupt(*mode);
  if (auto ok = con.setConsoleMode(*mode & ~consoleEchoInput); !ok) {
    con.restoreOnInterrupt(std::nullopt);
    return kt::fail(ok.error());
  }
  const auto restore = kt::onScopeExit([&con, &err, m = *mode] {
    err.write("\n");  // the Enter that ended the line was not echoed either
    (void)con.setConsoleMode(m);
    con.restoreOnInterrupt(std::nullopt);
  });
  err.write("Mật khẩu: ");
  return readLine(in);
}

kt::result<> consoleDialogue(const startupHost& host, const launcherConfig& cfg, const std::string& exe,
                             const std::string& userFlag) {
  bufferedReader in(*host.in);
  std::string user = userFlag;
  if (user.empty()) {
    host.err->write("Tài khoản: ");
    auto line = readLine(in);
    if (!line) return kt::fail(line.error());
    user = kt::trimSpace(*line);
  }
  if (user.empty()) return kt::fail("tài khoản không được để trống");

  auto password = readPassword(in, *host.err);
  if (!password) return kt::fail(kt::errorf("đọc mật khẩu: %w", password.error()));
  const auto wipe = kt::onScopeExit([&password] { kt::wipe(*password); });
  if (password->empty()) return kt::fail("mật khẩu không được để trống");

  auto pid = launchGame(host, kt::background(), cfg, exe, user, *password);
  if (!pid) return kt::fail(pid.error());
  host.out->write(kt::format("Đã mở Flash Player (PID %d). Client đang kết nối vào game.\n", *pid));
  if (bridgeInUse.load()) {
    // The bridge lives in this process: leaving now would cut the game off.
    host.out->write("Giữ cửa sổ này mở trong khi chơi.\n");
    waitForGame(*pid);
  }
  return {};
}

}  // namespace launcher
