#include "cmd/launcher/classic/download_figures.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(DownloadFigures, VietnameseNumbers) {
  struct row {
    std::int64_t received, total;
    std::optional<double> speed;
    const char* want;
  } rows[] = {
      {4'404'019, 13'421'773, 3'250'586.0, "Đang tải Flash Player… 4,2 / 12,8 MB · 3,1 MB/s"},
      {4'404'019, -1, 3'250'586.0, "Đang tải Flash Player… 4,2 MB · 3,1 MB/s"},  // size unknown
      {0, 13'421'773, std::nullopt, "Đang tải Flash Player… 0,0 / 12,8 MB"},     // no speed yet
      {1'073'741'824, -1, std::nullopt, "Đang tải Flash Player… 1.024,0 MB"},    // thousands
      {52'429, 0, std::nullopt, "Đang tải Flash Player… 0,1 MB"},                 // rounded; 0 is unknown
  };
  for (const row& r : rows) EXPECT_EQ(downloadText(r.received, r.total, r.speed), r.want);
}

TEST(DownloadFigures, RateOverTheLastSeconds) {
  using namespace std::chrono_literals;
  downloadRate rate;
  const auto t0 = downloadRate::clock::time_point{} + 100s;
  rate.add(0, t0);
  EXPECT_FALSE(rate.perSecond());
  rate.add(1000, t0 + 200ms);
  EXPECT_FALSE(rate.perSecond()) << "too short a span";
  rate.add(4000, t0 + 1s);
  EXPECT_DOUBLE_EQ(*rate.perSecond(), 4000.0);
  // A fast start ages out: the speed is that of the last few seconds.
  rate.add(5000, t0 + 6s);
  rate.add(6000, t0 + 7s);
  EXPECT_DOUBLE_EQ(*rate.perSecond(), 1000.0);
}

}  // namespace
}  // namespace launcher
