// Helpers of the Windows tests that run the stand-in projector: loopback listeners served on a
// thread of their own, a child process with an environment of the test's choosing, the
// projector's report file, and the launcher's window test.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace standin::testkit {

inline std::wstring toWide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

inline std::string toUtf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Bytes until the peer closes, `limit` is reached or 10 s pass without data.
inline std::string readSome(SOCKET s, std::size_t limit, std::string_view until = {}) {
  DWORD ms = 10'000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  std::string got;
  char buf[4096];
  while (got.size() < limit && (until.empty() || got.find(until) == std::string::npos)) {
    const int n = recv(s, buf, static_cast<int>(std::min(sizeof buf, limit - got.size())), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

inline void sendAll(SOCKET s, std::string_view data) {
  while (!data.empty()) {
    const int n = send(s, data.data(), static_cast<int>(data.size()), 0);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A TCP listener on 127.0.0.1 with a port of the system's choice; each accepted connection is
// handed to `serve` on the accept thread and closed afterwards.
class listener {
 public:
  explicit listener(std::function<void(SOCKET)> serve) : serve_(std::move(serve)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    sock_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (sock_ == INVALID_SOCKET || bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(sock_, 16) != 0 || getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const SOCKET c = accept(sock_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        ++accepted_;
        serve_(c);
        shutdown(c, SD_BOTH);
        closesocket(c);
      }
    });
  }
  ~listener() { stop(); }
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  void stop() {
    if (sock_ != INVALID_SOCKET) closesocket(sock_);
    sock_ = INVALID_SOCKET;
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int accepted() const { return accepted_; }

 private:
  std::function<void(SOCKET)> serve_;
  SOCKET sock_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// An HTTP response with the given status and body, the connection closed after it.
inline std::string httpReply(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Problem") +
         "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

inline std::string gameConfig(std::string_view host, int port) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n  <server host=\"" + std::string(host) +
         "\" port=\"" + std::to_string(port) + "\"/>\n</config>\n";
}

// Quoted as CommandLineToArgvW reads it back.
inline std::wstring quoteArg(const std::wstring& a) {
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

inline std::wstring moduleDir() {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  std::wstring p(buf, n);
  return p.substr(0, p.find_last_of(L"\\/"));
}

// The stand-in beside the test executable.
inline std::wstring projectorPath() { return moduleDir() + L"\\standin-projector.exe"; }

// A started program; killed (if still running) when it goes.
class child {
 public:
  child() = default;
  child(child&& o) noexcept : process_(std::exchange(o.process_, nullptr)), pid_(o.pid_), error_(o.error_) {}
  ~child() {
    if (!process_) return;
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 10'000);
    CloseHandle(process_);
  }

  // Runs program with args; env holds NAME=VALUE entries that replace or add to the test's own
  // environment. stdErr, when given, receives the program's standard output and error; show,
  // when given, is the show-window value of the start-up information.
  static child start(const std::wstring& program, const std::vector<std::wstring>& args,
                     const std::vector<std::wstring>& env, HANDLE stdErr = nullptr,
                     std::optional<WORD> show = std::nullopt) {
    std::wstring cmd = quoteArg(program);
    for (const auto& a : args) cmd += L" " + quoteArg(a);
    std::wstring block;
    if (wchar_t* cur = GetEnvironmentStringsW()) {
      for (const wchar_t* p = cur; *p; p += wcslen(p) + 1) {
        const std::wstring entry = p;
        bool replaced = false;
        for (const auto& e : env)
          replaced = replaced || _wcsnicmp(entry.c_str(), e.c_str(), e.find(L'=') + 1) == 0;
        if (!replaced) block += entry + L'\0';
      }
      FreeEnvironmentStringsW(cur);
    }
    for (const auto& e : env) block += e + L'\0';
    block += L'\0';
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (stdErr) {
      si.dwFlags = STARTF_USESTDHANDLES;
      si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
      si.hStdOutput = stdErr;
      si.hStdError = stdErr;
    }
    if (show) {
      si.dwFlags |= STARTF_USESHOWWINDOW;
      si.wShowWindow = *show;
    }
    PROCESS_INFORMATION pi{};
    child c;
    if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, stdErr != nullptr, CREATE_UNICODE_ENVIRONMENT,
                        block.data(), nullptr, &si, &pi)) {
      c.error_ = GetLastError();
      return c;
    }
    CloseHandle(pi.hThread);
    c.process_ = pi.hProcess;
    c.pid_ = pi.dwProcessId;
    return c;
  }

  [[nodiscard]] bool started() const { return process_ != nullptr; }
  [[nodiscard]] DWORD startError() const { return error_; }
  [[nodiscard]] DWORD pid() const { return pid_; }
  [[nodiscard]] bool running() const { return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
  // The exit status, or none when the program still runs after ms.
  [[nodiscard]] std::optional<DWORD> wait(DWORD ms) const {
    if (!process_ || WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  DWORD error_ = 0;
};

// A fresh report file name in the temporary folder.
inline std::wstring reportPath() {
  static std::atomic<int> n{0};
  wchar_t dir[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, dir);
  return std::wstring(dir) + L"kt-projector-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++n) + L".txt";
}

// The report's key=value lines in order.
using reportLines = std::vector<std::pair<std::string, std::string>>;

inline reportLines readReport(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  reportLines lines;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return lines;
}

inline std::optional<std::string> lookup(const reportLines& r, std::string_view key) {
  for (const auto& [k, v] : r)
    if (k == key) return v;
  return std::nullopt;
}

// The latest value reported under key.
inline std::optional<std::string> latest(const reportLines& r, std::string_view key) {
  std::optional<std::string> v;
  for (const auto& [k, value] : r)
    if (k == key) v = value;
  return v;
}

// The stand-in that wrote the report (its pid line), opened to wait for; none when it wrote no pid
// or has gone already.
inline HANDLE reportedProcess(const std::wstring& path) {
  const auto pid = lookup(readReport(path), "pid");
  return pid ? OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(*pid))) : nullptr;
}

// Ends the stand-ins that wrote the reports it watches: when it goes, when endAll is called, and
// once `limit` has passed since it was made, so that a stand-in that holds up the test's own
// thread (a window call into a hung window) is ended and the test goes on to fail instead of
// waiting for good. Only processes whose program is the stand-in are ended.
class standinGuard {
 public:
  explicit standinGuard(std::chrono::milliseconds limit) {
    timer_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        fired_ = true;
        lock.unlock();
        endAll();
      }
    });
  }
  standinGuard(const standinGuard&) = delete;
  standinGuard& operator=(const standinGuard&) = delete;
  ~standinGuard() {
    {
      const std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    endAll();
  }

  void watch(const std::wstring& report) {
    const std::lock_guard lock(mu_);
    reports_.push_back(report);
  }
  // Whether the limit passed with the test still running.
  [[nodiscard]] bool fired() const {
    const std::lock_guard lock(mu_);
    return fired_;
  }

  void endAll() {
    std::vector<std::wstring> reports;
    {
      const std::lock_guard lock(mu_);
      reports = reports_;
    }
    for (const auto& r : reports) {
      const auto pid = lookup(readReport(r), "pid");
      if (!pid) continue;
      const HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                   static_cast<DWORD>(std::stoul(*pid)));
      if (!p) continue;
      wchar_t image[MAX_PATH * 2];
      DWORD n = static_cast<DWORD>(std::size(image));
      if (QueryFullProcessImageNameW(p, 0, image, &n) &&
          std::wstring_view(image, n).find(L"standin-projector") != std::wstring_view::npos &&
          WaitForSingleObject(p, 0) == WAIT_TIMEOUT) {
        TerminateProcess(p, 99);
        WaitForSingleObject(p, 10'000);
      }
      CloseHandle(p);
    }
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, fired_ = false;
  std::vector<std::wstring> reports_;
  std::thread timer_;
};

// Waits until the report has `key` (or the program has ended and wrote none).
inline std::optional<std::string> awaitKey(const std::wstring& path, std::string_view key, const child& c,
                                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const bool ended = !c.running();
    if (auto v = lookup(readReport(path), key)) return v;
    if (ended || std::chrono::steady_clock::now() > end) return std::nullopt;
    Sleep(30);
  }
}

// The launcher's test for the projector's window: the process's first top-level window that
// has no owner and both bits of WS_CAPTION.
inline HWND findProjectorWindow(DWORD pid) {
  struct query {
    DWORD pid;
    HWND window;
  } q{pid, nullptr};
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* q = reinterpret_cast<query*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner != q->pid) return TRUE;
        const LONG_PTR style = GetWindowLongPtrW(w, GWL_STYLE);
        if (GetWindow(w, GW_OWNER) == nullptr && (style & WS_CAPTION) == WS_CAPTION) {
          q->window = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&q));
  return q.window;
}

inline std::string handleText(HWND h) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(h)));
  return buf;
}

inline HWND parseHandle(const std::string& s) {
  return reinterpret_cast<HWND>(static_cast<UINT_PTR>(std::stoull(s, nullptr, 16)));
}

}  // namespace standin::testkit
