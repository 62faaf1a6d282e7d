// Points in time as text.
//
// RFC3339Nano: RFC 3339 in the local time zone of this process, with up to
// nine digits of fractions of a second (trailing zeros dropped, none when the
// second is whole) and the zone offset ("Z" for UTC):
// "2026-01-05T09:07:03.042+01:00".
//
// Pure function; any thread.
#pragma once

#include <chrono>
#include <string>

namespace lumora::core::timefmt {

std::string RFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace lumora::core::timefmt
