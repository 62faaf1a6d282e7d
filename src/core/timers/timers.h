// The process-wide timer service.
//
// One worker thread (started on first use, joined when the process exits) keeps
// every pending timer in a min-heap by due time and runs each callback on that
// thread once its time has come. Context deadlines, pausable time-outs and any
// other one-shot alarm of the back end share this thread instead of a thread
// each, so callbacks must be short and must not block: they post work to
// another task, end a context or notify a waiter, nothing more. A callback that
// throws is logged at ERROR and the service goes on.
//
//   timers::TimerHandle h = timers::After(500ms, [w = weak] {
//     if (auto s = w.lock()) s->Expire();
//   });
//   ...
//   if (h.Cancel()) { /* the callback will never run */ }
//
// A `TimerHandle` only refers to its timer: dropping it does not cancel it (use
// `ScopedTimer` for that). `Cancel` never waits for a callback that is running
// at that moment; it tells whether it came first. Cancelling releases the
// callback (and what it captured) at once, on the cancelling thread.
//
// Every function is safe to call from any thread, the timer thread included.
// Timers still pending when the process exits never run; timers set after the
// service has shut down at exit never run either.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace lumora::core::timers {

using Clock = std::chrono::steady_clock;

namespace internal {
struct Entry;
}

// Refers to one timer. Cheap to copy; copies refer to the same timer.
class TimerHandle {
 public:
  TimerHandle() = default;

  // Stops the timer when its callback has not started yet; true when this
  // call stopped it. False for an empty handle, a timer whose callback has
  // started or finished, or one that was cancelled before.
  bool Cancel() const;

  // True while the timer is armed and neither started nor cancelled.
  bool Pending() const;

  // True when the handle refers to a timer.
  explicit operator bool() const { return entry_ != nullptr; }

 private:
  friend TimerHandle At(Clock::time_point, std::function<void()>);
  explicit TimerHandle(std::shared_ptr<internal::Entry> e) : entry_(std::move(e)) {}
  std::shared_ptr<internal::Entry> entry_;
};

// Runs `fn` on the timer thread once `delay` has passed (at once, but still on
// the timer thread, for a delay of zero or less).
TimerHandle After(std::chrono::nanoseconds delay, std::function<void()> fn);

// Runs `fn` on the timer thread at `when` (or as soon as possible when it has
// passed).
TimerHandle At(Clock::time_point when, std::function<void()> fn);

// The number of armed timers that have neither started nor been cancelled.
// For diagnostics and tests.
std::size_t PendingCount();

// A timer that is cancelled when this object is destroyed or reassigned.
// Move-only.
class ScopedTimer {
 public:
  ScopedTimer() = default;
  explicit ScopedTimer(TimerHandle h) : handle_(std::move(h)) {}
  ScopedTimer(ScopedTimer&& o) noexcept : handle_(std::move(o.handle_)) { o.handle_ = {}; }
  ScopedTimer& operator=(ScopedTimer&& o) noexcept {
    if (this != &o) {
      handle_.Cancel();
      handle_ = std::move(o.handle_);
      o.handle_ = {};
    }
    return *this;
  }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;
  ~ScopedTimer() { handle_.Cancel(); }

  bool Cancel() { return handle_.Cancel(); }
  const TimerHandle& handle() const { return handle_; }

 private:
  TimerHandle handle_;
};

// Adds a duration to a time point without overflowing: a sum past the clock's
// range gives its largest value.
Clock::time_point SaturatingAdd(Clock::time_point t, std::chrono::nanoseconds d);

}  // namespace lumora::core::timers

namespace lumora {
namespace timers = core::timers;
}
