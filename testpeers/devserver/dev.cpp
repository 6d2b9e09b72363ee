// The server's own controls, for tests that drive it from another process (loopback only):
//   POST /__dev/switch    form name, value (empty value: off)      -> "ok" or 400 with the reason
//   POST /__dev/reset     every switch off, counters and log cleared
//   GET  /__dev/counters  {"connections", "handshakes", "requests": {path: count}}
#include "testpeers/devserver/router.hpp"

namespace devserver {
namespace {

template <class F>
handler loopbackOnly(F f) {
  return [f](const incoming& in, serverState& st) {
    if (!in.fromLoopback) return reply::error(403, "Chỉ nhận lệnh điều khiển từ máy này.");
    return f(in, st);
  };
}

reply setSwitch(const incoming& in, serverState& st) {
  auto f = in.form();
  if (auto ok = st.switches.set(first(f, "name"), first(f, "value")); !ok) return reply::error(400, ok.error().text());
  return reply::text("ok");
}

reply resetAll(const incoming&, serverState& st) {
  st.switches.reset();
  st.counters.clear();
  return reply::text("ok");
}

reply counters(const incoming&, serverState& st) {
  boost::json::object perPath;
  for (const auto& [path, n] : st.counters.requestCounts()) perPath[path] = n;
  return reply::json({{"connections", st.counters.connections.load()},
                      {"handshakes", st.counters.handshakes.load()},
                      {"requests", std::move(perPath)}});
}

}  // namespace

void addDevRoutes(router& r) {
  r.add("/__dev/switch", {"POST"}, loopbackOnly(setSwitch), true);
  r.add("/__dev/reset", {"POST"}, loopbackOnly(resetAll), true);
  r.add("/__dev/counters", {"GET"}, loopbackOnly(counters), true);
}

}  // namespace devserver
