/*
 * Converts between form values and their query text. Encoding escapes keys and values separately
 * and then joins them with "=" and "&"; parsing splits at those separators first and decodes
 * afterwards, so an escaped separator stays part of its name or value. parseQuery and
 * firstQueryValue both build on parseQueryPairs.
 */
#include "lib/formenc.hpp"

namespace kt {
namespace {

constexpr char upperHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The -1 for a character that is no hex digit is how queryUnescape recognizes a stray "%".
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3 / 2);
  for (const char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside upperHex. As
    // unsigned, 0xC4 gives digits 12 and 4, "%C4".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += upperHex[c >> 4];
      out += upperHex[c & 0xF];
    }
  }
  return out;
}

std::string encodeForm(const formValues& form) {
  std::string out;
  for (const auto& [key, values] : form) {
    const std::string k = queryEscape(key);
    // A key with an empty list of values writes nothing, so it is absent after parsing the text
    // again.
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += queryEscape(v);
    }
  }
  return out;
}

std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      // Together with the loop's own step this passes the whole escape. Decoded bytes are not read
      // again: "%2541" gives "%41", not "A".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQueryPairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the loop would never end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos)
      pairs.emplace_back(queryUnescape(pair), std::string());
    else
      pairs.emplace_back(queryUnescape(pair.substr(0, eq)), queryUnescape(pair.substr(eq + 1)));
  }
  return pairs;
}

formValues parseQuery(std::string_view query) {
  formValues form;
  for (auto& [k, v] : parseQueryPairs(query)) form[std::move(k)].push_back(std::move(v));
  return form;
}

std::optional<std::string> firstQueryValue(std::string_view query, std::string_view key) {
  // Names are compared after decoding, so key is given in plain form.
  for (auto& [k, v] : parseQueryPairs(query))
    if (k == key) return std::move(v);
  return std::nullopt;
}

}  // namespace kt
