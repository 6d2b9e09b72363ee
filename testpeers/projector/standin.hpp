// The stand-in projector's game side: the movie URL's `config` parameter, the configuration
// document it names (fetched with WinHTTP) and one echoed line with the game's TCP service.
// Errors are Vietnamese texts; nothing here touches windows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace standin {

template <class T>
using outcome = std::expected<T, std::string>;

// The first value of query parameter `name` in url, percent- and plus-decoded; none when the
// URL has no such parameter.
[[nodiscard]] std::optional<std::string> queryParam(std::string_view url, std::string_view name);

struct endpoint {
  std::string host;
  std::uint16_t port = 0;
  [[nodiscard]] std::string text() const { return host + ":" + std::to_string(port); }
};

// The game server named by `<config><server host="H" port="P"/></config>`.
[[nodiscard]] outcome<endpoint> parseGameConfig(std::string_view xml);

// Limits of one run.
inline constexpr std::size_t maxConfigBytes = 64 * 1024;
inline constexpr unsigned configTimeoutMs = 15'000;
inline constexpr unsigned exchangeTimeoutMs = 10'000;
inline constexpr std::size_t maxEchoBytes = 4096;

// GET of an http:// or https:// URL through the system's HTTP stack; the body of a 200 answer.
[[nodiscard]] outcome<std::string> fetchConfig(const std::string& url);

// Connects to ep, sends line (which ends in "\n") and waits for the same line to come back.
[[nodiscard]] outcome<void> exchangeLine(const endpoint& ep, const std::string& line);

// "KORVI-HELLO " and 16 random hex digits, with the newline.
[[nodiscard]] std::string helloLine();

}  // namespace standin
