/*
 * Picks the reply for each request and lets the switches override it. An internal route is called
 * at once; any other request is first recorded, then answered by a status switch, a redirect
 * switch, a 404 or its handler, in that order of precedence. The body-size, delay and stall
 * switches then change whichever reply came out, forced ones included.
 */
#include "testpeers/devserver/router.hpp"

#include <algorithm>

#include "testpeers/devserver/download.hpp"

namespace devserver {
namespace {

void record(const incoming& in, serverState& st) {
  loggedRequest r;
  r.method = in.method;
  r.target = in.target;
  r.path = in.path;
  for (const auto& f : *in.msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.bodySize = in.body().size();
  r.body = in.body().substr(0, maxLoggedBody);
  st.counters.record(std::move(r));
}

// "503 Busy" gives status 503 with the body "Busy"; "503" alone has no space, so the whole value
// is the code and the stock text is sent.
reply forcedStatus(const std::string& v) {
  auto sp = v.find(' ');
  auto code = static_cast<unsigned>(parseNumber(std::string_view(v).substr(0, sp)).value_or(500));
  reply r = reply::text(sp == std::string::npos ? "Lỗi thử nghiệm của máy chủ." : v.substr(sp + 1), code);
  if (r.body.starts_with('{')) r.contentType = "application/json; charset=utf-8";
  return r;
}

reply forcedRedirect(const std::string& v) {
  unsigned code = 302;
  std::string location = v;
  // "307 /x" gives 307 and "/x"; "/shop" has no space at index 3, so it is the whole location with
  // 302.
  if (v.size() > 4 && v[3] == ' ') {
    if (auto n = parseNumber(std::string_view(v).substr(0, 3))) {
      code = static_cast<unsigned>(*n);
      location = v.substr(4);
    }
  }
  reply r = reply::text("Đã chuyển tới " + location, code);
  r.headers.emplace_back("Location", location);
  return r;
}

}  // namespace

// Adding a path again replaces its route, so all methods of a path belong in one call.
void router::add(std::string path, std::vector<std::string> methods, handler h, bool internal) {
  routes_.insert_or_assign(std::move(path), route{std::move(methods), std::move(h), internal});
}

reply router::dispatch(const incoming& in, serverState& st) const {
  auto it = routes_.find(in.path);
  for (auto w = routes_.begin(); it == routes_.end() && w != routes_.end(); ++w)
    if (w->first.ends_with('*') && in.path.starts_with(std::string_view(w->first).substr(0, w->first.size() - 1))) it = w;
  auto call = [&](const route& rt) {
    if (std::find(rt.methods.begin(), rt.methods.end(), in.method) == rt.methods.end()) {
      reply r = reply::error(405, "Phương thức không được hỗ trợ.");
      std::string allow;
      for (const auto& m : rt.methods) allow += (allow.empty() ? "" : ", ") + m;
      r.headers.emplace_back("Allow", allow);
      return r;
    }
    return rt.h(in, st);
  };
  if (it != routes_.end() && it->second.internal) return call(it->second);

  record(in, st);
  const std::string& p = in.path;
  reply r;
  if (auto v = st.switches.get("status:" + p)) {
    r = forcedStatus(*v);
  } else if (auto v = st.switches.get("redirect:" + p)) {
    r = forcedRedirect(*v);
  } else if (it == routes_.end()) {
    r = reply::error(404, "Không tìm thấy trang.");
  } else {
    r = call(it->second);
  }

  // The unchecked dereference, here and for the delay, relies on switchBoard::set refusing values
  // that are not numbers.
  if (auto v = st.switches.get("body-size:" + p)) r.body.resize(static_cast<std::size_t>(*parseNumber(*v)), ' ');
  if (auto v = st.switches.get("delay:" + p)) r.delay = std::chrono::milliseconds(*parseNumber(*v));
  if (st.switches.get("stall:" + p)) r.stall = true;
  return r;
}

router makeRouter() {
  router r;
  addAccountRoutes(r);
  addCaptchaRoutes(r);
  addPageRoutes(r);
  addDevRoutes(r);
  addAPIRoutes(r);
  addDownloadRoutes(r);
  addRoadRoutes(r);
  addWebshopRoutes(r);
  addUpdateRoutes(r);
  return r;
}

}  // namespace devserver
