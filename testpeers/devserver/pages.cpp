// The game's entry page, the movie it names and the game configuration document.
#include "testpeers/devserver/router.hpp"

namespace devserver {
namespace {

constexpr std::string_view moviePath = "/Resource/flash/Loading.swf";

std::string movieURL(const incoming& in, std::string user, std::string key, std::string_view mode) {
  originParts o = originParts::parse(in.selfOrigin);
  // The result is ignored: false only means that the mode is for one of the tests below or for
  // none.
  o.alter(mode);
  std::string path(moviePath);
  std::string config = in.selfOrigin + "/config.xml";
  if (mode == "other-path") path = "/Resource/flash/Game.swf";
  if (mode == "other-user") user += "x";
  if (mode == "user-case") user = swapCase(user);
  if (mode == "other-key") key = randomHex(16);
  if (mode == "empty-key") key.clear();
  if (mode == "other-config") config = in.selfOrigin + "/other.xml";
  if (mode == "config-slash") config += "/";
  if (mode == "config-other-host") {
    originParts c = originParts::parse(in.selfOrigin);
    c.alter("other-host");
    config = c.text() + "/config.xml";
  }
  // Pages write the configuration URL as it is, ":" and "/" unescaped.
  if (mode == "config-escaped") config = kt::queryEscape(config);
  // user and key are escaped so that "&" or "=" in them cannot start another parameter.
  return o.text() + path + "?user=" + kt::queryEscape(user) + "&key=" + kt::queryEscape(key) + "&config=" + config;
}

std::string entryPage(const std::string& movie, std::string_view mode) {
  // The movie's URL holds "&" between its parameters, which HTML writes as "&amp;"; "raw-amp"
  // leaves them bare.
  std::string value = mode == "raw-amp" ? movie : htmlEscape(movie);
  std::string param;
  if (mode == "missing") {
    param = "<param name=\"wmode\" value=\"direct\">";
  } else if (mode == "capitals") {
    // The same parameter in capitals, with line breaks and a tab between its attributes, which
    // HTML reads alike.
    param = "<PARAM\r\n    NAME=\"MOVIE\"\n\t  VALUE=\"" + value + "\">";
  } else if (mode == "name-after-value") {
    param = "<param value=\"" + value + "\" name=\"movie\">";
  } else {
    param = "<param name=\"movie\" value=\"" + value + "\">";
  }
  return "<!DOCTYPE html>\n<html lang=\"vi\">\n<head>\n<meta charset=\"utf-8\">\n<title>Korvina</title>\n</head>\n"
         "<body>\n<object type=\"application/x-shockwave-flash\" width=\"1000\" height=\"600\">\n" +
         param +
         "\n<param name=\"quality\" value=\"high\">\n<param name=\"allowScriptAccess\" value=\"always\">\n"
         "<p>Trình duyệt này không chạy được game.</p>\n</object>\n</body>\n</html>\n";
}

reply playGame(const incoming& in, serverState& st) {
  std::string id;
  // id is passed here to be filled and then goes into the ticket check, so this call has to come
  // first.
  std::string user = signedInUser(in, st, &id);
  if (user.empty()) return reply::error(403, "Hãy đăng nhập trước.");
  std::string key = first(in.params, "key");
  if (key.empty() || !st.data.ticketValid(key, first(in.params, "user"), id))
    return reply::error(403, "Vé vào game không hợp lệ hoặc đã hết hạn.");
  reply r = reply::text(entryPage(movieURL(in, user, key, st.switches.value("movie")), st.switches.value("page")));
  r.contentType = "text/html; charset=utf-8";
  return r;
}

reply loadingMovie(const incoming&, serverState&) {
  // The smallest well-formed movie: header, empty frame rectangle, 24 frames per second, one frame.
  static constexpr unsigned char swf[] = {'F', 'W', 'S', 10, 17, 0, 0, 0, 0x00, 0x00, 24, 1, 0, 0x40, 0x00, 0x00, 0x00};
  // The size is given because the bytes contain zeros; from the pointer alone the string would end
  // at the first one.
  reply r = reply::text(std::string(reinterpret_cast<const char*>(swf), sizeof swf));
  r.contentType = "application/x-shockwave-flash";
  return r;
}

// The host is escaped because it stands inside a quoted attribute.
reply gameConfig(const incoming&, serverState& st) {
  // Names the game's TCP service (port 0 while the server runs none).
  reply r = reply::text("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n  <server host=\"" + htmlEscape(st.gameHost) +
                        "\" port=\"" + std::to_string(st.gamePort) + "\"/>\n</config>\n");
  r.contentType = "text/xml; charset=utf-8";
  return r;
}

}  // namespace

void addPageRoutes(router& r) {
  r.add("/playgame.aspx", {"GET"}, playGame);
  // movieURL writes the same constant, so the page and the route cannot drift apart. The path that
  // "other-path" writes has no route here.
  r.add(std::string(moviePath), {"GET"}, loadingMovie);
  r.add("/config.xml", {"GET"}, gameConfig);
}

}  // namespace devserver
