/*
 * Keeps the server-minus-local offset in one atomic and adds it to the local clock on each call of
 * Now, with sums that stop at the 64-bit ends.
 */
#include "core/timex/timex.h"

#include <atomic>
#include <limits>

namespace lumora::core::timex {
namespace {

using Rep = std::int64_t;
constexpr Rep kMax = std::numeric_limits<Rep>::max();
constexpr Rep kMin = std::numeric_limits<Rep>::min();

// Relaxed order is enough because the offset is a single value that guards no other data.
std::atomic<Rep> g_offset_ns{0};

Rep LocalNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SetServerTimeOffset(std::chrono::nanoseconds offset) {
  g_offset_ns.store(offset.count(), std::memory_order_relaxed);
}

std::chrono::nanoseconds ServerTimeOffset() {
  return std::chrono::nanoseconds(g_offset_ns.load(std::memory_order_relaxed));
}

void ObserveServerTime(std::int64_t unix_seconds) {
  if (unix_seconds == 0) return;
  Rep server_ns;
  // Seconds beyond about 9.22 billion either way do not fit in nanoseconds and stop at the end of
  // their sign.
  if (__builtin_mul_overflow(unix_seconds, Rep{1'000'000'000}, &server_ns)) {
    server_ns = unix_seconds > 0 ? kMax : kMin;
  }
  const Rep local_ns = LocalNanos();
  Rep offset;
  if (__builtin_sub_overflow(server_ns, local_ns, &offset)) {
    // A subtraction overflows only when the operands differ in sign, so the server time's sign
    // tells which end was passed.
    offset = server_ns > 0 ? kMax : kMin;
  }
  SetServerTimeOffset(std::chrono::nanoseconds(offset));
}

std::chrono::system_clock::time_point Now() {
  using Clock = std::chrono::system_clock;
  const Clock::time_point local = Clock::now();
  const Rep offset = g_offset_ns.load(std::memory_order_relaxed);
  if (offset == 0) return local;
  const Rep local_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(local.time_since_epoch()).count();
  Rep sum;
  // An addition overflows only when both operands share a sign, so the offset's sign picks the
  // end.
  if (__builtin_add_overflow(local_ns, offset, &sum)) sum = offset > 0 ? kMax : kMin;
  // The clock's own unit may be coarser than nanoseconds on other platforms.
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(sum)));
}

}  // namespace lumora::core::timex
