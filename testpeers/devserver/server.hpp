// The development game server: the server side that the launcher talks to, for tests and for
// running the launcher by hand. HTTP/1.1 with keep-alive, plain or TLS, on its own threads.
//
//   auto srv = devserver::server::start({.tls = true});
//   ... (*srv)->origin() is "https://127.0.0.1:PORT", (*srv)->caPEM() the root to trust ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "testpeers/devserver/state.hpp"

namespace devserver {

class gameService;

struct options {
  bool tls = false;
  std::string host = "127.0.0.1";  // the address to listen on
  std::uint16_t port = 0;          // 0: a free port chosen by the system
  int threads = 2;
  // The certificate (chain) and key to serve with TLS, and the root that issued them. When
  // certPEM is empty a fresh test CA is made with a leaf for the loopback names and host.
  std::string certPEM, keyPEM, caPEM;
};

class server {
 public:
  [[nodiscard]] static kt::result<std::unique_ptr<server>> start(const options& opts);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (an IPv6 host in brackets).
  [[nodiscard]] const std::string& origin() const;
  [[nodiscard]] std::uint16_t port() const;
  // The root certificate of the TLS server; empty without TLS.
  [[nodiscard]] const std::string& caPEM() const;

  // See switches.hpp for the names and values.
  [[nodiscard]] kt::result<> setSwitch(std::string_view name, std::string_view value);
  void resetSwitches();

  // The game's TCP service and the roads to it (game.hpp).
  [[nodiscard]] gameService& game() const;

  [[nodiscard]] std::uint64_t connectionsAccepted() const;
  [[nodiscard]] std::uint64_t tlsHandshakes() const;
  [[nodiscard]] std::uint64_t requestCount(std::string_view path) const;
  // The latest requests, oldest first (at most maxLoggedRequests, bodies cut at maxLoggedBody).
  [[nodiscard]] std::vector<loggedRequest> requests() const;
  void clearCounters();

  // An account beside the seeded demo account; false when the name is taken.
  bool addAccount(std::string_view user, std::string_view password, std::string_view email);

  // Closes the listener and every connection and ends the threads; also done by the destructor.
  void stop();

 private:
  struct impl;
  explicit server(std::unique_ptr<impl> i);
  std::unique_ptr<impl> impl_;
};

}  // namespace devserver
