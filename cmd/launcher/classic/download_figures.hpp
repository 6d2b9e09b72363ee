// The projector download's figures as a player reads them, shared by the download window and the
// console's progress line: the amount, the size when known and the speed, in Vietnamese number
// format ("Đang tải Flash Player… 4,2 / 12,8 MB · 3,1 MB/s").
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace launcher {

inline constexpr char downloadConnecting[] = "Đang kết nối tới máy chủ…";
inline constexpr char downloadCancelled[] = "Đã hủy tải Flash Player.";

// bytes in MB (of 1,048,576 bytes) with one decimal: "12,8", "1.024,0".
[[nodiscard]] std::string megabytes(std::int64_t bytes);

// The line for received of total bytes (total below 0: unknown) at bytesPerSecond (none: not yet
// measured).
[[nodiscard]] std::string downloadText(std::int64_t received, std::int64_t total,
                                       std::optional<double> bytesPerSecond);

// The speed over the last few seconds of reports.
class downloadRate {
 public:
  using clock = std::chrono::steady_clock;
  void add(std::int64_t received, clock::time_point at);
  // Bytes a second, once the reports span at least half a second.
  [[nodiscard]] std::optional<double> perSecond() const;

 private:
  std::deque<std::pair<clock::time_point, std::int64_t>> samples_;
};

}  // namespace launcher
