// Test-only: the fixed local time the logging tests write records at.
#pragma once

#include <ctime>

namespace lumora::core::logging::testing {

// 2026-01-05 09:07:03 in local time (daylight saving as mktime finds it).
inline std::tm FixedLocalTm() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 9;
  tm.tm_min = 7;
  tm.tm_sec = 3;
  tm.tm_isdst = -1;
  return tm;
}

}  // namespace lumora::core::logging::testing
