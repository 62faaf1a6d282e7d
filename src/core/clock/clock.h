// The clock that timed code reads and sleeps on (the install engine's stages,
// rates and waits), so that tests can drive time instead of waiting for it.
//
//   core::clock::Clock& c = core::clock::Real();  // production
//   core::clock::ManualClock c;                   // tests: c.Advance(500ms)
//   if (!c.SleepUntil(ctx, c.Now() + 1s)) return ctx.Cause();
//
// `Now` is monotonic (steady) time, the basis of every interval, rate and
// wait; `WallNow` is the calendar time for stamps that people read. The real
// clock reads std::chrono::steady_clock and system_clock and sleeps on the
// context (core/context), so a sleep ends early when the context ends.
//
// `ManualClock` stands still until `Advance`/`AdvanceTo` moves it; sleepers
// wake as soon as the clock reaches their time. Its wall time moves with it
// from the real wall time of its construction. With `advance_on_sleep` a sleep
// moves the clock to the sleeper's time at once instead of waiting, which
// turns a single-threaded loop into a fast, exact simulation (token-bucket
// tests). The clock never goes back.
//
// `At` arms a one-shot alarm on the clock without a thread of its own: on the
// real clock it is a timer of the core's timer service (core/timers), on a
// manual clock it runs on the thread whose `Advance` reaches its time. Either
// way the callback must be short and must not block (post work to a task).
//
// Thread-safe: any thread may read, sleep on or move a clock. The real clock
// is a process-wide object that lives for the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/context/context.h"

namespace lumora::core::clock {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

namespace internal {
struct AlarmState;
}

// Refers to one alarm of `Clock::At`; copies refer to the same alarm. Dropping
// it does not cancel the alarm.
class Alarm {
 public:
  Alarm() = default;
  // Stops the alarm when its callback has not started; true when this call
  // stopped it. Never waits for a running callback.
  bool Cancel() const;
  // Armed, neither started nor cancelled.
  bool Pending() const;
  explicit operator bool() const { return state_ != nullptr; }

  explicit Alarm(std::shared_ptr<internal::AlarmState> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<internal::AlarmState> state_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual WallTime WallNow() const = 0;
  // Blocks until Now() has reached `when` or `ctx` has ended. True when the
  // time was reached (also when it had been reached already); false when the
  // context ended first.
  virtual bool SleepUntil(const Context& ctx, TimePoint when) = 0;
  bool SleepFor(const Context& ctx, Duration d) { return SleepUntil(ctx, Now() + d); }
  // Runs `fn` once, when Now() has reached `when` (see above). The default
  // arms a timer of the core's timer service on the steady clock.
  virtual Alarm At(TimePoint when, std::function<void()> fn);
  Alarm After(Duration d, std::function<void()> fn) { return At(Now() + d, std::move(fn)); }
};

// The process-wide real clock.
Clock& Real();

class ManualClock final : public Clock {
 public:
  explicit ManualClock(bool advance_on_sleep = false);

  TimePoint Now() const override;
  WallTime WallNow() const override;
  bool SleepUntil(const Context& ctx, TimePoint when) override;
  // Due alarms run on the thread that moves the clock, in time order, outside
  // the clock's lock; one already due runs at once on the calling thread.
  Alarm At(TimePoint when, std::function<void()> fn) override;

  // Moves the clock forward (a negative or zero step does nothing), wakes
  // the sleepers whose time has come and runs the alarms that are due.
  void Advance(Duration d);
  void AdvanceTo(TimePoint when);

  // How many threads sleep on this clock now.
  std::size_t Sleepers() const;
  // Waits, in real time, until at least `n` threads sleep on this clock;
  // false when `timeout` passed first. Lets a test advance only once the
  // thread under test has gone to sleep.
  bool WaitForSleepers(std::size_t n, Duration timeout) const;
  // Alarms armed and neither run nor cancelled; the wait as above.
  std::size_t PendingAlarms() const;
  bool WaitForAlarms(std::size_t n, Duration timeout) const;

 private:
  const bool advance_on_sleep_;
  const WallTime wall_start_;
  const TimePoint start_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  TimePoint now_;             // guarded by mu_
  std::size_t sleepers_ = 0;  // guarded by mu_
  std::vector<std::pair<TimePoint, std::shared_ptr<internal::AlarmState>>>
      alarms_;  // guarded by mu_

  void RunDue();
};

}  // namespace lumora::core::clock
