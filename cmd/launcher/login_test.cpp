#include "cmd/launcher/login.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

constexpr const char* notOrigin = "địa chỉ máy chủ phải là gốc HTTP hoặc HTTPS";
constexpr const char* needHTTPS = "hãy dùng HTTPS hoặc bật allow_http trong launcher.json khi chơi qua LAN/VPN tin cậy";

TEST(LauncherServer, OriginPolicy) {
  struct row {
    const char* server;
    bool allowHTTP;
    const char* err;  // nullptr: accepted
    const char* origin;
  } rows[] = {
      {"https://game.vn", false, nullptr, "https://game.vn"},
      {"HTTPS://Game.VN:8443", false, nullptr, "https://Game.VN:8443"},
      {"https://game.vn/", false, nullptr, "https://game.vn"},
      {"https://game.vn/play", false, notOrigin, nullptr},
      {"https://game.vn/?a=1", false, notOrigin, nullptr},
      {"https://game.vn#top", false, notOrigin, nullptr},
      {"https://user@game.vn", false, notOrigin, nullptr},
      {"ftp://game.vn", false, notOrigin, nullptr},
      {"127.0.0.1", false, notOrigin, nullptr},
      {"", false, notOrigin, nullptr},
      {"https://", false, notOrigin, nullptr},
      {"https://:443", false, notOrigin, nullptr},
      {"http://LOCALHOST:8080", false, nullptr, "http://LOCALHOST:8080"},
      {"http://[::1]:8080", false, nullptr, "http://[::1]:8080"},
      {"http://127.0.0.1", false, nullptr, "http://127.0.0.1"},
      {"http://127.0.0.2", false, needHTTPS, nullptr},
      {"http://127.0.0.2", true, nullptr, "http://127.0.0.2"},
      {"http://192.168.1.5:88", true, nullptr, "http://192.168.1.5:88"},
      {"http://game.vn", false, needHTTPS, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.server);
    const auto got = launcherServer(r.server, r.allowHTTP);
    if (r.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), r.err);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->origin(), r.origin);
    }
  }
}

}  // namespace
}  // namespace launcher
