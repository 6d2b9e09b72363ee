// Query-component escaping and the form-URL encoding (application/x-www-form-urlencoded).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

// Form values: every key with its values in the order they were added. Keys are kept in
// ascending byte order, which is the order `encode` writes them in.
using formValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// Letters, digits and "-_.~" stay; a space becomes "+"; every other byte is written as %XX.
[[nodiscard]] std::string queryEscape(std::string_view s);

// "key=value" pairs joined by "&", keys in ascending byte order, each value of a key in turn.
[[nodiscard]] std::string encodeForm(const formValues& form);

// Parses a query or form body the way browsers do: pairs split at "&", name and value at the first
// "=", "+" read as a space, valid %XX escapes decoded and stray "%" kept as written. Empty pairs
// are skipped. The pairs keep their order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parseQueryPairs(std::string_view query);
[[nodiscard]] formValues parseQuery(std::string_view query);

// The first value of key in a raw query, if the key occurs.
[[nodiscard]] std::optional<std::string> firstQueryValue(std::string_view query, std::string_view key);

// Decodes "+" as a space and %XX escapes; a stray "%" is kept.
[[nodiscard]] std::string queryUnescape(std::string_view s);

}  // namespace kt
