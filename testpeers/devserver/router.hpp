// The table of endpoints and the dispatch of one request to its handler, with the switches that
// apply to every path.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testpeers/devserver/http.hpp"
#include "testpeers/devserver/state.hpp"

namespace devserver {

using handler = std::function<reply(const incoming&, serverState&)>;

class router {
 public:
  // methods: e.g. {"GET"} or {"GET", "HEAD"}. internal routes (the server's own controls) are
  // neither counted, logged nor subject to the switches. A path ending in "*" serves every path
  // that begins with what comes before the "*" and has no route of its own.
  void add(std::string path, std::vector<std::string> methods, handler h, bool internal = false);

  [[nodiscard]] reply dispatch(const incoming& in, serverState& st) const;

 private:
  struct route {
    std::vector<std::string> methods;
    handler h;
    bool internal = false;
  };
  std::map<std::string, route, std::less<>> routes_;
};

// Each area of the server adds its endpoints.
void addAccountRoutes(router& r);  // accounts.cpp: sign-in, ticket, registration, recovery
void addCaptchaRoutes(router& r);  // captcha.cpp
void addPageRoutes(router& r);     // pages.cpp: entry page, movie, game configuration
void addDevRoutes(router& r);      // dev.cpp: switches and counters over HTTP
void addWebshopRoutes(router& r);  // webshop.cpp: home, shop and account pages for the page proxy
void addAPIRoutes(router& r);      // api.cpp: launcher API, web-shop account, tickets, server list
void addRoadRoutes(router& r);     // road.cpp: the bridge's per-port documents, /ws/road without upgrade
void addUpdateRoutes(router& r);   // update.cpp: the launcher's signed update

// The account name of the request's signed-in session (and the session's id into *sessionID),
// or the empty text.
[[nodiscard]] std::string signedInUser(const incoming& in, serverState& st, std::string* sessionID = nullptr);

// The router with every area's endpoints.
[[nodiscard]] router makeRouter();

}  // namespace devserver
