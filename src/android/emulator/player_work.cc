/*
 * Creates the players' four executors on first use and tells when their work has ended. Lingering
 * workers count as live tasks, so both helpers set the worker count against LiveTasks: one
 * subtracts it to get a baseline, the other allows for it on top of that baseline.
 */
#include "android/emulator/player_work.h"

#include <thread>

#include "core/tasks/tasks.h"

namespace lumora::android::emulator {

using namespace std::chrono_literals;

core::tasks::Executor& ConnectorExecutor() {
  // Never deleted, so no destructor runs at process exit while workers may still linger; the other
  // three do the same.
  static auto* e = new core::tasks::Executor(
      "orvex-connector", {.max_workers = 8, .max_queued = 256, .idle_linger = 30s});
  return *e;
}

core::tasks::Executor& PlayStartExecutor() {
  static auto* e = new core::tasks::Executor(
      "orvex-start", {.max_workers = 8, .max_queued = 64, .idle_linger = 30s});
  return *e;
}

core::tasks::Executor& PlayerExecutor() {
  static auto* e = new core::tasks::Executor(
      "orvex-player", {.max_workers = 4, .max_queued = 256, .idle_linger = 30s});
  return *e;
}

core::tasks::Executor& IdleStopExecutor() {
  static auto* e = new core::tasks::Executor(
      "orvex-idle-stop", {.max_workers = 2, .max_queued = 64, .idle_linger = 30s});
  return *e;
}

std::size_t LiveTasksBesidesPlayerWork() {
  const std::size_t workers = ConnectorExecutor().Workers() + PlayStartExecutor().Workers() +
                              PlayerExecutor().Workers() + IdleStopExecutor().Workers();
  const std::size_t live = core::tasks::LiveTasks();
  // The two counts are read at different moments. If a worker ends in between, 3 workers against 2
  // live tasks would wrap around as unsigned, so the result is 0.
  return live > workers ? live - workers : 0;
}

bool WaitForPlayerWork(std::chrono::nanoseconds limit, std::size_t others) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  core::tasks::Executor* all[] = {&ConnectorExecutor(), &PlayStartExecutor(), &PlayerExecutor(),
                                  &IdleStopExecutor()};
  for (;;) {
    bool idle = true;
    std::size_t workers = 0;
    for (core::tasks::Executor* e : all) {
      const auto left = deadline - std::chrono::steady_clock::now();
      // All four share one deadline; once it has passed, the wait is zero, not negative.
      if (!e->WaitIdle(left > decltype(left)::zero() ? left : decltype(left)::zero())) idle = false;
      workers += e->Workers();
    }
    // A worker that has just taken an item may already be counted idle by its
    // executor yet still run; the task count settles them.
    if (idle && core::tasks::LiveTasks() <= workers + others) {
      bool still = true;
      // Work may have been queued on an executor checked earlier while a later one was awaited.
      for (core::tasks::Executor* e : all) still = still && e->Pending() == 0;
      if (still) return true;
    }
    // Tested after a full round, so even a zero limit can succeed.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace lumora::android::emulator
