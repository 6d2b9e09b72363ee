#include "lib/error.hpp"

#include "lib/unicode.hpp"

namespace kt {

error::error(std::string text) : node_(std::make_shared<const node>(node{std::move(text), nullptr, std::nullopt})) {}

error error::withCode(std::string text, std::uint32_t code) {
  return error(std::make_shared<const node>(node{std::move(text), nullptr, code}));
}

std::optional<std::uint32_t> error::code() const noexcept {
  for (const node* n = node_.get(); n; n = n->cause.get())
    if (n->code) return n->code;
  return std::nullopt;
}

std::optional<error> error::cause() const {
  if (!node_->cause) return std::nullopt;
  return error(node_->cause);
}

bool is(const error& e, const error& target) noexcept {
  for (const error::node* n = e.node_.get(); n; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

error wrapText(std::string text, const error& cause) {
  return error(std::make_shared<const error::node>(error::node{std::move(text), cause.node_, std::nullopt}));
}

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Fixed width, highest digit first: v = 0xa0 with 4 digits shifts by 12, 8, 4 and 0 and gives
// 00a0.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out += hexDigits[(v >> (4 * k)) & 0xF];
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t i0 = i;
    const char32_t c = unicode::decode(s, i);
    if (c == unicode::invalid) {
      out += "\\x";
      // Only the byte at i0 is written, so decode has to step over exactly one byte when it
      // reports invalid input.
      appendHex(out, static_cast<unsigned char>(s[i0]), 2);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (unicode::isPrint(c)) {
      out.append(s.substr(i0, i - i0));
    } else if (c < 0x80) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out += "\\U";
      appendHex(out, c, 8);
    }
  }
  out += '"';
  return out;
}

std::string formatImpl(std::string_view f, std::initializer_list<fmtArg> args, const error** wrapped) {
  std::string out;
  out.reserve(f.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < f.size(); ++i) {
    // A lone percent sign at the very end has no verb and is copied as text.
    if (f[i] != '%' || i + 1 == f.size()) {
      out += f[i];
      continue;
    }
    const char verb = f[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Too few arguments leave a visible mark in the text instead of reading past the list; surplus
    // arguments are ignored.
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const fmtArg& a = *next++;
    switch (verb) {
      case 'd':
        if (a.kind_ == fmtArg::kNumber)
          out += a.unsigned_ ? std::to_string(static_cast<std::uint64_t>(a.number_)) : std::to_string(a.number_);
        else
          out.append(a.text_);
        break;
      case 'q':
        out += quote(a.kind_ == fmtArg::kNumber ? std::to_string(a.number_) : std::string(a.text_));
        break;
      case 'w':
        // This stores the address of the caller's error, not a copy, so it must be used while that
        // argument lives. Later %w arguments add only text.
        if (wrapped && !*wrapped && a.err_) *wrapped = a.err_;
        [[fallthrough]];
      default:
        if (a.kind_ == fmtArg::kNumber)
          out += std::to_string(a.number_);
        else
          out.append(a.text_);
        break;
    }
  }
  return out;
}

}  // namespace kt
