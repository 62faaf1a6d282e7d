/*
 * Calls a function at fixed due times on the calling thread, waiting on the context in between so
 * that its end stops the loop.
 */
#include "core/tasks/ticker.h"

#include "core/logging/logging.h"
#include "core/timers/timers.h"

namespace lumora::core::tasks {

void Every(const Context& ctx, std::chrono::nanoseconds period, const std::function<void()>& fn) {
  if (period <= std::chrono::nanoseconds::zero()) {
    logging::Errorw("ticker period must be positive", "period", period);
    return;
  }
  if (!fn) return;
  timers::Clock::time_point due = timers::SaturatingAdd(timers::Clock::now(), period);
  while (!ctx.WaitUntil(due)) {
    fn();
    due = timers::SaturatingAdd(due, period);
    const timers::Clock::time_point now = timers::Clock::now();
    if (due <= now) {
      // Whole periods overrun plus one, so the next due time lies after `now`: due 20, now 50 and
      // period 20 give 2, moving due to 60.
      const auto missed = (now - due) / period + 1;
      due = timers::SaturatingAdd(due, period * missed);
    }
  }
}

}  // namespace lumora::core::tasks
