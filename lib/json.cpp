/*
 * Reads JSON text into a Boost.JSON value and writes such a value back as compact text with sorted
 * object members. parse first patches surrogate escapes that have no partner, then hands the whole
 * text to a basic_parser, whose events builder gathers on a stack of open containers until the
 * root is complete. encode goes the other way: writeValue picks a writer by kind and recurses
 * through arrays and objects, appending to one string. The rest matches member names against a
 * list and words errors with the path to a field.
 */
#include "lib/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <unordered_set>

#include <boost/json/basic_parser_impl.hpp>

#include "lib/unicode.hpp"

namespace kt::json {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at s[i], or -1.
int escapedUnit(std::string_view s, std::size_t i) noexcept {
  // i may lie at or past the end, as in the look-ahead for a second half, so the length is checked
  // before any character is read.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int u = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    u = u * 16 + h;
  }
  return u;
}

bool isHigh(int u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(int u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }

// The parser refuses surrogate escapes that do not form a pair; they are meant to read as U+FFFD.
// Each such escape inside a string is replaced by \uFFFD, which has the same length, so that
// positions in error texts still refer to the original text. Returns whether anything changed.
bool replaceLoneSurrogates(std::string_view s, std::string& fixed) {
  bool changed = false;
  bool inString = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (!inString) {
      inString = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const int u = escapedUnit(s, i);
    if (u < 0) {
      i += 2;  // some other escape; the parser judges it
      continue;
    }
    if (isHigh(u) && isLow(escapedUnit(s, i + 6))) {
      i += 12;
      continue;
    }
    if (isHigh(u) || isLow(u)) {
      if (!changed) fixed.assign(s);
      changed = true;
      fixed.replace(i, 6, "\\uFFFD");
    }
    i += 6;
  }
  return changed;
}

// Must get the joined text of a key or string, not a part of it: a multi-byte sequence cut between
// two parts would look invalid in both.
std::string validUTF8(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(s);
  return unicode::toValidUTF8(s);
}

namespace bj = boost::json;

// Builds a value from the parser's events. Objects keep, for a repeated key, the last member
// in the place of its last occurrence, so that reading members in order gives the same result
// as reading every occurrence in turn.
class builder {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bool numberOverflow = false;

  bj::value release() { return std::move(root_); }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) {
    stack_.emplace_back();
    stack_.back().isObject = true;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    // The frame comes off the stack before put runs, so that the finished object lands in its
    // parent and not in itself.
    frame f = pop();
    put(bj::value(makeObject(f.members)));
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    stack_.emplace_back();
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    frame f = pop();
    put(bj::value(std::move(f.items)));
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    // Repaired before it is stored, so two keys that differ only in invalid bytes can become
    // equal, and makeObject then treats them as repeats.
    stack_.back().key = validUTF8(text_);
    text_.clear();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    put(bj::value(bj::string(validUTF8(text_))));
    text_.clear();
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, bj::string_view, bj::error_code&) {
    // Pieces from on_number_part are needed by on_double alone; left here, they would be put in
    // front of the next double's digits.
    number_.clear();
    put(bj::value(v));
    return true;
  }
  // Called for integers above the int64 range, such as 9223372036854775808; those beyond uint64 as
  // well arrive at on_double.
  bool on_uint64(std::uint64_t v, bj::string_view, bj::error_code&) {
    number_.clear();
    put(bj::value(v));
    return true;
  }
  bool on_double(double approx, bj::string_view s, bj::error_code& ec) {
    // The parser's own conversion may be off in the last digit; from_chars rounds correctly.
    number_.append(s.data(), s.size());
    double v = approx;
    const std::errc err = std::from_chars(number_.data(), number_.data() + number_.size(), v).ec;
    // from_chars gives this one code for both too large and too small, and leaves v alone, so the
    // parser's approximation tells them apart: 1e400 comes as infinity and fails, -1e-400 comes
    // near zero and becomes -0.0.
    if (err == std::errc::result_out_of_range) {
      if (std::isinf(approx) || std::fabs(approx) > 1) {
        numberOverflow = true;
        ec = bj::error::exponent_overflow;
        return false;
      }
      v = number_.front() == '-' ? -0.0 : 0.0;  // underflow reads as zero
    } else if (err != std::errc()) {
      v = approx;
    }
    number_.clear();
    put(bj::value(v));
    return true;
  }
  bool on_bool(bool v, bj::error_code&) {
    put(bj::value(v));
    return true;
  }
  bool on_null(bj::error_code&) {
    put(bj::value(nullptr));
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // A container still being read. key holds the name of the member whose value comes next, and
  // stays here while a nested container fills its own frame.
  struct frame {
    bool isObject = false;
    bj::array items;
    std::vector<std::pair<std::string, bj::value>> members;
    std::string key;
  };

  frame pop() {
    frame f = std::move(stack_.back());
    stack_.pop_back();
    return f;
  }

  // Takes each finished value to its place. With {"a":[1]}, 1 goes into the array's frame; the
  // popped array goes into the object's frame under the waiting key a; the object, with the stack
  // empty, becomes the root.
  void put(bj::value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    frame& f = stack_.back();
    if (f.isObject)
      f.members.emplace_back(std::move(f.key), std::move(v));
    else
      f.items.push_back(std::move(v));
  }

  // Walks backwards so that the first sighting of a key is its last occurrence:
  // {"a":1,"b":2,"a":3} keeps b:2, then a:3. Without the filter the first one would win, as
  // emplace ignores a key already there. The views in seen point into members, so nothing may be
  // moved before seen is gone.
  static bj::object makeObject(std::vector<std::pair<std::string, bj::value>>& members) {
    const std::size_t n = members.size();
    std::vector<bool> keep(n, true);
    if (n > 1) {
      std::unordered_set<std::string_view> seen;
      seen.reserve(n);
      for (std::size_t i = n; i-- > 0;)
        if (!seen.insert(members[i].first).second) keep[i] = false;
    }
    bj::object o;
    o.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      if (keep[i]) o.emplace(members[i].first, std::move(members[i].second));
    return o;
  }

  std::vector<frame> stack_;
  std::string text_;
  std::string number_;
  bj::value root_;
};

}  // namespace

kt::result<boost::json::value> parse(std::string_view text) {
  std::string fixed;
  const std::string_view input = replaceLoneSurrogates(text, fixed) ? std::string_view(fixed) : text;

  bj::parse_options opt;
  opt.max_depth = maxDepth;
  opt.allow_invalid_utf8 = true;  // replaced by U+FFFD in the builder
  bj::basic_parser<builder> p(opt);
  bj::error_code ec;
  // false says that no more input follows, so text that stops midway is an error and not a pause.
  const std::size_t used = p.write_some(false, input.data(), input.size(), ec);
  if (ec) {
    if (input.find_first_not_of(" \t\r\n") == std::string_view::npos) return kt::fail("dữ liệu JSON trống");
    if (ec == bj::error::incomplete) return kt::fail("dữ liệu JSON không trọn vẹn");
    if (ec == bj::error::too_deep) return kt::fail("dữ liệu JSON lồng quá sâu");
    if (ec == bj::error::exponent_overflow || p.handler().numberOverflow)
      return kt::fail("số trong dữ liệu JSON vượt quá giới hạn");
    return kt::fail(kt::errorf("dữ liệu JSON không hợp lệ ở vị trí %d", used + 1));
  }
  // The parser stops after one complete value without an error, so leftover text has to be caught
  // here: for []x used is 2 and the message names position 3.
  if (used < input.size()) return kt::fail(kt::errorf("dữ liệu JSON không hợp lệ ở vị trí %d", used + 1));
  return p.handler().release();
}

std::string encode(const boost::json::value& v) {
  std::string out;
  detail::writeValue(out, v);
  return out;
}

namespace detail {

void writeString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  auto flush = [&](std::size_t i) { out.append(s.substr(start, i - start)); };
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += hexDigits[b >> 4];
          out += hexDigits[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const std::size_t i0 = i;
    const char32_t c = unicode::decode(s, i);
    if (c == unicode::invalid) {
      flush(i0);
      out += "\\ufffd";
      start = i;
    } else if (c == 0x2028 || c == 0x2029) {
      flush(i0);
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
      start = i;
    }
  }
  flush(s.size());
  out += '"';
}

void writeInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void writeUint(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void writeDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no form for these; parse never yields them
    return;
  }
  // The shortest text that reads back as v: plain decimals, exponent form for very small
  // and very large magnitudes, with a negative exponent written without a leading zero.
  const double a = std::fabs(v);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v,
                               exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t n = t.size();
  // to_chars writes at least two exponent digits: 1e-07 becomes 1e-7 here, while 1e-10 and 1e+21
  // pass through as they are.
  if (exponent && n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
    out.append(t.substr(0, n - 2));
    out += t[n - 1];
    return;
  }
  out.append(t);
}

void writeArray(std::string& out, const boost::json::array& a) {
  out += '[';
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i) out += ',';
    writeValue(out, a[i]);
  }
  out += ']';
}

// Sorting pointers by the keys' bytes leaves o untouched and makes the text independent of
// insertion order; Z comes before a.
void writeObject(std::string& out, const boost::json::object& o) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& kv : o) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](const auto* x, const auto* y) {
    return std::string_view(x->key().data(), x->key().size()) < std::string_view(y->key().data(), y->key().size());
  });
  out += '{';
  bool first = true;
  for (const auto* kv : members) {
    if (!first) out += ',';
    first = false;
    writeString(out, std::string_view(kv->key().data(), kv->key().size()));
    out += ':';
    writeValue(out, kv->value());
  }
  out += '}';
}

void writeValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: writeInt(out, v.get_int64()); break;
    case boost::json::kind::uint64: writeUint(out, v.get_uint64()); break;
    case boost::json::kind::double_: writeDouble(out, v.get_double()); break;
    case boost::json::kind::string:
      writeString(out, std::string_view(v.get_string().data(), v.get_string().size()));
      break;
    case boost::json::kind::array: writeArray(out, v.get_array()); break;
    case boost::json::kind::object: writeObject(out, v.get_object()); break;
  }
}

namespace {

// The links lead from the field up to the root, so the parts are collected and then walked in
// reverse. Key items, index 2, key name gives items[2].name; no dot goes before the first part or
// an index.
std::string pathText(const path* p) {
  std::vector<const path*> parts;
  for (; p; p = p->parent) parts.push_back(p);
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    const path* q = *it;
    if (q->isIndex) {
      out += '[';
      writeUint(out, q->index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out.append(q->key);
    }
  }
  return out;
}

const char* kindName(kind k) {
  switch (k) {
    case kind::string: return "chuỗi";
    case kind::boolean: return "true hoặc false";
    case kind::integer: return "số nguyên";
    case kind::number: return "số";
    case kind::array: return "mảng";
    case kind::object: return "đối tượng";
  }
  return "";
}

}  // namespace

kt::error typeError(const path* p, kind want) {
  if (!p) return kt::errorf("dữ liệu JSON phải là %s", kindName(want));
  return kt::errorf("trường %q phải là %s", pathText(p), kindName(want));
}

kt::error rangeError(const path* p) {
  if (!p) return kt::error("số trong dữ liệu JSON vượt quá phạm vi cho phép");
  return kt::errorf("trường %q vượt quá phạm vi cho phép", pathText(p));
}

// Returns the position in keys, or n when none matches. The exact pass covers the whole list
// before case is ignored, so with keys ID and id the name id gives 1 and not 0.
std::size_t matchKey(const std::string_view* keys, std::size_t n, std::string_view name) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    if (keys[i] == name) return i;
  for (std::size_t i = 0; i < n; ++i)
    if (unicode::equalFold(keys[i], name)) return i;
  return n;
}

}  // namespace detail

}  // namespace kt::json
