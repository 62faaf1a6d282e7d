/*
 * Checks RFC3339Nano on fixed instants under fixed time zones, each set through the process-wide
 * TZ variable for one scope.
 */
#include "core/timefmt/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <string>

namespace lumora::core::timefmt {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// Sets TZ for the test's lifetime and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The text is copied because setenv may invalidate the pointer, and had_ keeps an unset TZ
    // apart from an empty one.
    const char* saved = std::getenv("TZ");
    had_ = saved != nullptr;
    if (had_) saved_ = saved;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

TEST(TimefmtTest, LocalTimeWithOffsetAndShortestFraction) {
  const Time at = Time{} + std::chrono::seconds(1767603423);
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(RFC3339Nano(at + 42ms), "2026-01-05T08:57:03.042Z");
    EXPECT_EQ(RFC3339Nano(at), "2026-01-05T08:57:03Z");
  }
  {
    // POSIX zone strings count hours west of Greenwich, so "CST-8" means +08:00 and "WART4" means
    // -04:00.
    ScopedTz tz("CST-8");
    EXPECT_EQ(RFC3339Nano(at + 1500ns), "2026-01-05T16:57:03.0000015+08:00");
  }
  {
    ScopedTz tz("WART4");
    EXPECT_EQ(RFC3339Nano(at + 42ms), "2026-01-05T04:57:03.042-04:00");
  }
}

TEST(TimefmtTest, TimesBeforeTheEpochKeepAPositiveFraction) {
  ScopedTz tz("UTC0");
  // One nanosecond before the epoch is second -1 plus 999999999 ns; rounding toward zero would
  // leave a negative fraction.
  EXPECT_EQ(RFC3339Nano(Time{} - 1ns), "1969-12-31T23:59:59.999999999Z");
}

}  // namespace
}  // namespace lumora::core::timefmt
