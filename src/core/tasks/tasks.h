// Background tasks: the one way the back end starts work beside its caller.
//
// `Go` starts a function on a new thread of its own, named after the task, and
// returns at once. It is for long-lived tasks only (one per subsystem, loop,
// session or play); work per call, per event or per item goes to a bounded
// `Executor` (core/tasks/executor.h), which refuses when full. The task lives until its function
// returns; nothing else tracks it, so every long-lived task watches a context (usually the
// process-wide stop context) and returns when it ends. An exception that
// escapes the function is turned into an error by `api_errors::Recover` and
// logged at ERROR ("background task panicked", field "task" with the name,
// the error attached so the record carries the failure site's stack) through
// a fresh unnamed logger; then only that task ends. The caller learns nothing
// of it and the process goes on.
//
//   tasks::Go("status-watcher", [ctx] { tasks::Every(ctx, 1s, [] { Poll(); }); });
//
// `GoAndWait` runs each function on a thread of its own, all at once, and
// returns when every one has returned. It catches and logs like `Go`, so a
// failing function ends neither the others nor the process.
//
// This is the only place in the code base that detaches a std::thread. Thread
// names are cut to the 15 characters that the system keeps. When the system
// refuses a new thread, `Go` logs "failed to start background task" at ERROR
// and drops the function (it returns whether the task was started, for
// callers that keep count of their threads); `GoAndWait` runs that function on the calling thread
// instead.
//
// All functions are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace lumora::core::tasks {

bool Go(std::string_view name, std::function<void()> fn);

void GoAndWait(std::vector<std::function<void()>> fns, std::string_view name = "go-and-wait");

// The number of tasks started by `Go` whose function has not returned yet.
std::size_t LiveTasks();

// The number of threads `Go` and `GoAndWait` have started since the process
// began. For tests and diagnostics that check no work makes a thread per item.
std::size_t StartedTotal();

// Waits until no task started by `Go` is running; false when `timeout` passed
// first. For tests and shutdown diagnostics.
bool WaitForIdle(std::chrono::nanoseconds timeout);

}  // namespace lumora::core::tasks

namespace lumora {
namespace tasks = core::tasks;
}
