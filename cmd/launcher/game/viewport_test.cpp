#include "cmd/launcher/game/viewport.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(Viewport, FiveByThreeBelowTheBar) {
  const struct {
    std::int32_t width, height;
    viewport want;
  } rows[] = {
      {1000, 630, {0, 30, 1000, 600}},  // exactly 5:3 below the bar
      {1000, 600, {25, 30, 950, 570}},  // too low: full height, centred across
      {1000, 700, {0, 65, 1000, 600}},  // too tall: full width, centred down
      {600, 400, {0, 35, 600, 360}},
      {250, 31, {124, 30, 1, 1}},       // the smallest area laid out; 5 / 3 truncates to 1
      {1001, 630, {0, 30, 1000, 600}},  // 5 * 600 < 3 * 1001: width 5 * 600 / 3, x truncates
      {999, 630, {0, 30, 999, 599}},    // y = 30 + 1 / 2
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.width << " x " << row.height);
    const viewport v = gameViewport(row.width, row.height);
    EXPECT_EQ(v.x, row.want.x);
    EXPECT_EQ(v.y, row.want.y);
    EXPECT_EQ(v.width, row.want.width);
    EXPECT_EQ(v.height, row.want.height);
  }
}

TEST(Viewport, LayoutLimitsAndDragZone) {
  EXPECT_TRUE(playLayoutFits(250, 31));
  EXPECT_FALSE(playLayoutFits(249, 600));
  EXPECT_FALSE(playLayoutFits(1000, 30));
  EXPECT_FALSE(playLayoutFits(0, 0));

  EXPECT_EQ(playButtonLeft(1000, 1), 901);
  EXPECT_EQ(playButtonLeft(1000, 2), 935);
  EXPECT_EQ(playButtonLeft(1000, 3), 969);

  const struct {
    std::int32_t x, y;
    bool drags;
  } points[] = {
      {0, 0, true},     {894, 29, true},   {895, 0, false},  {999, 10, false},
      {10, 30, false},  {10, -1, false},   {-1, 10, false},  {500, 300, false},
  };
  for (const auto& p : points) {
    SCOPED_TRACE(::testing::Message() << p.x << "," << p.y);
    EXPECT_EQ(inPlayDragZone(p.x, p.y, 1000), p.drags);
  }
}

TEST(Viewport, ButtonPictures) {
  const struct {
    int id;
    bool zoomed;
    int art;
  } rows[] = {{102, false, 0}, {102, true, 0}, {103, false, 1}, {103, true, 2},
              {104, false, 3}, {104, true, 3}, {101, false, -1}, {105, true, -1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.id << (row.zoomed ? " zoomed" : ""));
    EXPECT_EQ(playButtonArt(row.id, row.zoomed), row.art);
  }
}

}  // namespace
}  // namespace launcher
