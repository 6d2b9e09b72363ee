/*
 * Holds the steps that lead from a movie URL to a proven game connection. queryParam picks a
 * parameter out of the URL, fetchConfig downloads the document it names, parseGameConfig turns
 * that document into an endpoint, and exchangeLine sends a line such as the one from helloLine
 * there and demands it back. The steps share no state; each takes the result of an earlier one as
 * an argument. Failures come back as Vietnamese text meant for the report. Both network steps run
 * under one overall time limit each, not one per call.
 */
#include "testpeers/projector/standin.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <winhttp.h>

#include <memory>
#include <utility>
#include <vector>

namespace standin {
namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit. Callers test the sign before they use
// the value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XY" a byte; a "%" without two hex digits stays as it is.
std::string formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      // "%3A" gives 3 * 16 + 10 = 58, which is ":". The loop's own step passes the "%", so only
      // the two digits are skipped here. The output is not scanned again: "%2526" becomes "%26",
      // not "&".
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Double-quoted, with bytes outside printable ASCII as \xNN so that odd replies stay readable.
std::string quoted(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\"";
  // The loop variable must be unsigned. A byte such as 0xC4 in a signed char would be negative,
  // and c >> 4 would then index before the digit table.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out + "\"";
}

using attributes = std::vector<std::pair<std::string, std::string>>;

// A small well-formedness-checking XML reader for the configuration document: it reports every
// start tag with its depth and decoded attributes. No DTDs; entities are the five predefined
// ones and character references.
class xmlReader {
 public:
  // A UTF-8 byte order mark is skipped but still counted, so offset() refers to the bytes as
  // received.
  explicit xmlReader(std::string_view s) : s_(s) {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
  }
  // After read has returned false, this is about where reading stopped; parseGameConfig puts it
  // into its error text.
  [[nodiscard]] std::size_t offset() const { return i_; }

  // Walks the text once, keeping the names of open elements on a stack whose size is the depth: 0
  // for the root, 1 for its children. onElement runs as soon as a start tag is complete, before
  // the rest has been checked, so a caller may use what it collected only if read returns true.
  // That requires exactly one root element and every element closed.
  template <class F>
  bool read(F&& onElement) {
    std::vector<std::string_view> open;
    bool rootDone = false;
    while (i_ < s_.size()) {
      if (s_[i_] != '<') {
        // If no "<" follows, the length below becomes huge and substr cuts it to the rest of the
        // text.
        const std::size_t lt = s_.find('<', i_);
        const std::string_view text = s_.substr(i_, lt - i_);
        // Outside the root element only white space may stand.
        if (open.empty() && text.find_first_not_of(" \t\r\n") != std::string_view::npos) return false;
        if (lt == std::string_view::npos) {
          i_ = s_.size();
          break;
        }
        i_ = lt;
        continue;
      }
      // Processing instructions, including the XML declaration, and comments are passed over at
      // any depth, so a tag inside a comment is never reported.
      if (skipPast("<?", "?>") || skipPast("<!--", "-->")) continue;
      if (s_.substr(i_).starts_with("<![CDATA[")) {
        // Character data may stand only inside the root element. Its content is skipped, not
        // reported.
        if (open.empty() || !skipPast("<![CDATA[", "]]>")) return false;
        continue;
      }
      if (s_.substr(i_).starts_with("<!")) return false;  // DTDs are not for us
      // An end tag must name the innermost open element. When it empties the stack, the root is
      // complete and no further element may follow.
      if (s_.substr(i_).starts_with("</")) {
        i_ += 2;
        const std::string_view name = readName();
        skipSpace();
        if (name.empty() || open.empty() || open.back() != name || !eat('>')) return false;
        open.pop_back();
        rootDone = rootDone || open.empty();
        continue;
      }
      if (rootDone) return false;  // a second root
      ++i_;
      const std::string_view name = readName();
      if (name.empty()) return false;
      attributes attrs;
      for (;;) {
        // Remembers whether white space came before the next attribute, as XML demands: a="1"b="2"
        // is refused. Before ">" or "/>" it makes no difference.
        const bool spaced = skipSpace();
        if (eat('>')) {
          onElement(open.size(), name, attrs);
          open.push_back(name);
          break;
        }
        // An empty element is reported at the same depth as one with an end tag, but it is never
        // pushed, so no end tag is expected. As the root it completes the document at once.
        if (s_.substr(i_).starts_with("/>")) {
          i_ += 2;
          onElement(open.size(), name, attrs);
          rootDone = rootDone || open.empty();
          break;
        }
        const std::string_view key = readName();
        if (!spaced || key.empty()) return false;
        skipSpace();
        if (!eat('=')) return false;
        skipSpace();
        std::string value;
        if (!readValue(value)) return false;
        // XML forbids the same attribute twice in one tag. Refusing it here also means callers
        // never have to choose between two values.
        for (const auto& a : attrs)
          if (a.first == key) return false;
        attrs.emplace_back(std::string(key), std::move(value));
      }
    }
    return rootDone && open.empty();
  }

 private:
  // Returns whether the text at the cursor begins with start, not whether end was found. With no
  // end, the cursor moves beyond the text, which ends the loop in read.
  bool skipPast(std::string_view start, std::string_view end) {
    if (!s_.substr(i_).starts_with(start)) return false;
    const std::size_t e = s_.find(end, i_ + start.size());
    i_ = e == std::string_view::npos ? s_.size() + 1 : e + end.size();
    return true;
  }
  bool skipSpace() {
    const std::size_t from = i_;
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
    return i_ > from;
  }
  bool eat(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // Takes everything up to the next delimiter. An empty result means that no name stands here, and
  // read treats that as an error.
  std::string_view readName() {
    const std::size_t from = i_;
    while (i_ < s_.size() && std::string_view(" \t\r\n/>=<\"'&").find(s_[i_]) == std::string_view::npos) ++i_;
    return s_.substr(from, i_ - from);
  }
  // The value ends at the same kind of quote that opened it, so the other kind may appear inside.
  // A raw "<" is refused, as XML requires.
  bool readValue(std::string& out) {
    if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return false;
    const char quote = s_[i_++];
    while (i_ < s_.size() && s_[i_] != quote) {
      const char c = s_[i_];
      if (c == '<') return false;
      if (c != '&') {
        out += c;
        ++i_;
        continue;
      }
      const std::size_t semi = s_.find(';', i_);
      // Allows at most 9 characters between "&" and ";", enough for the longest sensible
      // reference, "#x10FFFF". It also keeps a stray "&" from pairing with a semicolon far away.
      if (semi == std::string_view::npos || semi - i_ > 10) return false;
      const std::string_view ref = s_.substr(i_ + 1, semi - i_ - 1);
      i_ = semi + 1;
      if (ref == "lt") out += '<';
      else if (ref == "gt") out += '>';
      else if (ref == "amp") out += '&';
      else if (ref == "quot") out += '"';
      else if (ref == "apos") out += '\'';
      else if (!appendCharRef(ref, out)) return false;
    }
    return eat(quote);
  }
  // Appends the character as UTF-8. "&#273;" is 0x111, which takes the two-byte form: 0xC0 | 4 =
  // C4 and 0x80 | 0x11 = 91.
  static bool appendCharRef(std::string_view ref, std::string& out) {
    if (ref.size() < 2 || ref[0] != '#') return false;
    const bool hex = ref[1] == 'x';
    const std::string_view digits = ref.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    unsigned long cp = 0;
    for (char c : digits) {
      const int v = hex ? hexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (v < 0) return false;
      // Cannot overflow, because readValue limits the length: at most 8 decimal or 7 hex digits
      // arrive here, and both fit in 32 bits.
      cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(v);
    }
    // Zero, values above the Unicode range and surrogate halves are not characters, so the whole
    // document is refused.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
  }

  // Only a view: the text passed to the constructor must outlive the reader.
  std::string_view s_;
  std::size_t i_ = 0;
};

std::wstring toWide(std::string_view s) {
  // The conversion call rejects a length of 0, so empty input is answered here. For the rest, the
  // first call measures and the second fills.
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string winhttpProblem(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "hết thời gian chờ";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "không tìm được địa chỉ máy chủ";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "không kết nối được máy chủ";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "kết nối bị ngắt";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "kết nối TLS với máy chủ thất bại";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "máy chủ trả lời không đúng HTTP";
    // A code without a text of its own keeps its number, so the report still tells failures apart.
    default: return "lỗi WinHTTP " + std::to_string(code);
  }
}

std::string socketProblem(int code) {
  switch (code) {
    case WSAECONNREFUSED: return "máy chủ từ chối kết nối";
    case WSAETIMEDOUT: return "hết thời gian chờ";
    case WSAECONNRESET: return "kết nối bị ngắt";
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH: return "không tới được máy chủ";
    default: return "lỗi Winsock " + std::to_string(code);
  }
}

// The reason behind a failed TLS connection, from the flags of the secure-failure callback.
std::string tlsProblem(DWORD flags, std::string_view host) {
  // Several flags can be set at once, and the first match is the one reported. The general
  // "invalid certificate" flag comes last so that it does not hide a more exact reason.
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return "chứng chỉ của máy chủ không được tin cậy";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
    return "chứng chỉ của máy chủ không dành cho " + quoted(host);
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
    return "chứng chỉ của máy chủ đã hết hạn hoặc chưa có hiệu lực";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "chứng chỉ của máy chủ đã bị thu hồi";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) return "chứng chỉ của máy chủ không hợp lệ";
  return "kết nối TLS với máy chủ thất bại";
}

// WinHTTP hands back the context value set on the request, here the address of fetchConfig's
// tlsFlags. Flags are merged with OR so that repeated notices add up.
void CALLBACK onSecureFailure(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context && info && length >= sizeof(DWORD))
    *reinterpret_cast<DWORD*>(context) |= *static_cast<const DWORD*>(info);
}

struct internetCloser {
  void operator()(void* h) const noexcept { WinHttpCloseHandle(h); }
};
using internet = std::unique_ptr<void, internetCloser>;

std::string toUtf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// unique_ptr needs a pointer, so the socket handle lives in a small heap cell; the deleter closes
// the socket and then frees the cell.
struct socketCloser {
  void operator()(SOCKET* s) const noexcept {
    closesocket(*s);
    delete s;
  }
};

// A fixed end time taken at construction. Asking for left() before each blocking call makes many
// calls share one limit, where a fresh timeout for each could add up without bound.
class deadline {
 public:
  explicit deadline(unsigned ms) : end_(GetTickCount64() + ms) {}
  // Milliseconds left, 0 once passed.
  [[nodiscard]] DWORD left() const {
    const ULONGLONG now = GetTickCount64();
    return now >= end_ ? 0 : static_cast<DWORD>(end_ - now);
  }

 private:
  ULONGLONG end_;
};

// Waits until s is readable (or writable); false on time-out or error.
bool await(SOCKET s, bool write, DWORD ms, int* problem) {
  fd_set set, bad;
  FD_ZERO(&set);
  // Winsock reports a failed non-blocking connect through the except set, not the write set.
  // Without it, a refused connection would look like a time-out.
  FD_ZERO(&bad);
  FD_SET(s, &set);
  FD_SET(s, &bad);
  // 2500 ms becomes 2 s and 500000 µs. With 0 ms select only polls, so a socket that is already
  // ready still succeeds at the very end of the limit.
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
  const int n = select(0, write ? nullptr : &set, write ? &set : nullptr, &bad, &tv);
  if (n == 0) {
    *problem = WSAETIMEDOUT;
    return false;
  }
  if (n == SOCKET_ERROR) {
    *problem = WSAGetLastError();
    return false;
  }
  if (FD_ISSET(s, &bad)) {
    // Asks the socket for the actual error. Should it name none, a reset is reported, so that
    // problem never holds 0 after a failure.
    int err = 0;
    int len = sizeof err;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    *problem = err != 0 ? err : WSAECONNRESET;
    return false;
  }
  return true;
}

// Pairs WSAStartup with WSACleanup, and only when the start succeeded. Callers must check ok
// before using sockets.
struct winsock {
  winsock() { ok = WSAStartup(MAKEWORD(2, 2), &data) == 0; }
  ~winsock() {
    if (ok) WSACleanup();
  }
  WSADATA data{};
  bool ok = false;
};

}  // namespace

// Returns the decoded value of the first parameter with that name. nullopt means the parameter is
// absent; an empty string means it is there without a value.
std::optional<std::string> queryParam(std::string_view url, std::string_view name) {
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    // Pairs are split on the raw text and decoded afterwards, so "config=a%26b" gives "a&b" and
    // not a value cut at the ampersand. The name is decoded too, which is why "con%66ig" matches
    // "config".
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (formDecode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// The callback collects findings while the reader runs, and the checks after it decide in a fixed
// order: syntax, root element, server element, then the server's own attributes.
outcome<endpoint> parseGameConfig(std::string_view xml) {
  std::optional<endpoint> found;
  bool hasServer = false;
  std::string rootName;
  std::string problem;
  xmlReader reader(xml);
  const bool ok = reader.read([&](std::size_t depth, std::string_view name, const attributes& attrs) {
    if (depth == 0) rootName = name;
    if (depth != 1 || name != "server" || hasServer) return;
    // Set before the attributes are checked, so the first server directly under the root decides
    // even if it is unusable; a later one is not tried instead.
    hasServer = true;
    endpoint ep;
    std::string port;
    for (const auto& [k, v] : attrs) {
      if (k == "host") ep.host = v;
      if (k == "port") port = v;
    }
    if (ep.host.empty()) {
      problem = "cấu hình trò chơi thiếu địa chỉ máy chủ";
      return;
    }
    unsigned long n = 0;
    // At most 5 characters, all digits, so signs and blanks are refused and a good value cannot
    // exceed 99999. The range check below then rules out 0 and, for example, 65536. For text that
    // is not a number n is meaningless, but good is false by then.
    bool good = !port.empty() && port.size() <= 5;
    for (char c : port) {
      good = good && c >= '0' && c <= '9';
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!good || n == 0 || n > 65535) {
      problem = "cấu hình trò chơi có cổng không hợp lệ: " + quoted(port);
      return;
    }
    ep.port = static_cast<std::uint16_t>(n);
    found = ep;
  });
  // Comes first because the callback may have stored an endpoint or a problem before the reader
  // met a syntax error further on.
  if (!ok)
    return std::unexpected("cấu hình trò chơi không phải XML hợp lệ (lỗi ở byte " + std::to_string(reader.offset()) + ")");
  if (rootName != "config") return std::unexpected("cấu hình trò chơi thiếu phần tử <config>");
  if (!hasServer) return std::unexpected("cấu hình trò chơi thiếu phần tử <server>");
  // Whenever a server was seen but no endpoint stored, the callback has set problem.
  if (!found) return std::unexpected(problem);
  return *found;
}

// Performs one GET with synchronous WinHTTP calls and returns the body, or an error text. Any
// status but 200 counts as a failure, whatever the body holds.
outcome<std::string> fetchConfig(const std::string& url) {
  const std::wstring wurl = toWide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 asks WinHttpCrackUrl for pointers into the given string instead of copies. wurl
  // must therefore stay alive and unchanged until host and target are built.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (wurl.empty() || !WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) || parts.dwHostNameLength == 0)
    return std::unexpected("địa chỉ cấu hình không phải http hay https: " + quoted(url));
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty() || target[0] != L'/') target.insert(0, L"/");
  // A fragment is not sent.
  if (const std::size_t hash = target.find(L'#'); hash != std::wstring::npos) target.resize(hash);

  const deadline limit(configTimeoutMs);
  // Declared before the request handle, so it is destroyed after it; the callback writes here
  // through a plain address.
  DWORD tlsFlags = 0;
  auto fail = [&](std::string_view what) {
    // Must be read before anything else, since later calls can overwrite the thread's last error.
    const DWORD code = GetLastError();
    const bool tls = code == ERROR_WINHTTP_SECURE_FAILURE || code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
    return std::unexpected(std::string(what) + (tls ? tlsProblem(tlsFlags, toUtf8(host)) : winhttpProblem(code)));
  };
  // Loopback peers only: no proxy settings of the machine come into play.
  internet session(WinHttpOpen(L"KorviStandin/1", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return fail("");
  internet connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return fail("");
  internet request(WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return fail("");
  // The context and the callback have to be in place before the request is sent, because the
  // certificate is checked during sending and the flags would otherwise be lost.
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&tlsFlags);
  WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  WinHttpSetStatusCallback(request.get(), onSecureFailure, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
  // Every call may take only what is left of the whole time limit.
  auto bound = [&]() -> bool {
    const DWORD ms = limit.left();
    // Zero must not reach WinHttpSetTimeouts, where it means to wait forever. Setting the last
    // error lets fail report this like any other time-out.
    if (ms == 0) {
      SetLastError(ERROR_WINHTTP_TIMEOUT);
      return false;
    }
    const int t = static_cast<int>(ms);
    return WinHttpSetTimeouts(request.get(), t, t, t, t);
  };
  if (!bound() || !WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return fail("");
  if (!bound() || !WinHttpReceiveResponse(request.get(), nullptr)) return fail("");
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    return fail("");
  if (status != 200) return std::unexpected("máy chủ trả HTTP " + std::to_string(status));
  std::string body;
  char chunk[8192];
  for (;;) {
    DWORD got = 0;
    if (!bound() || !WinHttpReadData(request.get(), chunk, sizeof chunk, &got)) return fail("đọc cấu hình: ");
    if (got == 0) break;
    // Checked before appending, so the body never grows beyond the limit; exactly maxConfigBytes
    // is still accepted.
    if (body.size() + got > maxConfigBytes)
      return std::unexpected("tài liệu cấu hình lớn quá " + std::to_string(maxConfigBytes) + " byte");
    body.append(chunk, got);
  }
  return body;
}

// Succeeds only if the peer sends the line back byte for byte. Connecting, sending and reading
// draw on the same deadline.
outcome<void> exchangeLine(const endpoint& ep, const std::string& line) {
  // Declared first so that it is destroyed last: the sockets and the address list must be released
  // before WSACleanup.
  const winsock ws;
  if (!ws.ok) return std::unexpected("không khởi động được Winsock");
  const deadline limit(exchangeTimeoutMs);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(ep.host.c_str(), std::to_string(ep.port).c_str(), &hints, &found) != 0 || !found)
    return std::unexpected("không tìm được địa chỉ " + quoted(ep.host));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);

  std::unique_ptr<SOCKET, socketCloser> conn;
  // Keeps the reason of the latest failed attempt. When a name has several addresses, that is the
  // one reported.
  int problem = WSAECONNREFUSED;
  for (const addrinfo* a = found; a && !conn; a = a->ai_next) {
    const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      problem = WSAGetLastError();
      continue;
    }
    // Owns the socket during the attempt, so each continue below closes it.
    std::unique_ptr<SOCKET, socketCloser> held(new SOCKET(s));
    // Non-blocking mode leaves all waiting to await, and so to the deadline; a blocking connect
    // would follow the system's own time limit.
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == SOCKET_ERROR) {
      const int err = WSAGetLastError();
      // WSAEWOULDBLOCK only says that the connection is under way. Any other code is final for
      // this address.
      if (err != WSAEWOULDBLOCK) {
        problem = err;
        continue;
      }
      if (!await(s, true, limit.left(), &problem)) continue;
      // Confirms that the finished attempt really connected before the socket is accepted.
      int soErr = 0;
      int len = sizeof soErr;
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) == 0 && soErr != 0) {
        problem = soErr;
        continue;
      }
    }
    conn = std::move(held);
  }
  if (!conn) return std::unexpected("không kết nối được " + ep.text() + ": " + socketProblem(problem));
  const SOCKET s = *conn;

  // send may take only part of the line, so the loop goes on from the bytes already accepted.
  for (std::size_t sent = 0; sent < line.size();) {
    if (!await(s, true, limit.left(), &problem)) return std::unexpected("gửi tới trò chơi: " + socketProblem(problem));
    const int n = send(s, line.data() + sent, static_cast<int>(line.size() - sent), 0);
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
      return std::unexpected("gửi tới trò chơi: " + socketProblem(WSAGetLastError()));
    }
    sent += static_cast<std::size_t>(n);
  }

  std::string got;
  char chunk[1024];
  while (got.size() < line.size()) {
    if (!await(s, false, limit.left(), &problem)) {
      if (problem == WSAETIMEDOUT) return std::unexpected("hết thời gian chờ trò chơi trả lời");
      return std::unexpected("đọc từ trò chơi: " + socketProblem(problem));
    }
    const int n = recv(s, chunk, static_cast<int>(std::min(sizeof chunk, maxEchoBytes - got.size())), 0);
    // Zero bytes means the peer closed the connection. With nothing received that gets its own
    // message; a partial reply falls through to the comparison below and is reported as wrong.
    if (n == 0) {
      if (got.empty()) return std::unexpected("máy chủ trò chơi đóng kết nối mà không trả lời");
      break;
    }
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
      return std::unexpected("đọc từ trò chơi: " + socketProblem(WSAGetLastError()));
    }
    got.append(chunk, static_cast<std::size_t>(n));
    // A reply that already differs needs no further reading.
    if (got.compare(0, std::min(got.size(), line.size()), line, 0, std::min(got.size(), line.size())) != 0) break;
  }
  // Only the first line.size() bytes are compared, so extra bytes received behind a correct echo
  // do no harm. A shorter reply always fails. The error quotes at most 200 bytes of it.
  if (got.size() < line.size() || got.compare(0, line.size(), line) != 0)
    return std::unexpected("máy chủ trò chơi trả lời sai: " + quoted(got.substr(0, 200)));
  return {};
}

// Eight random bytes become 16 hex digits, 0xAF giving "af", so the line has 12 + 16 + 1 = 29
// bytes. Because it changes with each call, a peer cannot pass by sending a fixed reply; it has to
// echo what it received.
std::string helloLine() {
  unsigned char bytes[8] = {};
  BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  static const char digits[] = "0123456789abcdef";
  std::string line = "KORVI-HELLO ";
  for (unsigned char b : bytes) {
    line += digits[b >> 4];
    line += digits[b & 15];
  }
  return line + "\n";
}

}  // namespace standin
