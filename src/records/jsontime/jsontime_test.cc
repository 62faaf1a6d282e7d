/*
 * Compares parsed times with values built from chrono calendar types. Formatted text is checked
 * only for its fraction and by reading it back, because its offset depends on the zone of the
 * machine.
 */
#include "records/jsontime/jsontime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace lumora::records::jsontime {
namespace {

using namespace std::chrono;

TEST(JsonTimeTest, ParsesZoneOffsetsAndFractions) {
  auto utc = Parse("2026-01-05T09:07:03.042Z");
  ASSERT_TRUE(utc) << utc.error().message();
  auto plus = Parse("2026-01-05T10:07:03.042+01:00");
  ASSERT_TRUE(plus);
  EXPECT_EQ(*utc, *plus);
  const sys_seconds whole = sys_days(year{2026} / 1 / 5) + hours(9) + minutes(7) + seconds(3);
  EXPECT_EQ(*utc, TimePoint(whole) + milliseconds(42));
  auto nanos = Parse("2026-01-05T09:07:03.123456789-02:30");
  ASSERT_TRUE(nanos);
  // A zone behind UTC adds its offset: 09:07:03 at -02:30 is 11:37:03 UTC.
  EXPECT_EQ(*nanos, TimePoint(whole + hours(2) + minutes(30)) + nanoseconds(123456789));
}

TEST(JsonTimeTest, FormatRoundTripsAndDropsTrailingZeros) {
  const TimePoint t = TimePoint(sys_days(year{2025} / 7 / 1) + hours(3)) + milliseconds(500);
  const std::string text = Format(t);
  EXPECT_NE(text.find(".5"), std::string::npos) << text;
  EXPECT_EQ(text.find(".50"), std::string::npos) << text;
  auto back = Parse(text);
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(*back, t);
  const TimePoint whole = TimePoint(sys_days(year{2025} / 7 / 1));
  // Whole seconds must lose the point as well as the zeros.
  EXPECT_EQ(Format(whole).find('.'), std::string::npos);
  EXPECT_EQ(*Parse(Format(whole)), whole);
}

TEST(JsonTimeTest, ZeroTimeOfOtherWritersReadsAsEpoch) {
  auto zero = Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  // Out of range is a successful result here, not an error.
  EXPECT_EQ(*zero, TimePoint{});
}

TEST(JsonTimeTest, RejectsMalformedText) {
  // Month 13 and February 30 pass the digit checks and fail only in the calendar test; the other
  // texts break the form, such as a point without digits or an offset without its colon.
  for (const char* text :
       {"", "2026-01-05", "2026-01-05T09:07:03", "2026-13-05T09:07:03Z", "2026-01-05T09:07:03.Z",
        "2026-01-05T09:07:03+0100", "2026-01-05T09:07:03Zx", "2026-02-30T09:07:03Z"}) {
    EXPECT_FALSE(Parse(text)) << text;
  }
}

}  // namespace
}  // namespace lumora::records::jsontime
