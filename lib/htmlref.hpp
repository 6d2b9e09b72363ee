// Decoding of HTML character references ("&amp;", "&#x26;", "&#38;") the way a browser's
// tokenizer decodes them: numeric references with the legacy remapping of 0x80-0x9F, every
// named reference of HTML (the legacy ones also without their ";"), and whatever is no
// reference kept exactly as written. Bytes that are not valid UTF-8 pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace kt::html {

// Decodes as in an attribute value: a legacy name matched without its ";" and followed by "="
// or an ASCII letter or digit stays as written, so "?a=1&region=2" keeps its "&region".
[[nodiscard]] std::string decodeAttribute(std::string_view s);

// Decodes as in running text, where "&region=2" reads as "®ion=2".
[[nodiscard]] std::string decodeText(std::string_view s);

}  // namespace kt::html
