/*
 * Drives both clocks through sleeps and alarms. Where a thread sleeps on the manual clock, the
 * test waits until it is counted as a sleeper before it advances or cancels, so the wake-up is
 * tested and not the early return. Manual alarms need no thread, since their callbacks run inside
 * Advance or At.
 */
#include "core/clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/tasks/state.h"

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
  // Gives a sleeper that woke too early the time to set woke; without the pause the check below
  // could pass before it did.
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

TEST(ManualClockTest, AlarmsRunInTimeOrderWhenTheClockReachesThem) {
  ManualClock c;
  std::vector<std::string> ran;
  Alarm late = c.After(10s, [&] { ran.push_back("late"); });
  Alarm early = c.After(5s, [&] {
    ran.push_back("early");
    // An alarm armed by an alarm, already due at the clock's time, runs in the same step.
    (void)c.At(c.Now(), [&] { ran.push_back("chained"); });
  });
  Alarm cancelled = c.After(7s, [&] { ran.push_back("cancelled"); });
  EXPECT_EQ(c.PendingAlarms(), 3u);
  // A zero timeout only tests the count, since wait_for checks its predicate before it blocks.
  EXPECT_TRUE(c.WaitForAlarms(3, 0s));
  c.Advance(4s);
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(cancelled.Cancel());
  EXPECT_FALSE(cancelled.Cancel());
  // Moves the clock from 4 s to 24 s. The alarm at 5 s runs first and arms one for 24 s, which is
  // already due and so runs inside At, before the alarm at 10 s is taken.
  c.Advance(20s);
  EXPECT_EQ(ran, (std::vector<std::string>{"early", "chained", "late"}));
  EXPECT_FALSE(late.Pending());
  EXPECT_FALSE(late.Cancel());
  EXPECT_EQ(c.PendingAlarms(), 0u);
  // Already due: runs at once.
  bool now = false;
  (void)c.At(c.Now() - 1s, [&] { now = true; });
  EXPECT_TRUE(now);
  EXPECT_FALSE(Alarm().Cancel());
}

TEST(RealClockTest, AlarmsRunOnTheTimerThreadAndCancelInTime) {
  core::tasks::State fired;
  Alarm a = Real().After(1ms, [&] { fired.Close(); });
  ASSERT_TRUE(fired.Done().Wait(Context::Background()));
  // The alarm is marked done before its callback is called, so it cannot be pending once the
  // callback has closed fired.
  EXPECT_FALSE(a.Pending());
  std::atomic<bool> never{false};
  Alarm b = Real().After(1h, [&] { never = true; });
  EXPECT_TRUE(b.Pending());
  EXPECT_TRUE(b.Cancel());
  EXPECT_FALSE(b.Pending());
  EXPECT_FALSE(never.load());
}

}  // namespace
}  // namespace lumora::core::clock
