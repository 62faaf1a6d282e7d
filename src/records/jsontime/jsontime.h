// Points in time of the small JSON records of the game records (shortcut
// choices, key-mapping choices): RFC 3339 text in the writer's local time zone
// with up to nine digits of fractions of a second, trailing zeros dropped, and
// the zone offset ("Z" for UTC): "2026-01-05T09:07:03.042+01:00".
//
// Pure functions; any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace lumora::records::jsontime {

using TimePoint = std::chrono::system_clock::time_point;

// `t` in the local time zone of this process.
std::string Format(TimePoint t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t" and "z" are
// accepted too). Fails with "invalid RFC 3339 time: <text>" on anything else.
// A time outside what a TimePoint holds (before 1678 or after 2261, such as
// the zero time "0001-01-01T00:00:00Z") reads as TimePoint{}.
Result<TimePoint> Parse(std::string_view text);

}  // namespace lumora::records::jsontime
