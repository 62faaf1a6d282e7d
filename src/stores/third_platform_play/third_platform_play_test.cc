/*
 * Drives a registry with a hand-moved clock, so windows and gaps are crossed exactly and without
 * waiting. Each test has its own registry; the single free-function call uses the shared one with
 * `report_all` set, which stores nothing.
 */
#include "stores/third_platform_play/third_platform_play.h"

#include <gtest/gtest.h>

namespace lumora::stores::third_platform_play {
namespace {

using std::chrono::seconds;

TEST(RegistryTest, ReportAllAnswersYesForAGameNeverStarted) {
  core::clock::ManualClock clock;
  Registry r(clock);
  EXPECT_TRUE(r.ShouldReport("steam", "1", 60, 30, true));
  EXPECT_FALSE(r.ShouldReport("steam", "1", 60, 30, false));
  EXPECT_TRUE(ShouldReport("epic", "ns", 0, 0, true));
}

TEST(RegistryTest, WindowAndGapTimeline) {
  core::clock::ManualClock clock;
  Registry r(clock);
  r.MarkPlayed("wegame", "42");
  clock.Advance(seconds(10));
  EXPECT_TRUE(r.ShouldReport("wegame", "42", 60, 30, false));
  // Checks at 30, 50, 70, 90 and 110 s after the start: most lie beyond the 60 s window, yet the
  // answer is yes, since only the 20 s gaps count once observed.
  for (int i = 0; i < 5; ++i) {
    clock.Advance(seconds(20));
    EXPECT_TRUE(r.ShouldReport("wegame", "42", 60, 30, false)) << i;
  }
  clock.Advance(seconds(40));
  EXPECT_FALSE(r.ShouldReport("wegame", "42", 60, 30, false));
  // These checks are 20 s apart, within the gap, but a dead entry stays dead until the next start.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(seconds(20));
    EXPECT_FALSE(r.ShouldReport("wegame", "42", 60, 30, false)) << i;
  }
  r.MarkPlayed("wegame", "42");
  clock.Advance(seconds(20));
  EXPECT_TRUE(r.ShouldReport("wegame", "42", 60, 30, false));
  // Other keys are apart.
  EXPECT_FALSE(r.ShouldReport("steam", "42", 60, 30, false));
}

TEST(RegistryTest, FirstCheckPastTheWindowLapses) {
  core::clock::ManualClock clock;
  Registry r(clock);
  r.MarkPlayed("steam", "7");
  // Exactly at the limit still passes; the 61 s below is the first whole second that fails.
  clock.Advance(seconds(60));
  EXPECT_TRUE(r.ShouldReport("steam", "7", 60, 30, false));
  r.MarkPlayed("steam", "7");
  clock.Advance(seconds(61));
  EXPECT_FALSE(r.ShouldReport("steam", "7", 60, 30, false));
  clock.Advance(seconds(1));
  EXPECT_FALSE(r.ShouldReport("steam", "7", 60, 30, false));
}

TEST(RegistryTest, ZeroWindowAndGapNeverExpire) {
  core::clock::ManualClock clock;
  Registry r(clock);
  r.MarkPlayed("steam", "7");
  clock.Advance(seconds(3600));
  EXPECT_TRUE(r.ShouldReport("steam", "7", 0, 0, false));
  clock.Advance(seconds(3600));
  EXPECT_TRUE(r.ShouldReport("steam", "7", 0, 0, false));
}

TEST(RegistryTest, EmptyPlatformOrIDIsIgnored) {
  core::clock::ManualClock clock;
  Registry r(clock);
  r.MarkPlayed("", "7");
  r.MarkPlayed("steam", "");
  EXPECT_FALSE(r.ShouldReport("", "7", 0, 0, false));
  EXPECT_FALSE(r.ShouldReport("steam", "", 0, 0, false));
  // Nothing was stored, so this lookup of "::7" finds no entry either.
  EXPECT_FALSE(r.ShouldReport(":", "7", 0, 0, false));
}

}  // namespace
}  // namespace lumora::stores::third_platform_play
