// Switches that make the development server misbehave on purpose. Each is a name and a text
// value; an empty value turns the switch off again.
//
// For any path P (the request path, e.g. "/checkuser.ashx"):
//   "status:P"    = "CODE" or "CODE BODY"  answer with that status (and body) instead of the handler
//   "redirect:P"  = "URL" or "3XX URL"     answer 302 (or the given 3xx) with Location URL
//   "delay:P"     = milliseconds           wait before answering
//   "stall:P"     = "1"                    send the head and part of the body, then nothing more
//   "body-size:P" = N                      the normal body padded with spaces (or cut) to exactly N bytes
// For one endpoint each:
//   "checkuser"    = text    the account check answers this text (a session is still made for
//                            right credentials)
//   "ticket"       = mode    the ticket URL: host-case, other-scheme, other-port, other-host, userinfo,
//                            other-path, path-case, other-user, user-case, empty-key, no-key, relative
//   "movie"        = mode    the movie URL in the entry page: host-case, other-scheme, other-port,
//                            other-host, other-path, other-user, user-case, other-key, empty-key,
//                            other-config, config-slash, config-other-host, config-escaped
//   "page"         = mode    the entry page's markup: missing, capitals, name-after-value, raw-amp
//   "captcha"      = mode    the picture: wide (513x100), tall (100x129), max (512x128),
//                            at-limit (262,144 bytes), over-limit (262,145 bytes), not-png,
//                            bad-crc (the header chunk's CRC)
//   "captcha.code" = digits  every new picture carries this code (1 to 8 digits)
//   "register"     = text    the registration answers this text and creates nothing
//   "forgot"       = mode    non-json: status 200 with a body that is not JSON
//   "download"     = N|PATH  /download/flashplayer.exe serves a generated image of N bytes
//                            (0 to 80 MiB) or the file at PATH
//   "config"       = JSON    an object laid over the launcher configuration of /api/launcher/config
//                            (a member set to null removes that key)
//   "update"       = DIR     the launcher's update (launcher.json, launcher.json.sig, KorviTal-*)
//                            is served from the files in DIR
//   "serverlist"   = text    /request/serverlist.ashx answers exactly this body
//   "bridge"       = mode    /bridge/PORT/config.xml: no-request (the document without its
//                            /bridge/PORT/request/ URL), CODE (that status instead), "delay MS"
//                            (answered after MS milliseconds)
//   "road"         = mode    the road handshakes at /ws/road: refuse (403 to each), refuse-once (403 to
//                            the next one, then the switch is off), slow (answered after 3 s); then, on
//                            each road: masked (a masked frame first), big (a frame of 1,048,577 bytes
//                            first), max (a frame of exactly 1 MiB first: gameBytes(1048576, 0)), ping
//                            (a ping "abc" first), close (a close frame right after the handshake),
//                            text (the game's bytes as text frames), fragmented (each message in three
//                            fragments)
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace devserver {

class switchBoard {
 public:
  // Sets (or, with an empty value, turns off) one switch; an unknown name or a value the switch
  // cannot take is refused and changes nothing.
  [[nodiscard]] kt::result<> set(std::string_view name, std::string_view value);
  void reset();

  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  // The value of a switch, empty when it is off.
  [[nodiscard]] std::string value(std::string_view name) const { return get(name).value_or(std::string()); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> on_;
};

}  // namespace devserver
