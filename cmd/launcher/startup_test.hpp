// Command-line arguments that are awkward to quote for a Windows program, and the program's path.
#pragma once

#include <string>
#include <vector>

namespace launcher::testing {

inline const std::string projectorPath = "C:\\Program Files\\Korvi Tal\\FlashPlayer.exe";

inline const std::vector<std::string> awkwardArgs = {
    "http://game.vn/Resource/flash/Loading.swf?user=an&key=k&config=http://game.vn/config.xml",
    "",
    "a b\tc",
    "\"quoted\"",
    "x\\\"y",
    "trailing\\",
    "trailing\\\\",
    "\\\\\"",
    "\" -player C:\\evil.exe \"",
    "http://h/?q=%22&a=1\" \"b",
    "người chơi",
    "^&|<>()%!",
};

}  // namespace launcher::testing
