/*
 * Checks the byte budget with a second thread that calls Acquire while the main thread releases
 * bytes or cancels the context. Acquire returns an Error, so a false result means the bytes were
 * taken.
 */
#include "composer/dyconc/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace lumora::composer::dyconc {
namespace {

TEST(ByteBudgetTest, WaitsForRoomAndCountsTheHighWater) {
  ByteBudget b(100);
  ASSERT_FALSE(b.Acquire(Context::Background(), 60));
  ASSERT_FALSE(b.Acquire(Context::Background(), 40));
  EXPECT_EQ(b.Held(), 100u);
  std::atomic<bool> got{false};
  std::thread t([&] {
    EXPECT_FALSE(b.Acquire(Context::Background(), 50));
    got = true;
  });
  b.Release(40);  // 60 held: 50 more does not fit
  EXPECT_FALSE(got.load());
  // Leaves 0 held, so the 50 gets in; Held ends at 50 while the high water keeps the 100 from 60 +
  // 40.
  b.Release(60);
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(b.Held(), 50u);
  EXPECT_EQ(b.HighWater(), 100u);
}

TEST(ByteBudgetTest, ARequestAboveTheLimitPassesAlone) {
  ByteBudget b(10);
  ASSERT_FALSE(b.Acquire(Context::Background(), 25));
  EXPECT_EQ(b.Held(), 25u);
  std::atomic<bool> got{false};
  std::thread t([&] {
    EXPECT_FALSE(b.Acquire(Context::Background(), 1));
    got = true;
  });
  b.Release(25);
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(b.HighWater(), 25u);
}

TEST(ByteBudgetTest, AWaitEndsWithTheContext) {
  ByteBudget b(10);
  ASSERT_FALSE(b.Acquire(Context::Background(), 10));
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  // All 10 bytes stay held until after the join, so only the cancellation can end this wait.
  std::thread t([&, c = ctx] { EXPECT_TRUE(b.Acquire(c, 1)); });
  cancel();
  t.join();
  EXPECT_EQ(b.Held(), 10u);
  b.Release(10);
  EXPECT_EQ(b.Held(), 0u);
}

}  // namespace
}  // namespace lumora::composer::dyconc
