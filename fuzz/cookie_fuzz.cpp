// The cookie jar: Set-Cookie values (one a line) from a few hosts, then the Cookie header it
// would send, which must never hold a byte that could end or split the header line.
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/cookiejar.hpp"

namespace {

const char* const hosts[] = {"http://example.com/a/b", "https://www.example.com/", "http://127.0.0.1:8080/x",
                             "https://m%C3%A1y-ch%E1%BB%A7.example/", "http://[::1]/"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  kt::http::cookieJar jar([] { return sys_seconds(sys_days(2024y / March / 1)); });
  std::size_t line = 0;
  for (std::size_t at = 0; at <= in.size();) {
    const auto nl = in.find('\n', at);
    const std::string_view v = in.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    auto u = boost::urls::parse_uri(hosts[line++ % std::size(hosts)]);
    jar.setCookies(*u, {std::string(v)});
    (void)kt::http::parseCookieDate(v);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  for (const char* h : hosts) {
    const std::string header = jar.cookieHeader(*boost::urls::parse_uri(h));
    for (char c : header)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) std::abort();
  }
  return 0;
}
