// Quoting for the command lines of Windows programs.
#pragma once

#include <string>
#include <string_view>

namespace kt {

// arg as one argument of a Windows command line: always in double quotes, with a backslash before
// each quote and the backslashes that precede a quote (or the closing quote) doubled, so that the
// system's parser gives back exactly arg whatever it holds.
[[nodiscard]] std::string quoteWindowsArg(std::string_view arg);

}  // namespace kt
