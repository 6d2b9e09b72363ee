/*
 * Declares command-line flags and parses arguments into them. Declaring a flag returns a pointer
 * to the value inside its entry, and parsing later writes to that same place, so declarations come
 * first and callers read their pointers afterwards. Parsing stops at the first argument that is
 * not a flag and keeps the rest in args_. Failures carry the complaint followed by the usage text.
 */
#include "lib/flags.hpp"

#include <cassert>
#include <optional>

#include "lib/error.hpp"

namespace kt::flags {
namespace {

// Only these exact spellings count; "yes" or "tRUE" gives nullopt, which the parser reports as a
// bad value.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == f) return false;
  return std::nullopt;
}

}  // namespace

flagSet::flagSet(std::string name) : name_(std::move(name)) {}

flagSet::flag& flagSet::declare(std::string name, std::string help) {
  // Declarations are fixed in the program; a bad one is a programming error.
  assert(!name.empty() && name[0] != '-' && name.find('=') == std::string::npos);
  auto [it, added] = flags_.try_emplace(std::move(name));
  assert(added && "flag declared twice");
  (void)added;
  it->second.help = std::move(help);
  return it->second;
}

std::string* flagSet::text(std::string name, std::string defaultValue, std::string help) {
  flag& f = declare(std::move(name), std::move(help));
  f.textValue = std::move(defaultValue);
  // An empty default gets no note in the usage text, just as a false boolean gets none.
  if (!f.textValue.empty()) f.defaultText = quote(f.textValue);
  // The pointer leads into the entry in flags_, so entries must stay in place for as long as
  // callers use it.
  return &f.textValue;
}

bool* flagSet::boolean(std::string name, bool defaultValue, std::string help) {
  flag& f = declare(std::move(name), std::move(help));
  f.isBool = true;
  f.boolValue = defaultValue;
  if (defaultValue) f.defaultText = "true";
  return &f.boolValue;
}

std::string flagSet::usage() const {
  std::string out = name_.empty() ? "Cách dùng:\n" : "Cách dùng của " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.isBool) line += " string";
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.help) {
      line.push_back(c);
      // Further lines of a help text are indented to match the first.
      if (c == '\n') line += "    \t";
    }
    if (!f.defaultText.empty()) line += " (mặc định " + f.defaultText + ")";
    out += line;
    out += '\n';
  }
  return out;
}

parseResult flagSet::failure(std::string complaint) const {
  return {outcome::error, std::move(complaint) + "\n" + usage()};
}

parseResult flagSet::parse(std::span<const std::string> arguments) {
  std::size_t i = 0;
  // Captures i by reference, so args_ receives whatever is unread at the moment of the call. A
  // malformed flag is therefore still in args_ after a failure, while an undeclared one has
  // already been passed.
  const auto finish = [&] { args_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end()); };
  while (i < arguments.size()) {
    const std::string& s = arguments[i];
    // An empty argument and a single "-" are ordinary arguments and end the flags.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(s).substr(dashes);
    // Rejects forms such as "---x", "-=x" and "--=x", which have no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      finish();
      return failure(format("cú pháp cờ không hợp lệ: %s", s));
    }
    ++i;
    std::optional<std::string_view> value;
    // Splits at the first "=" only: "-o=a=b" gives the name o and the value "a=b". "-o=" gives an
    // empty value, which differs from having none.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      finish();
      // Reached only when the name is not declared, so a program can define its own h or help
      // flag.
      if (name == "h" || name == "help") return {outcome::help, usage()};
      return failure(format("cờ không được khai báo: -%s", name));
    }
    flag& f = it->second;
    if (f.isBool) {
      // A boolean takes a value only after "=": a following word is no flag and ends parsing.
      const auto b = value ? parseBool(*value) : std::optional<bool>(true);
      if (!b) {
        finish();
        return failure(format("giá trị %q không hợp lệ cho cờ -%s: cần true hoặc false", *value, name));
      }
      f.boolValue = *b;
      continue;
    }
    if (!value) {
      if (i == arguments.size()) {
        finish();
        return failure(format("cờ cần một giá trị: -%s", name));
      }
      value = arguments[i++];  // taken as it is, even when it starts with "-"
    }
    // A repeated flag overwrites the earlier value, and values set before a later failure remain.
    f.textValue = std::string(*value);
  }
  // With a boolean v, the arguments "-v x -o" leave "x" and "-o" here; a "--" that ended the flags
  // is not kept.
  finish();
  return {};
}

}  // namespace kt::flags
