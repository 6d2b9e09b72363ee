// Error values: a text, an optional wrapped cause that stays reachable, and an identity
// so that sentinel errors can be recognised through any depth of wrapping.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kt {

class error {
 public:
  // A new error with an identity of its own; two errors made here are never `is` each other,
  // even with equal texts. Copies share the identity.
  explicit error(std::string text);

  [[nodiscard]] const std::string& text() const noexcept { return node_->text; }
  [[nodiscard]] std::optional<error> cause() const;

  // A new error that also keeps the system's code for it (a Windows error code or HRESULT).
  [[nodiscard]] static error withCode(std::string text, std::uint32_t code);
  // The system's code of this error or of the nearest cause that has one.
  [[nodiscard]] std::optional<std::uint32_t> code() const noexcept;

  // True when e, or any cause it wraps, is target itself (or a copy of it).
  friend bool is(const error& e, const error& target) noexcept;

 private:
  struct node {
    std::string text;
    std::shared_ptr<const node> cause;
    std::optional<std::uint32_t> code;
  };
  explicit error(std::shared_ptr<const node> n) : node_(std::move(n)) {}
  std::shared_ptr<const node> node_;

  friend class fmtArg;
  friend error wrapText(std::string text, const error& cause);
};

template <class T = void>
using result = std::expected<T, error>;

[[nodiscard]] inline std::unexpected<error> fail(error e) { return std::unexpected<error>(std::move(e)); }
[[nodiscard]] inline std::unexpected<error> fail(std::string text) { return fail(error(std::move(text))); }

// An error with the given text that wraps cause.
[[nodiscard]] error wrapText(std::string text, const error& cause);

// One argument of format/errorf.
class fmtArg {
 public:
  fmtArg(std::string_view s) : kind_(kText), text_(s) {}
  fmtArg(const std::string& s) : kind_(kText), text_(s) {}
  fmtArg(const char* s) : kind_(kText), text_(s) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  fmtArg(I v) : kind_(kNumber), number_(static_cast<std::int64_t>(v)), unsigned_(std::is_unsigned_v<I>) {}
  fmtArg(const error& e) : kind_(kError), text_(e.text()), err_(&e) {}

 private:
  enum kindT { kText, kNumber, kError };
  kindT kind_;
  std::string_view text_;
  std::int64_t number_ = 0;
  bool unsigned_ = false;
  const error* err_ = nullptr;
  friend std::string formatImpl(std::string_view f, std::initializer_list<fmtArg> args, const error** wrapped);
};

// The text in double quotes: printable characters as they are, `"` and `\` escaped with a
// backslash, \a \b \f \n \r \t \v for those controls, other bytes below 0x80 and invalid UTF-8 as
// \x hex, other code points as \u or \U hex.
[[nodiscard]] std::string quote(std::string_view s);

// printf-like formatting with the verbs %s (text), %d (decimal number), %q (quoted text),
// %w (an error's text) and %% (a percent sign).
std::string formatImpl(std::string_view f, std::initializer_list<fmtArg> args, const error** wrapped);

template <class... A>
[[nodiscard]] std::string format(std::string_view f, const A&... a) {
  return formatImpl(f, {fmtArg(a)...}, nullptr);
}

// An error with the formatted text; the first %w argument becomes its wrapped cause.
template <class... A>
[[nodiscard]] error errorf(std::string_view f, const A&... a) {
  const error* wrapped = nullptr;
  std::string text = formatImpl(f, {fmtArg(a)...}, &wrapped);
  return wrapped ? wrapText(std::move(text), *wrapped) : error(std::move(text));
}

}  // namespace kt
