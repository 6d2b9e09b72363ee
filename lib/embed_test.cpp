/*
 * Looks up files of a generated bundle by name and checks that an empty file still counts as
 * found.
 */
#include "lib/embed.hpp"

#include <gtest/gtest.h>

#include "testBundle.hpp"

namespace {

std::string text(std::span<const unsigned char> d) { return std::string(d.begin(), d.end()); }

TEST(Embed, FilesReadBackByName) {
  const auto& b = testBundle();
  ASSERT_TRUE(b.find("hello.txt"));
  EXPECT_EQ(text(*b.find("hello.txt")), "xin chào\n");
  ASSERT_TRUE(b.find("bytes.bin"));
  // The explicit length keeps the literal from ending at its first NUL.
  EXPECT_EQ(text(*b.find("bytes.bin")), std::string("\x00\x01\xff\x80", 4));
  ASSERT_TRUE(b.find("empty.txt"));
  EXPECT_TRUE(b.find("empty.txt")->empty());
  EXPECT_FALSE(b.find("missing.txt"));
}

}  // namespace
