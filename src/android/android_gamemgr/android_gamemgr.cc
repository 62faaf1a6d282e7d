/*
 * Resets the engine status in a background task and waits for it no longer than the given limit;
 * StopAnything does no work and answers ErrNotAvailable.
 */
#include "android/android_gamemgr/android_gamemgr.h"

#include <memory>

#include "android/android_gamemgr/engine_task.h"
#include "core/tasks/tasks.h"
#include "core/tasks/state.h"

namespace lumora::android::android_gamemgr {

void ResetStatus(std::chrono::nanoseconds limit) {
  // Shared with the task, which may still close it after the wait has timed out and this function
  // has returned.
  auto done = std::make_shared<core::tasks::State>();
  tasks::Go("android-reset-status", [done] {
    ResetEngineStatus();
    done->Close();
  });
  (void)done->Done().WaitFor(limit);
}

Error StopAnything(const Context& /*ctx*/) { return ErrNotAvailable; }

}  // namespace lumora::android::android_gamemgr
