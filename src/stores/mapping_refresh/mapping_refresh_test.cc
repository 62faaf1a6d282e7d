#include "stores/mapping_refresh/mapping_refresh.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/tasks/tasks.h"

namespace lumora::stores::mapping_refresh {
namespace {

using namespace std::chrono_literals;

TEST(UnicodeLowerTest, LowersByUnicodeRules) {
  EXPECT_EQ(UnicodeLower("FortNite"), "fortnite");
  EXPECT_EQ(UnicodeLower("ÉPIQUE"), "épique");
  EXPECT_EQ(UnicodeLower("ΣΊΣΥΦΟΣ"), "σίσυφος");
  EXPECT_EQ(UnicodeLower("ＡＢＣ"), "ａｂｃ");
  // Not UTF-8: the bytes stay, ASCII is lowered.
  EXPECT_EQ(UnicodeLower(std::string("AB\xff", 3)), std::string("ab\xff", 3));
}

TEST(SignalTest, StaysRaisedAndWaitEndsWithTheContext) {
  Signal s;
  auto [ctx, cancel] = core::context::WithCancel(Context());
  cancel();
  EXPECT_FALSE(s.Wait(ctx));
  s.Raise();
  EXPECT_TRUE(s.Wait(Context()));
  EXPECT_TRUE(s.Raised());
}

// The waiter frees the signal as soon as its wait returns, as a service's
// destructor does: raising must not touch the signal after the waiter can see
// it raised (a sanitizer build reports the use of freed memory otherwise).
TEST(SignalTest, TheWaiterMayFreeTheSignalOnceTheWaitReturns) {
  for (int round = 0; round < 1000; ++round) {
    auto* s = new Signal;
    std::thread raiser([s] { s->Raise(); });
    EXPECT_TRUE(s->Wait(Context()));
    delete s;
    raiser.join();
  }
}

// A wake-up ends the wait at once; a notice opens the fast window for 20 s
// and never moves it earlier.
TEST(ScheduleTest, WakeAndFastWindow) {
  core::clock::ManualClock clock;
  Schedule s(clock);
  auto [ctx, cancel] = core::context::WithCancel(Context());
  core::tasks::Go("schedule-test", [&s, ctx = ctx] { s.Run(ctx, 10s, [] {}); });
  ASSERT_TRUE(s.WaitIdle(0, 60000ms));
  EXPECT_EQ(*s.WaitingUntil() - clock.Now(), 10s);
  EXPECT_EQ(s.NextInterval(), 10s);
  s.Notify();
  ASSERT_TRUE(s.WaitIdle(1, 60000ms));
  EXPECT_EQ(*s.WaitingUntil() - clock.Now(), 1s);
  clock.Advance(15s);
  ASSERT_TRUE(s.WaitIdle(2, 60000ms));
  EXPECT_EQ(*s.WaitingUntil() - clock.Now(), 1s);
  s.Notify();  // the window now ends 20 s from here
  ASSERT_TRUE(s.WaitIdle(3, 60000ms));
  clock.Advance(19s);
  ASSERT_TRUE(s.WaitIdle(4, 60000ms));
  EXPECT_EQ(*s.WaitingUntil() - clock.Now(), 1s);
  clock.Advance(1s);
  ASSERT_TRUE(s.WaitIdle(5, 60000ms));
  EXPECT_EQ(*s.WaitingUntil() - clock.Now(), 10s);
  cancel();
  EXPECT_TRUE(core::tasks::WaitForIdle(60s));
}

}  // namespace
}  // namespace lumora::stores::mapping_refresh
