// A time-out whose clock can be paused.
//
// The install engine gives each download one of these, and the download's
// rate-limited reader pauses it while it waits for the rate limit, so that
// waiting does not count against the download's time-out:
//
//   auto [ctx, cancel] = context::WithPausableTimeout(parent, 30s);
//   ...
//   std::function<void()> resume = context::PauseTimeout(ctx);
//   limiter.Wait(ctx);
//   resume();
//
// `WithPausableTimeout` returns a child of `parent` that ends once the time-out
// has run out while its clock was running. It then reports Err() ==
// ErrCanceled and Cause() == ErrDeadlineExceeded: it is ended through a cancel
// with a cause, like every context ended with a cause. A time-out of zero or
// less gives a context that has already ended so. The returned cancel stops
// the clock and ends the context with the cause ErrCanceled; ending the parent
// ends the child with the parent's cause and stops the clock too. Once stopped
// (expired, cancelled or ended), the time-out stays stopped. The time-out is not
// a deadline: Deadline() reports only the parent's.
//
// `PauseTimeout` stops the clock of the nearest pausable time-out that the
// context or one of its parents carries and returns the function that restarts
// it. Pauses nest: the clock stops at the first pause and runs again only when
// every pause has been resumed; time spent paused never counts. A resume
// function acts on its first call only (copies share that), and does nothing
// once the time-out has stopped, or when the context carried no pausable
// time-out. A pause that finds the time already run out (the timer has not yet
// fired) ends the context at once with the cause ErrDeadlineExceeded and gives
// a resume function that does nothing.
//
// All functions are safe from any thread. The time-out's state is guarded by
// its own lock; the context is always ended after that lock is released. Its
// timer runs on the process's timer thread; no thread is started per time-out.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "core/context/context.h"

namespace lumora::core::context {

std::pair<Context, CancelFunc> WithPausableTimeout(const Context& parent,
                                                   std::chrono::nanoseconds timeout);

std::function<void()> PauseTimeout(const Context& ctx);

}  // namespace lumora::core::context
