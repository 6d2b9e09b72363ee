/*
 * Checks the PNG reader and writer from two sides: a directory of sample pictures on disk and a
 * tiny picture built in memory. The file bytes travel in a std::string, which bytes() views
 * without copying, so that string must outlive the span.
 */
#include "lib/png.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport/testdata.hpp"

namespace kt {
namespace {

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Every picture of the suite decodes, except the corrupt x* files, which must fail.
TEST(PNG, Suite) {
  const auto dir = testing::testdataDir() / "png" / "pngsuite" / "png";
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  int good = 0, bad = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    const std::string data = readAll(e.path());
    const auto img = decodePNG(bytes(data));
    // A leading x in the file name is what marks a picture as one that must fail.
    if (name[0] == 'x') {
      EXPECT_FALSE(img);
      ++bad;
    } else {
      ASSERT_TRUE(img) << img.error().text();
      // Widening the width first keeps the product from wrapping in 32 bits.
      EXPECT_EQ(img->rgba.size(), std::size_t{img->width} * img->height * 4);
      const auto size = pngSize(bytes(data));
      ASSERT_TRUE(size);
      EXPECT_EQ(size->width, img->width);
      EXPECT_EQ(size->height, img->height);
      ++good;
    }
  }
  // Without these counts, an empty or partly copied directory would pass.
  EXPECT_EQ(bad, 14);
  EXPECT_GT(good, 100);
}

TEST(PNG, RoundTripAndLimits) {
  image img{3, 2, {}};
  for (int i = 0; i < 3 * 2 * 4; ++i) img.rgba.push_back(static_cast<unsigned char>(i * 10));
  const auto png = encodePNG(img);
  ASSERT_TRUE(png);
  const auto back = decodePNG(bytes(*png));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->height, 2u);
  EXPECT_EQ(back->rgba, img.rgba);
  // Width 3 exceeds the limit of 2 while height 2 just meets it, so one side suffices for refusal.
  EXPECT_FALSE(decodePNG(bytes(*png), 2, 2));

  // A flipped bit inside the image data: the CRC no longer matches.
  std::string broken = *png;
  const auto idat = broken.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  // Offset 6 skips the four type letters and two data bytes, leaving the chunk's length and type
  // intact.
  broken[idat + 6] ^= 0x01;
  EXPECT_FALSE(decodePNG(bytes(broken)));

  EXPECT_FALSE(pngSize(bytes(std::string("GIF89a"))));
  EXPECT_FALSE(encodePNG(image{2, 2, {1, 2, 3}}));
}

}  // namespace
}  // namespace kt
