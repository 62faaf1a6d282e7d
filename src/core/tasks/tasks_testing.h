// A seam of `tasks::Go` for tests of code that must answer when no task can
// be started. Tests only.
#pragma once

namespace lumora::core::tasks::internal {

// While set, `Go` behaves as when the system refuses a thread: it logs
// "failed to start background task" and returns false.
void RefuseNewTasksForTesting(bool refuse);

}  // namespace lumora::core::tasks::internal
