/*
 * Implements one-shot alarms and two clocks, one reading the system's time and one moved by hand.
 * Firing and cancelling an alarm compete for its done flag under the alarm's mutex, and the first
 * to set it takes the callback. The manual clock keeps its time, sleeper count and alarm list
 * under one mutex and signals moves, new sleepers and new alarms on one condition variable. Where
 * both locks are held, the clock's is taken before the alarm's.
 */
#include "core/clock/clock.h"

#include <algorithm>

#include "core/timers/timers.h"

namespace lumora::core::clock {

namespace internal {
struct AlarmState {
  std::mutex mu;
  bool done = false;  // ran or cancelled; guarded by mu
  std::function<void()> fn;
  timers::TimerHandle timer;  // the real clock's timer

  // Takes the callback when the alarm is still armed.
  std::function<void()> Take() {
    std::lock_guard lock(mu);
    if (done) return nullptr;
    done = true;
    return std::move(fn);
  }
};
}  // namespace internal

namespace {

// Calls the callback after Take has released the alarm's lock, so the callback may query or cancel
// its own alarm.
void Fire(const std::shared_ptr<internal::AlarmState>& s) {
  if (std::function<void()> fn = s->Take()) fn();
}

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  bool SleepUntil(const Context& ctx, TimePoint when) override {
    if (std::chrono::steady_clock::now() >= when) return true;
    // WaitUntil gives true for an ended context. The second reading lets a time that has been
    // reached win over a context that ended as well.
    return !ctx.WaitUntil(when) || std::chrono::steady_clock::now() >= when;
  }
};

}  // namespace

bool Alarm::Cancel() const {
  if (!state_) return false;
  std::function<void()> fn;
  timers::TimerHandle timer;
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) return false;
    state_->done = true;
    fn = std::move(state_->fn);  // released outside the lock
    timer = state_->timer;
  }
  (void)timer.Cancel();
  return true;
}

bool Alarm::Pending() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return !state_->done;
}

Alarm Clock::At(TimePoint when, std::function<void()> fn) {
  auto s = std::make_shared<internal::AlarmState>();
  s->fn = std::move(fn);
  timers::TimerHandle t = timers::At(when, [s] { Fire(s); });
  {
    // The timer may fire before its handle is stored. That changes nothing: Cancel returns on done
    // before it reads the handle.
    std::lock_guard lock(s->mu);
    s->timer = t;
  }
  return Alarm(s);
}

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
    // Checked before the jump, so an ended context leaves the time where it was.
    if (ctx.Done()) return false;
    now_ = when;
    cv_.notify_all();
    return true;
  }
  ++sleepers_;
  cv_.notify_all();  // WaitForSleepers
  // Releases mu_ while waiting, so that another thread can move the time. After a stop request it
  // returns the predicate's value, which is false unless the time was reached too.
  const bool reached = cv_.wait(lock, ctx.StopToken(), [&] { return now_ >= when; });
  --sleepers_;
  return reached;
}

void ManualClock::Advance(Duration d) {
  if (d <= Duration::zero()) return;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // RunDue locks mu_ itself, and the mutex is not recursive, so the lock above must be gone by
  // now.
  RunDue();
}

void ManualClock::AdvanceTo(TimePoint when) {
  {
    std::lock_guard lock(mu_);
    now_ = std::max(now_, when);
    cv_.notify_all();
  }
  RunDue();
}

Alarm ManualClock::At(TimePoint when, std::function<void()> fn) {
  auto s = std::make_shared<internal::AlarmState>();
  s->fn = std::move(fn);
  bool due;
  {
    std::lock_guard lock(mu_);
    due = now_ >= when;
    if (!due) {
      alarms_.emplace_back(when, s);
      cv_.notify_all();  // WaitForAlarms
    }
  }
  if (due) Fire(s);
  return Alarm(s);
}

// Takes one alarm per round and then looks at the list afresh, because callbacks run unlocked and
// may arm or cancel others. With alarms at 10 s and 5 s and the clock moved to 24 s, the rounds
// take 5 s, then 10 s, then find nothing and return.
void ManualClock::RunDue() {
  for (;;) {
    std::shared_ptr<internal::AlarmState> next;
    {
      std::lock_guard lock(mu_);
      // Cancelled alarms leave the list here.
      std::erase_if(alarms_, [](const auto& a) { return !Alarm(a.second).Pending(); });
      // Of equal times min_element picks the first, so alarms for the same time run in the order
      // they were armed.
      auto it = std::min_element(alarms_.begin(), alarms_.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
      if (it == alarms_.end() || it->first > now_) return;
      next = std::move(it->second);
      alarms_.erase(it);
    }
    Fire(next);  // may arm another alarm
  }
}

std::size_t ManualClock::PendingAlarms() const {
  std::lock_guard lock(mu_);
  return std::count_if(alarms_.begin(), alarms_.end(),
                       [](const auto& a) { return Alarm(a.second).Pending(); });
}

bool ManualClock::WaitForAlarms(std::size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(alarms_.begin(), alarms_.end(),
                             [](const auto& a) { return Alarm(a.second).Pending(); })) >= n;
  });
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
