#include "core/clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace lumora::core::clock {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, SleeperWakesOnlyWhenTheClockReachesItsTime) {
  ManualClock c;
  const TimePoint start = c.Now();
  const WallTime wall_start = c.WallNow();
  std::atomic<int> woke{0};
  std::thread t([&] {
    EXPECT_TRUE(c.SleepUntil(Context::Background(), start + 1s));
    woke = 1;
  });
  ASSERT_TRUE(c.WaitForSleepers(1, 10s));
  c.Advance(999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke.load(), 0);
  c.Advance(1ms);
  t.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(c.Now() - start, 1s);
  EXPECT_EQ(c.WallNow() - wall_start, 1s);
}

TEST(ManualClockTest, EndedContextEndsTheSleep) {
  ManualClock c;
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  std::thread t([&, ctx = ctx] { EXPECT_FALSE(c.SleepUntil(ctx, c.Now() + 1h)); });
  ASSERT_TRUE(c.WaitForSleepers(1, 10s));
  cancel();
  t.join();
  EXPECT_EQ(c.Sleepers(), 0u);
}

TEST(ManualClockTest, AdvanceOnSleepJumpsToTheSleepersTime) {
  ManualClock c(/*advance_on_sleep=*/true);
  const TimePoint start = c.Now();
  EXPECT_TRUE(c.SleepFor(Context::Background(), 3s));
  EXPECT_EQ(c.Now() - start, 3s);
  c.AdvanceTo(start);  // never back
  EXPECT_EQ(c.Now() - start, 3s);
}

TEST(RealClockTest, SleepsAndStopsWithTheContext) {
  Clock& c = Real();
  const TimePoint t0 = c.Now();
  EXPECT_TRUE(c.SleepFor(Context::Background(), 20ms));
  EXPECT_GE(c.Now() - t0, 20ms);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(c.SleepFor(ctx, 1h));
}

}  // namespace
}  // namespace lumora::core::clock
