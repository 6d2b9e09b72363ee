// JSON for the whole launcher: records described once, written compactly in field order and
// read back with lenient member matching; raw values parsed and passed on with sorted keys.
//
// A record is described by specialising kt::json::describe:
//
//   template <> struct kt::json::describe<launcherConfig> {
//     static constexpr auto fields = std::tuple{
//         kt::json::field("server", &launcherConfig::Server),
//         kt::json::field("allow_http", &launcherConfig::AllowHTTP),
//         kt::json::field("player_sha256", &launcherConfig::PlayerSHA256, kt::json::omitEmpty)};
//   };
//
// Field types: std::string, bool, integers, floating point, std::vector<T>,
// std::map<std::string, T>, std::optional<T>, described records and boost::json::value
// (also boost::json::object and boost::json::array).
//
// Writing: a record's fields in declaration order, map and object keys in ascending byte order,
// "<", ">", "&", U+2028 and U+2029 as \u escapes, invalid UTF-8 as \ufffd.
// Reading into a record: a member whose key equals a field's key, else one equal to it under
// case folding; unknown members ignored; null or absent leaves a field as it was; the last of
// repeated keys wins; a value of the wrong JSON type is an error. Invalid UTF-8 and unpaired
// surrogate escapes in strings read as U+FFFD.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "lib/error.hpp"

namespace kt::json {

// Deeper nesting than this is refused by parse.
inline constexpr std::size_t maxDepth = 1000;

struct omitEmptyT {
  explicit constexpr omitEmptyT() = default;
};
// Field flag: the member is left out when the value is empty, false, zero, none or null.
inline constexpr omitEmptyT omitEmpty{};

template <class C, class M>
struct fieldDesc {
  std::string_view key;
  M C::*member;
  bool omitEmpty;
};

template <class C, class M>
constexpr fieldDesc<C, M> field(std::string_view key, M C::*member) noexcept {
  return {key, member, false};
}
template <class C, class M>
constexpr fieldDesc<C, M> field(std::string_view key, M C::*member, omitEmptyT) noexcept {
  return {key, member, true};
}

// Specialised for every record with `static constexpr auto fields = std::tuple{field(...), ...};`.
template <class T>
struct describe;

template <class T>
concept record = requires { describe<T>::fields; };

// Parses text holding exactly one JSON value (white space around it allowed).
[[nodiscard]] kt::result<boost::json::value> parse(std::string_view text);

// The compact text of a value, object keys sorted.
[[nodiscard]] std::string encode(const boost::json::value& v);

namespace detail {

void writeString(std::string& out, std::string_view s);
void writeInt(std::string& out, std::int64_t v);
void writeUint(std::string& out, std::uint64_t v);
void writeDouble(std::string& out, double v);
void writeValue(std::string& out, const boost::json::value& v);
void writeObject(std::string& out, const boost::json::object& o);
void writeArray(std::string& out, const boost::json::array& a);

// Where a value sits inside the document, for error texts; built on the stack while reading.
struct path {
  const path* parent;
  std::string_view key;
  std::size_t index;
  bool isIndex;
};

enum class kind { string, boolean, integer, number, array, object };
[[nodiscard]] kt::error typeError(const path* p, kind want);
[[nodiscard]] kt::error rangeError(const path* p);

// The index of the key matching name exactly, else of the first matching it under case
// folding, else n.
[[nodiscard]] std::size_t matchKey(const std::string_view* keys, std::size_t n, std::string_view name) noexcept;

template <class T>
inline constexpr bool isOptional = false;
template <class T>
inline constexpr bool isOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool isVector = false;
template <class T>
inline constexpr bool isVector<std::vector<T>> = true;

template <class T>
inline constexpr bool isStringMap = false;
template <class T>
inline constexpr bool isStringMap<std::map<std::string, T>> = true;

template <class T>
inline constexpr bool isInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class>
inline constexpr bool unsupported = false;

template <record T>
inline constexpr auto fieldKeys = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, describe<T>::fields);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (isOptional<T>)
    return !v.has_value();
  else if constexpr (std::is_same_v<T, boost::json::value>)
    return v.is_null();
  else if constexpr (record<T>)
    return false;
  else
    return v.empty();
}

template <class T>
void write(std::string& out, const T& v);

template <class T, class F>
void writeField(std::string& out, const T& rec, const F& f, bool& first) {
  const auto& v = rec.*(f.member);
  if (f.omitEmpty && isEmpty(v)) return;
  if (!first) out += ',';
  first = false;
  writeString(out, f.key);
  out += ':';
  write(out, v);
}

template <class T>
void write(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    writeString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (isInteger<T> && std::is_signed_v<T>) {
    writeInt(out, v);
  } else if constexpr (isInteger<T>) {
    writeUint(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    writeDouble(out, static_cast<double>(v));
  } else if constexpr (isOptional<T>) {
    if (v)
      write(out, *v);
    else
      out += "null";
  } else if constexpr (isVector<T>) {
    out += '[';
    bool first = true;
    for (auto&& e : v) {
      if (!first) out += ',';
      first = false;
      write<typename T::value_type>(out, e);
    }
    out += ']';
  } else if constexpr (isStringMap<T>) {
    // std::map<std::string, ...> already iterates in byte order.
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      writeString(out, k);
      out += ':';
      write(out, e);
    }
    out += '}';
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    writeValue(out, v);
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    writeObject(out, v);
  } else if constexpr (std::is_same_v<T, boost::json::array>) {
    writeArray(out, v);
  } else if constexpr (record<T>) {
    out += '{';
    bool first = true;
    std::apply([&](const auto&... f) { (writeField(out, v, f, first), ...); }, describe<T>::fields);
    out += '}';
  } else {
    static_assert(unsupported<T>, "kt::json: type without a JSON form");
  }
}

template <class T>
kt::result<> read(const boost::json::value& v, T& out, const path* p);

template <std::size_t I, record T>
kt::result<> readFieldAt(const boost::json::value& v, T& out, const path* p) {
  const auto& f = std::get<I>(describe<T>::fields);
  const path here{p, f.key, 0, false};
  return read(v, out.*(f.member), &here);
}

template <record T, std::size_t... I>
kt::result<> readField(std::size_t i, const boost::json::value& v, T& out, const path* p,
                       std::index_sequence<I...>) {
  kt::result<> r;
  ((I == i ? (void)(r = readFieldAt<I>(v, out, p)) : (void)0), ...);
  return r;
}

template <record T>
kt::result<> readRecord(const boost::json::object& o, T& out, const path* p) {
  constexpr auto& keys = fieldKeys<T>;
  for (const auto& kv : o) {
    const std::size_t i = matchKey(keys.data(), keys.size(), std::string_view(kv.key().data(), kv.key().size()));
    if (i == keys.size()) continue;
    if (auto r = readField(i, kv.value(), out, p, std::make_index_sequence<keys.size()>{}); !r) return r;
  }
  return {};
}

template <class T>
kt::result<> read(const boost::json::value& v, T& out, const path* p) {
  if (v.is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return kt::fail(typeError(p, kind::string));
    out.assign(v.get_string().data(), v.get_string().size());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return kt::fail(typeError(p, kind::boolean));
    out = v.get_bool();
  } else if constexpr (isInteger<T>) {
    if (v.is_int64()) {
      if (!std::in_range<T>(v.get_int64())) return kt::fail(rangeError(p));
      out = static_cast<T>(v.get_int64());
    } else if (v.is_uint64()) {
      if (!std::in_range<T>(v.get_uint64())) return kt::fail(rangeError(p));
      out = static_cast<T>(v.get_uint64());
    } else {
      return kt::fail(typeError(p, kind::integer));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_double())
      out = static_cast<T>(v.get_double());
    else if (v.is_int64())
      out = static_cast<T>(v.get_int64());
    else if (v.is_uint64())
      out = static_cast<T>(v.get_uint64());
    else
      return kt::fail(typeError(p, kind::number));
  } else if constexpr (isOptional<T>) {
    if (out) return read(v, *out, p);
    typename T::value_type fresh{};
    if (auto r = read(v, fresh, p); !r) return r;
    out = std::move(fresh);
  } else if constexpr (isVector<T>) {
    if (!v.is_array()) return kt::fail(typeError(p, kind::array));
    const auto& a = v.get_array();
    T items;
    items.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      typename T::value_type e{};
      const path here{p, {}, i, true};
      if (auto r = read(a[i], e, &here); !r) return r;
      items.push_back(std::move(e));
    }
    out = std::move(items);
  } else if constexpr (isStringMap<T>) {
    // Members are added to the entries already there.
    if (!v.is_object()) return kt::fail(typeError(p, kind::object));
    for (const auto& kv : v.get_object()) {
      const std::string_view k(kv.key().data(), kv.key().size());
      typename T::mapped_type e{};
      const path here{p, k, 0, false};
      if (auto r = read(kv.value(), e, &here); !r) return r;
      out.insert_or_assign(std::string(k), std::move(e));
    }
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = v;
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    if (!v.is_object()) return kt::fail(typeError(p, kind::object));
    out = v.get_object();
  } else if constexpr (std::is_same_v<T, boost::json::array>) {
    if (!v.is_array()) return kt::fail(typeError(p, kind::array));
    out = v.get_array();
  } else if constexpr (record<T>) {
    if (!v.is_object()) return kt::fail(typeError(p, kind::object));
    return readRecord(v.get_object(), out, p);
  } else {
    static_assert(unsupported<T>, "kt::json: type without a JSON form");
  }
  return {};
}

}  // namespace detail

// The compact JSON text of v.
template <class T>
[[nodiscard]] std::string encode(const T& v) {
  std::string out;
  detail::write(out, v);
  return out;
}

// Reads an already parsed value over out. On an error out is left exactly as it was.
template <class T>
[[nodiscard]] kt::result<> decodeValue(const boost::json::value& v, T& out) {
  T updated = out;
  if (auto r = detail::read(v, updated, nullptr); !r) return r;
  out = std::move(updated);
  return {};
}

// Parses text (exactly one JSON value) and reads it over out. On an error out is left as it was.
template <class T>
[[nodiscard]] kt::result<> decode(std::string_view text, T& out) {
  auto v = parse(text);
  if (!v) return kt::fail(v.error());
  return decodeValue(*v, out);
}

}  // namespace kt::json
