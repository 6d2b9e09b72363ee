// The backend's pure parts: argument decoding, the server list document and the CAPTCHA data URL.
#include "cmd/launcher/web/backend.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>

namespace launcher {
namespace {

TEST(DecodeArgs, Records) {
  struct row {
    std::string args;
    bool ok;
    std::string user, password;  // expected fields; both start as "u0", "p0"
  } rows[] = {
      {"", true, "u0", "p0"},  // an empty text decodes nothing
      {R"({"User":"an","Password":"pw"})", true, "an", "pw"},
      {R"({"user":"an","PASSWORD":"pw"})", true, "an", "pw"},
      {R"({"User":"  an  ","Extra":[1,2],"password":""})", true, "  an  ", ""},
      {R"({"User":null})", true, "u0", "p0"},
      {"null", true, "u0", "p0"},
      {"{}", true, "u0", "p0"},
      {R"({"User":5})", false, "u0", "p0"},
      {R"({"User":"an","Password":true})", false, "u0", "p0"},
      {"[]", false, "u0", "p0"},
      {R"({"User":"an")", false, "u0", "p0"},
      {" ", false, "u0", "p0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args);
    loginArgs a{"u0", "p0"};
    auto res = decodeArgs(r.args, a);
    EXPECT_EQ(res.has_value(), r.ok);
    if (!res) {
      EXPECT_FALSE(res.error().text().empty());
    }
    EXPECT_EQ(a.User, r.user);
    EXPECT_EQ(a.Password, r.password);
  }
}

TEST(DecodeArgs, TicketReplyIDIsSigned32Bit) {
  struct row {
    std::string args;
    bool ok;
    std::int32_t id;
  } rows[] = {
      {R"({"id":7,"content":"x"})", true, 7},
      {R"({"ID":-2147483648})", true, INT32_MIN},
      {R"({"ID":2147483647})", true, INT32_MAX},
      {R"({"ID":2147483648})", false, 0},
      {R"({"ID":-2147483649})", false, 0},
      {R"({"ID":1.5})", false, 0},
      {R"({"ID":"7"})", false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args);
    ticketReplyArgs a;
    auto res = decodeArgs(r.args, a);
    EXPECT_EQ(res.has_value(), r.ok);
    EXPECT_EQ(a.ID, r.id);
  }
}

TEST(DecodeArgs, BodiesKeepDeclarationOrder) {
  // The API bodies are these records written out as they are.
  EXPECT_EQ(kt::json::encode(ticketReplyArgs{12, " a<b "}), R"({"ID":12,"Content":" a\u003cb "})");
  EXPECT_EQ(kt::json::encode(ticketArgs{"T", "C"}), R"({"Title":"T","Content":"C"})");
  EXPECT_EQ(kt::json::encode(passwordArgs{"o", "n"}), R"({"Old":"o","New":"n"})");
}

std::string describeList(const std::vector<serverEntry>& l) {
  std::string out;
  for (const auto& e : l) out += kt::format("[%d|%s|%d|%d]", e.id, e.name, e.state, e.online);
  return out;
}

TEST(ServerList, Documents) {
  struct row {
    std::string name, xml, want;  // want: entries, or "!" for a refused document
  } rows[] = {
      {"two items",
       R"(<?xml version="1.0" encoding="utf-8"?><list><Item ID="1" Name="Một" State="1" Online="120"/>)"
       R"(<Item ID="2" Name="Hai &amp; Ba" State="0" Online="0"></Item></list>)",
       "[1|Một|1|120][2|Hai & Ba|0|0]"},
      {"root of any name, no items", "<whatever><Other ID=\"3\"/></whatever>", ""},
      {"empty root", "<r/>", ""},
      {"item without attributes", "<r><Item/></r>", "[0||0|0]"},
      {"nested items are not entries", R"(<r><g><Item ID="9"/></g><Item ID="4"/><x><Item ID="8"/></x></r>)",
       "[4||0|0]"},
      {"names are exact", R"(<r><item ID="1"/><Item id="5" Name="n"/></r>)", "[0|n|0|0]"},
      {"blanks, sign and empty values",
       R"(<r><Item ID=" 7 " State="+3" Online="-1" Name=""/><Item ID=""/></r>)", "[7||3|-1][0||0|0]"},
      {"largest integer", R"(<r><Item ID="9223372036854775807"/></r>)", "[9223372036854775807||0|0]"},
      {"comment and doctype", "<!DOCTYPE r><!-- c --><r><Item ID=\"2\"/></r>", "[2||0|0]"},
      {"non-integer ID", R"(<r><Item ID="x"/></r>)", "!"},
      {"fractional state", R"(<r><Item ID="1" State="1.5"/></r>)", "!"},
      {"digits then letters", R"(<r><Item Online="12abc"/></r>)", "!"},
      {"double sign", R"(<r><Item ID="+-1"/></r>)", "!"},
      {"integer too large", R"(<r><Item ID="9223372036854775808"/></r>)", "!"},
      {"bad value after good items", R"(<r><Item ID="1"/><Item ID="2" State="on"/></r>)", "!"},
      {"empty body", "", "!"},
      {"not XML", "Không có máy chủ", "!"},
      {"declaration only", R"(<?xml version="1.0"?>)", "!"},
      {"unclosed root", "<r><Item ID=\"1\"/>", "!"},
      {"mismatched tags", "<r></s>", "!"},
      {"two roots", "<r/><r/>", "!"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto l = parseServerList(r.xml);
    if (r.want == "!") {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().text(), "danh sách máy chủ không hợp lệ");
    } else {
      ASSERT_TRUE(l) << l.error().text();
      EXPECT_EQ(describeList(*l), r.want);
    }
  }
}

// A reply nested 100,000 levels deep is read and freed on a thread with a 256 KiB stack.
TEST(ServerList, DeepNestingOnASmallStack) {
  struct job {
    std::string xml;
    kt::result<std::vector<serverEntry>> out = kt::fail("not run");
  } j;
  j.xml = "<r>";
  for (int i = 0; i < 100000; ++i) j.xml += "<g>";
  j.xml += "<Item ID=\"5\"/>";
  for (int i = 0; i < 100000; ++i) j.xml += "</g>";
  j.xml += "<Item ID=\"6\"/></r>";

  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* jb = static_cast<job*>(p);
                  jb->out = parseServerList(jb->xml);
                  return nullptr;
                },
                &j),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(j.out) << j.out.error().text();
  EXPECT_EQ(describeList(*j.out), "[6||0|0]");
}

TEST(CaptchaDataURL, PNGInPaddedBase64) {
  // 1, 2 and 3 pixels cover every padding length once the PNG's size varies.
  for (std::uint32_t w : {1u, 2u, 3u, 5u}) {
    SCOPED_TRACE(w);
    kt::image img{w, 2, {}};
    for (std::uint32_t i = 0; i < w * 2 * 4; ++i) img.rgba.push_back(static_cast<unsigned char>(i * 37 + w));
    auto url = captchaDataURL(img);
    ASSERT_TRUE(url) << url.error().text();
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE(url->starts_with(prefix));
    const std::string b64 = url->substr(prefix.size());
    ASSERT_EQ(b64.size() % 4, 0u);
    EXPECT_EQ(b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);

    std::string raw(b64.size() / 4 * 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                        reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    ASSERT_GT(n, 0);
    // EVP_DecodeBlock keeps the bytes the padding stands for; drop them.
    std::size_t pad = 0;
    while (pad < 2 && b64[b64.size() - 1 - pad] == '=') ++pad;
    raw.resize(static_cast<std::size_t>(n) - pad);
    auto back = kt::decodePNG(std::span(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->width, img.width);
    EXPECT_EQ(back->height, img.height);
    EXPECT_EQ(back->rgba, img.rgba);
  }
}

TEST(CaptchaDataURL, EncodingFailurePassesThrough) {
  kt::image bad{2, 2, std::vector<unsigned char>(4)};
  auto url = captchaDataURL(bad);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().text(), kt::encodePNG(bad).error().text());
}

}  // namespace
}  // namespace launcher
