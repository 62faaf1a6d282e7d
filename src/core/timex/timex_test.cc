#include "core/timex/timex.h"

#include <gtest/gtest.h>

#include <limits>

namespace lumora::core::timex {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Every test leaves the process-wide offset as it found it: 0.
class TimexTest : public ::testing::Test {
 protected:
  void TearDown() override { SetServerTimeOffset(std::chrono::nanoseconds(0)); }

  // True when Now() lies `ahead` past the local clock, read just before and after.
  static ::testing::AssertionResult NowIsAhead(std::chrono::nanoseconds ahead) {
    const auto before = system_clock::now();
    const auto corrected = Now();
    const auto after = system_clock::now();
    if (corrected >= before + ahead && corrected <= after + ahead) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "Now() is " << duration_cast<milliseconds>(corrected - before).count()
           << " ms past the local clock, expected " << duration_cast<milliseconds>(ahead).count();
  }
};

TEST_F(TimexTest, NowFollowsTheOffsetAndReturnsToLocalTime) {
  EXPECT_EQ(ServerTimeOffset().count(), 0);
  EXPECT_TRUE(NowIsAhead(seconds(0)));

  SetServerTimeOffset(seconds(90));
  EXPECT_EQ(ServerTimeOffset(), seconds(90));
  EXPECT_TRUE(NowIsAhead(seconds(90)));

  SetServerTimeOffset(-seconds(3600));
  EXPECT_TRUE(NowIsAhead(-seconds(3600)));

  SetServerTimeOffset(seconds(0));
  EXPECT_TRUE(NowIsAhead(seconds(0)));
}

TEST_F(TimexTest, ObserveServerTimeStoresServerMinusLocal) {
  const std::int64_t local_s =
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  ObserveServerTime(local_s + 90);
  // The server time has whole seconds, so the offset lies within a second of 90 s.
  EXPECT_GT(ServerTimeOffset(), seconds(88));
  EXPECT_LT(ServerTimeOffset(), seconds(91));
  EXPECT_TRUE(NowIsAhead(ServerTimeOffset()));

  // An answer without a server time keeps the last offset.
  const auto kept = ServerTimeOffset();
  ObserveServerTime(0);
  EXPECT_EQ(ServerTimeOffset(), kept);
}

TEST_F(TimexTest, AbsurdServerTimesSaturateInsteadOfWrapping) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

  ObserveServerTime(kMax);
  EXPECT_GT(ServerTimeOffset().count(), 0);
  EXPECT_EQ(Now(), system_clock::time_point::max());

  SetServerTimeOffset(std::chrono::nanoseconds(kMax));
  EXPECT_EQ(Now(), system_clock::time_point::max());

  // Far before 1970, and not wrapped round to a time after it.
  ObserveServerTime(kMin);
  EXPECT_LT(ServerTimeOffset().count(), 0);
  EXPECT_LT(Now().time_since_epoch().count(), kMin / 2);

  // A server time in 2200 is still representable and is kept as it is.
  const std::int64_t y2200 = 7'258'118'400;
  ObserveServerTime(y2200);
  EXPECT_NEAR(duration_cast<seconds>(Now().time_since_epoch()).count(), y2200, 2);
}

}  // namespace
}  // namespace lumora::core::timex
