#include "cmd/launcher/web/bindings.hpp"

#include <cmath>
#include <initializer_list>
#include <optional>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "lib/json.hpp"
#include "lib/url.hpp"

namespace launcher {

namespace {

// The page's functions are made read-only properties of the window, so that no later script can
// replace them or the settle function with its own. "__ktSettle" resolves or rejects a pending
// call by its number; an unknown number does nothing.
constexpr std::string_view scriptHead = R"js((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__ktSettle')) return;
  var post = (POST);
  var pending = new Map();
  var seq = 0;
  Object.defineProperty(window, '__ktSettle', {
    value: function (n, ok, value) {
      var p = pending.get(n);
      if (!p) return;
      pending.delete(n);
      if (ok) p.resolve(value); else p.reject(value);
    }
  });
  var bind = function (name) {
    Object.defineProperty(window, name, {
      enumerable: true,
      value: function () {
        var args = Array.prototype.slice.call(arguments);
        return new Promise(function (resolve, reject) {
          var n = ++seq;
          var text;
          try {
            text = JSON.stringify({ seq: n, name: name, args: args });
          } catch (e) {
            reject(name + ': ' + String(e && e.message || e));
            return;
          }
          pending.set(n, { resolve: resolve, reject: reject });
          try {
            post(text);
          } catch (e) {
            pending.delete(n);
            reject(name + ': ' + String(e && e.message || e));
          }
        });
      }
    });
  };
)js";

constexpr std::string_view scriptTail = "})();\n";

const kt::error errNotCall{"lời gọi không hợp lệ"};

std::string settle(std::int64_t seq, bool ok, const boost::json::value& v) {
  std::string s = "window.__ktSettle(";
  s += std::to_string(seq);
  s += ok ? ",true," : ",false,";
  s += kt::json::encode(v);
  s += ");";
  return s;
}

std::string reject(std::int64_t seq, std::string_view text) {
  return settle(seq, false, boost::json::string(text));
}

constexpr double maxSafeInteger = 9007199254740991.0;  // 2^53 - 1: numbers a page holds exactly

// A JSON number that is a whole number a page can hold exactly.
std::optional<std::int64_t> wholeNumber(const boost::json::value& v) {
  constexpr auto maxSafe = static_cast<std::int64_t>(maxSafeInteger);
  if (v.is_int64()) {
    if (v.get_int64() > maxSafe || v.get_int64() < -maxSafe) return std::nullopt;
    return v.get_int64();
  }
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(maxSafeInteger)) return std::nullopt;
    return static_cast<std::int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    const double d = v.get_double();
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > maxSafeInteger) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

enum class argKind { integer, text, boolean };

const char* kindName(argKind k) {
  switch (k) {
    case argKind::integer: return "một số nguyên";
    case argKind::text: return "một chuỗi";
    case argKind::boolean: return "true hoặc false";
  }
  return "";
}

bool fits(const boost::json::value& v, argKind k) {
  switch (k) {
    case argKind::integer: return wholeNumber(v).has_value();
    case argKind::text: return v.is_string();
    case argKind::boolean: return v.is_bool();
  }
  return false;
}

std::string text(const boost::json::value& v) { return std::string(v.get_string().data(), v.get_string().size()); }

// The error of a call whose arguments do not fit, or none.
std::optional<std::string> checkArgs(std::string_view name, const boost::json::array& args,
                                     std::initializer_list<argKind> want) {
  if (args.size() != want.size())
    return kt::format("%s: cần %d tham số, nhận được %d", name, want.size(), args.size());
  std::size_t i = 0;
  for (argKind k : want) {
    if (!fits(args[i], k)) return kt::format("%s: tham số thứ %d phải là %s", name, i + 1, kindName(k));
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::string bindingScript(std::string_view post) {
  std::string s(scriptHead);
  const auto at = s.find("(POST)");
  s.replace(at, 6, "(" + std::string(post) + ")");
  for (auto name : bindingNames) {
    s += "  bind(";
    s += kt::json::encode(boost::json::value(boost::json::string(name)));
    s += ");\n";
  }
  s += scriptTail;
  return s;
}

bindingDispatcher::bindingDispatcher(std::string pageOrigin, bindingHandlers handlers)
    : origin_(std::move(pageOrigin)), h_(std::move(handlers)) {}

bool bindingDispatcher::fromPage(std::string_view source) const {
  auto u = kt::parseURL(source);
  if (!u || u->scheme.empty() || u->host.empty() || u->hasUserinfo) return false;
  return u->origin() == origin_;
}

std::string bindingDispatcher::handle(std::string_view message, std::string_view source) const {
  if (message.size() > maxBindingMessage || !fromPage(source)) return {};
  auto parsed = kt::json::parse(message);
  if (!parsed) return {};
  // A transport that hands the message over as JSON gives the posted text as a JSON string.
  if (parsed->is_string()) {
    parsed = kt::json::parse(std::string_view(parsed->get_string().data(), parsed->get_string().size()));
    if (!parsed) return {};
  }
  if (!parsed->is_object()) return {};
  const auto& o = parsed->get_object();
  const auto* seqV = o.if_contains("seq");
  const auto seq = seqV ? wholeNumber(*seqV) : std::nullopt;
  if (!seq) return {};
  const auto* nameV = o.if_contains("name");
  const auto* argsV = o.if_contains("args");
  if (!nameV || !nameV->is_string() || !argsV || !argsV->is_array()) return reject(*seq, errNotCall.text());
  const std::string name = text(*nameV);
  const auto& args = argsV->get_array();

  auto answer = [&](const kt::result<>& r) {
    if (!r) return reject(*seq, r.error().text());
    return settle(*seq, true, nullptr);
  };
  auto unready = [&] { return reject(*seq, errNoWindow.text()); };

  if (name == "kt_init") {
    if (auto e = checkArgs(name, args, {})) return reject(*seq, *e);
    if (!h_.init) return unready();
    return settle(*seq, true, h_.init());
  }
  if (name == "kt_call") {
    if (auto e = checkArgs(name, args, {argKind::integer, argKind::text, argKind::text})) return reject(*seq, *e);
    if (!h_.call) return unready();
    h_.call(*wholeNumber(args[0]), text(args[1]), text(args[2]));
    return settle(*seq, true, nullptr);
  }
  if (name == "kt_mode") {
    if (auto e = checkArgs(name, args, {argKind::text})) return reject(*seq, *e);
    if (!h_.mode) return unready();
    return answer(h_.mode(text(args[0])));
  }
  if (name == "kt_menu" || name == "kt_game_show") {
    if (auto e = checkArgs(name, args, {argKind::boolean})) return reject(*seq, *e);
    const auto& f = name == "kt_menu" ? h_.menu : h_.gameShow;
    if (!f) return unready();
    return answer(f(args[0].get_bool()));
  }
  const std::function<kt::result<>()>* plain = name == "kt_minimize" ? &h_.minimize
                                               : name == "kt_close"  ? &h_.close
                                               : name == "kt_drag"   ? &h_.drag
                                                                     : nullptr;
  if (!plain) return reject(*seq, kt::format("không có hàm %s", name));
  if (auto e = checkArgs(name, args, {})) return reject(*seq, *e);
  if (!*plain) return unready();
  return answer((*plain)());
}

std::string eventScript(const boost::json::object& event) {
  return "window.onGo(" + kt::json::encode(event) + ");";
}

boost::json::object resultEvent(std::int64_t id, const callResult& r) {
  boost::json::object ev{{"type", "result"}, {"id", id}, {"data", r.value}};
  if (r.err) ev["error"] = r.err->text();
  return ev;
}

}  // namespace launcher
