// The command line: the input split at NUL bytes into arguments, parsed with the launcher's flags.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/flags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string cur;
  // The bytes 61 00 62 give "a" and "b". What follows the last NUL is pushed after the loop, so a
  // trailing NUL gives an empty last argument and empty input one empty argument.
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(cur));
      // A moved-from string holds an unspecified value, so it is cleared before the next argument
      // collects in it.
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  args.push_back(std::move(cur));
  kt::flags::flagSet f("launcher");
  (void)f.text("server", "http://127.0.0.1", "địa chỉ máy chủ Korvi-Tal");
  (void)f.text("player", "FlashPlayer.exe", "đường dẫn đến Flash Player projector (.exe)");
  (void)f.boolean("allow-http", false, "cho phép HTTP qua mạng LAN/VPN tin cậy");
  (void)f.text("user", "", "tài khoản game");
  (void)f.parse(args);
  (void)f.args();
  return 0;
}
