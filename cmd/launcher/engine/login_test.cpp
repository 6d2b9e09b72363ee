#include "cmd/launcher/engine/login.hpp"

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
      {"https://máy-chủ.example:8443", false, nullptr, "https://máy-chủ.example:8443"},
      {"https://m%C3%A1y-ch%E1%BB%A7.example", false, nullptr, "https://máy-chủ.example"},
      {"http://host%2Fevil", true, notOrigin, nullptr},
      {"https://host%2fevil/", false, notOrigin, nullptr},
      {"https://game.vn:443x", false, notOrigin, nullptr},
      {"https:game.vn", false, notOrigin, nullptr},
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

// What the server sends on the way into the game, read as a standard parser reads URLs: raw
// UTF-8 and a host in either of its forms are the server's own.
TEST(EntryReplies, TicketAndMovieURLs) {
  const auto c = newServerClient("https://máy-chủ.example:8443", false);
  ASSERT_TRUE(c) << c.error().text();
  const std::string config = "https%3A%2F%2Fm%C3%A1y-ch%E1%BB%A7.example%3A8443%2Fconfig.xml";
  struct row {
    const char* name;
    std::string ticket;
    std::string movie;  // the movie parameter's value as the page writes it
    bool ticketOK, movieOK;
    std::string written;  // the movie URL written out again
  } rows[] = {
      {"raw UTF-8 in the query, Unicode host", "https://máy-chủ.example:8443/playgame.aspx?user=nguyễn&key=k1",
       "https://máy-chủ.example:8443/Resource/flash/Loading.swf?user=nguyễn&amp;key=k1&amp;config=" + config, true,
       true,
       "https://xn--my-ch-xqa0294c.example:8443/Resource/flash/Loading.swf?user=nguy%E1%BB%85n&key=k1&config=" +
           config},
      {"the host's ASCII form is the same server",
       "https://XN--MY-CH-XQA0294C.example:8443/playgame.aspx?user=nguy%E1%BB%85n&key=k1",
       "https://xn--my-ch-xqa0294c.example:8443/Resource/flash/Loading.swf?user=nguy%E1%BB%85n&amp;key=k1&amp;config=" +
           config,
       true, true,
       "https://xn--my-ch-xqa0294c.example:8443/Resource/flash/Loading.swf?user=nguy%E1%BB%85n&key=k1&config=" +
           config},
      {"another host", "https://may-chu.example:8443/playgame.aspx?user=nguyễn&key=k1",
       "https://may-chu.example:8443/Resource/flash/Loading.swf?user=nguyễn&amp;key=k1&amp;config=" + config, false,
       false, ""},
      {"escaped host", "https://máy-chủ.example%2F:8443/playgame.aspx?user=nguyễn&key=k1",
       "https://máy-chủ.example%2F:8443/Resource/flash/Loading.swf?user=nguyễn&amp;key=k1&amp;config=" + config,
       false, false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto t = (*c)->ticketOf(r.ticket, "nguyễn");
    EXPECT_EQ(t.has_value(), r.ticketOK);
    const auto mv = (*c)->movieInPage("<param name=\"movie\" value=\"" + r.movie + "\">", "nguyễn", "k1");
    ASSERT_EQ(mv.has_value(), r.movieOK) << (mv ? "" : mv.error().text());
    if (mv) {
      EXPECT_EQ(mv->string(), r.written);
    }
  }
}

}  // namespace
}  // namespace launcher
