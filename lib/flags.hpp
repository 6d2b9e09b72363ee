// Command-line flags in the usual single-dash form: "-name value", "-name=value", "--name" as
// "-name", a boolean flag standing alone for true. Parsing stops at the first argument that is
// not a flag ("-" counts as one) or after "--"; what is left is `args()`.
//
// parse() only reports what the program should do; the caller prints `message` to standard
// error and exits with `exitCode()` unless the outcome is `ok`.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kt::flags {

enum class outcome {
  ok,     // flags parsed, go on
  help,   // -h or -help was asked for: print the usage listing, exit status 0
  error,  // unknown flag or bad value: print the complaint and the listing, exit status 2
};

struct parseResult {
  outcome status = outcome::ok;
  std::string message;  // for standard error; empty when ok

  [[nodiscard]] bool ok() const noexcept { return status == outcome::ok; }
  [[nodiscard]] int exitCode() const noexcept { return status == outcome::error ? 2 : 0; }
};

class flagSet {
 public:
  // name is the program's name for the usage listing.
  explicit flagSet(std::string name);
  flagSet(const flagSet&) = delete;
  flagSet& operator=(const flagSet&) = delete;
  flagSet(flagSet&&) = default;
  flagSet& operator=(flagSet&&) = default;

  // Declare a flag. The pointer holds its value (the default until parsed) and stays valid as
  // long as the set. A name must be new, must not be empty, start with "-" or contain "=".
  std::string* text(std::string name, std::string defaultValue, std::string help);
  bool* boolean(std::string name, bool defaultValue, std::string help);

  // Parses the arguments after the program name. A flag given more than once keeps the last value.
  [[nodiscard]] parseResult parse(std::span<const std::string> arguments);

  // The arguments after the flags.
  [[nodiscard]] const std::vector<std::string>& args() const noexcept { return args_; }

  // "Cách dùng của <name>:" and each flag in name order with its help text and default.
  [[nodiscard]] std::string usage() const;

 private:
  struct flag {
    bool isBool = false;
    std::string help;
    std::string defaultText;  // as shown in the listing
    std::string textValue;
    bool boolValue = false;
  };
  flag& declare(std::string name, std::string help);
  [[nodiscard]] parseResult failure(std::string complaint) const;

  std::string name_;
  std::map<std::string, flag, std::less<>> flags_;  // nodes never move: the pointers stay valid
  std::vector<std::string> args_;
};

}  // namespace kt::flags
