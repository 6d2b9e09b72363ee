/*
 * Checks that wiping zeroes a string's storage in place and leaves it empty.
 */
#include "lib/wipe.hpp"

#include <gtest/gtest.h>

namespace kt {
namespace {

TEST(Wipe, ClearsTheWholeStorage) {
  // A short text usually sits inside the string object, while 200 characters need allocated
  // memory; both must be cleared.
  for (std::string s : {std::string("ngắn"), std::string(200, 'k')}) {
    const std::size_t capacity = s.capacity();
    const char* data = s.data();
    wipe(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.data(), data) << "the same storage, not a new one";
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(data[i], 0) << i;
  }
  std::u16string w = u"mật khẩu";
  wipe(w);
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(w.data()[0], u'\0');
  EXPECT_EQ(w.data()[3], u'\0');
}

}  // namespace
}  // namespace kt
