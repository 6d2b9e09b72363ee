/*
 * Turns a download's running byte count into Vietnamese text, with downloadRate working out the
 * speed from recent samples for downloadText to print.
 */
#include "cmd/launcher/classic/download_figures.hpp"

#include "lib/error.hpp"

namespace launcher {

std::string megabytes(std::int64_t bytes) {
  // Adding half a MB rounds to the nearest tenth: 52,429 bytes give (524,290 + 524,288) /
  // 1,048,576 = 1, so "0,1". Negative counts become 0.
  const std::int64_t tenths = (std::max<std::int64_t>(bytes, 0) * 10 + 512 * 1024) / (1024 * 1024);
  std::string whole = std::to_string(tenths / 10);
  for (std::size_t i = whole.size(); i > 3; i -= 3) whole.insert(i - 3, ".");
  return whole + "," + std::to_string(tenths % 10);
}

std::string downloadText(std::int64_t received, std::int64_t total, std::optional<double> bytesPerSecond) {
  std::string text = "Đang tải Flash Player… " + megabytes(received);
  if (total > 0) text += " / " + megabytes(total);
  text += " MB";
  if (bytesPerSecond) text += " · " + megabytes(static_cast<std::int64_t>(*bytesPerSecond)) + " MB/s";
  return text;
}

// Samples over three seconds old are dropped, but two are kept so that a slow download still has a
// speed.
void downloadRate::add(std::int64_t received, clock::time_point at) {
  samples_.emplace_back(at, received);
  while (samples_.size() > 2 && at - samples_.front().first > std::chrono::seconds(3)) samples_.pop_front();
}

std::optional<double> downloadRate::perSecond() const {
  if (samples_.size() < 2) return std::nullopt;
  const auto span = std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
  if (span < 0.5) return std::nullopt;
  return static_cast<double>(samples_.back().second - samples_.front().second) / span;
}

}  // namespace launcher
