// The timed stop of a game's processes: an attempt at once, a second attempt
// when the first has not stopped them after `retry_delay`, and an end to the
// trying after `timeout`, after which the caller's final check decides.
//
// The attempts run as tasks (tasks::Go), at most two per stop; the two times
// are alarms of the given clock (core/clock: timers of the core's timer
// service on the real clock, driven by hand in tests), so a stop holds no
// thread of its own besides its caller's. `RunTimedStop` returns only once
// every attempt it started has returned (an attempt gets a context that
// ends when the stop is decided and must return soon after).
//
// The outcome:
//   kStopped     an attempt stopped the processes;
//   kFailed      an attempt failed (`err`), other than by running out of time;
//   kTimeUp      no attempt stopped them in time, an attempt ran out of time
//                (context::ErrDeadlineExceeded: it proves nothing), or no
//                attempt could be started: the caller's final check decides;
//   kCallerDone  the caller's context ended (`err` is its error).
// `kill_failed` tells that an attempt failed to kill processes that remained.
//
// Threads: any; the attempt function is called on task threads.
#pragma once

#include <functional>
#include <string>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::platform::processwatch {

struct StopAttempt {
  bool stopped = false;
  bool kill_failed_with_remaining = false;
  Error err;
};

struct TimedStop {
  enum class Outcome { kStopped, kFailed, kTimeUp, kCallerDone };
  Outcome outcome = Outcome::kTimeUp;
  Error err;
  bool kill_failed = false;
  int attempts = 0;  // attempts started
};

using StopAttemptFn = std::function<StopAttempt(const Context& ctx)>;

TimedStop RunTimedStop(const Context& caller, core::clock::Clock& clock,
                       core::clock::Duration retry_delay, core::clock::Duration timeout,
                       StopAttemptFn attempt, const std::string& task_name);

}  // namespace lumora::platform::processwatch
