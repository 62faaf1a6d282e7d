#include "core/clock/clock.h"

#include <algorithm>

namespace lumora::core::clock {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  bool SleepUntil(const Context& ctx, TimePoint when) override {
    if (std::chrono::steady_clock::now() >= when) return true;
    return !ctx.WaitUntil(when) || std::chrono::steady_clock::now() >= when;
  }
};

}  // namespace

Clock& Real() {
  static RealClock* const clock = new RealClock();  // never destroyed: used by detached tasks
  return *clock;
}

ManualClock::ManualClock(bool advance_on_sleep)
    : advance_on_sleep_(advance_on_sleep),
      wall_start_(std::chrono::system_clock::now()),
      // A start away from the epoch, so that "no time yet" (a zero time point)
      // never equals a reading.
      start_(TimePoint{} + std::chrono::hours(24)),
      now_(start_) {}

TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

WallTime ManualClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(now_ - start_);
}

bool ManualClock::SleepUntil(const Context& ctx, TimePoint when) {
  std::unique_lock lock(mu_);
  if (now_ >= when) return true;
  if (advance_on_sleep_) {
    if (ctx.Done()) return false;
    now_ = when;
    cv_.notify_all();
    return true;
  }
  ++sleepers_;
  cv_.notify_all();  // WaitForSleepers
  const bool reached = cv_.wait(lock, ctx.StopToken(), [&] { return now_ >= when; });
  --sleepers_;
  return reached;
}

void ManualClock::Advance(Duration d) {
  if (d <= Duration::zero()) return;
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

void ManualClock::AdvanceTo(TimePoint when) {
  std::lock_guard lock(mu_);
  now_ = std::max(now_, when);
  cv_.notify_all();
}

std::size_t ManualClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool ManualClock::WaitForSleepers(std::size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace lumora::core::clock
