// The platform server's clock.
//
// The process keeps one offset: the platform server's time minus the local
// time, in nanoseconds, 0 until the first platform answer that carries a server
// time. The server API client is its one writer (`ObserveServerTime`, or
// `SetServerTimeOffset` directly); `Now` is the corrected current time that
// request signatures and server timestamps use.
//
// The offset is read and written atomically; every function may be called from
// any thread and none fails. Times are 64-bit nanosecond counts (about the
// years 1678 to 2262); arithmetic on them saturates at those ends, so an absurd
// server time never makes `Now` wrap round to a time on the other side.
#pragma once

#include <chrono>
#include <cstdint>

namespace lumora::core::timex {

// Stores the server time minus the local time.
void SetServerTimeOffset(std::chrono::nanoseconds offset);

// The stored offset; 0 before any server time was seen.
std::chrono::nanoseconds ServerTimeOffset();

// Records a server time (Unix seconds) read from a platform answer: stores it
// minus the local time as the offset. 0 means "no server time" and changes
// nothing.
void ObserveServerTime(std::int64_t unix_seconds);

// The local time plus the offset.
std::chrono::system_clock::time_point Now();

}  // namespace lumora::core::timex
