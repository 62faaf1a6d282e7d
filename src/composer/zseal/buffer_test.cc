/*
 * Checks that a Buffer keeps its bytes and capacity through size changes, and that moves hand over
 * the same memory.
 */
#include "composer/zseal/buffer.h"

#include <gtest/gtest.h>

#include <utility>

namespace lumora::composer::zseal {
namespace {

TEST(BufferTest, ResizeKeepsThePrefixAndTheCapacity) {
  Buffer b = Buffer::CopyOf("abcdef");
  b.Resize(3);
  EXPECT_EQ(b.view(), "abc");
  // Capacity is still 6: CopyOf asked for six bytes and Resize(3) lowered just the size.
  const std::size_t capacity = b.capacity();
  b.Resize(6);  // within capacity: the old bytes are still there
  EXPECT_EQ(b.view(), "abcdef");
  b.Resize(100000);  // grows: the prefix is copied
  EXPECT_EQ(b.view().substr(0, 6), "abcdef");
  EXPECT_GE(b.capacity(), 100000u);
  b.Clear();
  EXPECT_TRUE(b.empty());
  EXPECT_GE(b.capacity(), capacity);
  b.Release();
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(b.data(), nullptr);
}

TEST(BufferTest, MovesTheMemoryWithoutCopying) {
  Buffer a = Buffer::CopyOf("payload");
  const std::uint8_t* data = a.data();
  Buffer b = std::move(a);
  EXPECT_EQ(b.data(), data);
  EXPECT_EQ(b.view(), "payload");
  // A defaulted move would leave the old size beside a null pointer, so Buffer zeroes both counts
  // itself.
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(a.capacity(), 0u);
  a = std::move(b);
  EXPECT_EQ(a.data(), data);
}

}  // namespace
}  // namespace lumora::composer::zseal
