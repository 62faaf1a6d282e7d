#include "platform/processwatch/timed_stop.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "core/tasks/tasks.h"

namespace lumora::platform::processwatch {

namespace {

// Attempt results, the two alarms and the caller's end all arrive here.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<StopAttempt> results;  // guarded by mu
  bool retry_due = false;           // guarded by mu
  bool time_up = false;             // guarded by mu
  bool caller_done = false;         // guarded by mu
  int running = 0;                  // attempts running; guarded by mu
};

std::function<void()> Raise(const std::shared_ptr<Shared>& s, bool Shared::*flag) {
  return [s, flag] {
    std::lock_guard lock(s->mu);
    (*s).*flag = true;
    s->cv.notify_all();
  };
}

}  // namespace

TimedStop RunTimedStop(const Context& caller, core::clock::Clock& clock,
                       core::clock::Duration retry_delay, core::clock::Duration timeout,
                       StopAttemptFn attempt, const std::string& task_name) {
  TimedStop out;
  if (caller.Done()) {
    out.outcome = TimedStop::Outcome::kCallerDone;
    out.err = caller.Err();
    return out;
  }
  auto shared = std::make_shared<Shared>();
  auto [attempt_ctx, cancel_attempts] = context::WithCancel(caller);
  auto fn = std::make_shared<StopAttemptFn>(std::move(attempt));
  auto start = [&, actx = attempt_ctx] {
    {
      std::lock_guard lock(shared->mu);
      ++shared->running;
    }
    const bool started = tasks::Go(task_name, [shared, fn, actx] {
      StopAttempt r = (*fn)(actx);
      std::lock_guard lock(shared->mu);
      shared->results.push_back(std::move(r));
      --shared->running;
      shared->cv.notify_all();
    });
    std::lock_guard lock(shared->mu);
    if (started) {
      ++out.attempts;
    } else {
      --shared->running;
    }
    return started;
  };

  context::Registration on_done = caller.OnDone(Raise(shared, &Shared::caller_done));
  const core::clock::TimePoint begin = clock.Now();
  core::clock::Alarm retry;
  if (retry_delay < timeout)
    retry = clock.At(begin + retry_delay, Raise(shared, &Shared::retry_due));
  core::clock::Alarm give_up = clock.At(begin + timeout, Raise(shared, &Shared::time_up));
  if (!give_up) {
    // No timer service (the process is ending): no waiting for a time.
    std::lock_guard lock(shared->mu);
    shared->time_up = true;
  }

  if (start()) {
    bool retried = false;
    std::unique_lock lock(shared->mu);
    for (;;) {
      if (shared->caller_done) {
        out.outcome = TimedStop::Outcome::kCallerDone;
        out.err = caller.Err();
        break;
      }
      if (!shared->results.empty()) {
        StopAttempt r = std::move(shared->results.front());
        shared->results.pop_front();
        out.kill_failed = out.kill_failed || r.kill_failed_with_remaining;
        if (r.err && errors::Is(r.err, context::ErrDeadlineExceeded)) break;  // kTimeUp
        if (r.err) {
          out.outcome = TimedStop::Outcome::kFailed;
          out.err = std::move(r.err);
          break;
        }
        if (r.stopped) {
          out.outcome = TimedStop::Outcome::kStopped;
          break;
        }
        continue;
      }
      if (shared->time_up) break;  // kTimeUp
      if (shared->retry_due && !retried) {
        retried = true;
        lock.unlock();
        (void)start();  // refused: the alarm of the time-out still comes
        lock.lock();
        continue;
      }
      shared->cv.wait(lock);
    }
  }
  // No attempt outlives the stop: what they use belongs to the caller.
  cancel_attempts();
  (void)retry.Cancel();
  (void)give_up.Cancel();
  on_done.Reset();
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->running == 0; });
  return out;
}

}  // namespace lumora::platform::processwatch
