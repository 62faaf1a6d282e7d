// The one install task of an installable that arrives as one archive (the
// emulator runtime of android/android_gamemgr/engine_task.h, the mini-game
// runtime of minigame/instant_games_runtime_svc): its state with its start,
// pause and end. One task at a time: the owner's install (or uninstall)
// function takes the `running` flag by compare-and-set (`TryTake`) and the
// task that took it clears it as it ends (`Start` does so, also when the
// body fails or the task cannot start; an uninstall that holds the flag
// without a task of its own calls `Release`). `Done()` and `PrepareDone()`
// fire at once while no task has run; each task has fresh signals, so a
// waiter of an earlier one is never woken by a later one.
//
// Threads: any. The signals, the task's context and its cancel function are
// guarded by `mu_`, which is never held while a body runs or while waiting.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/tasks/state.h"

namespace lumora::records::runtime_install {

class TaskState {
 public:
  TaskState();
  TaskState(const TaskState&) = delete;
  TaskState& operator=(const TaskState&) = delete;

  // Fires when the running task ends (at once when none has run).
  core::tasks::Signal Done() const;
  // Fires once the running task has its version and begins its download, or
  // has ended.
  core::tasks::Signal PrepareDone() const;
  // The last task's cancellation cause; null while it runs and after a success.
  Error Err() const;
  bool Running() const { return running_.load(); }

 protected:
  ~TaskState() = default;

  // The task's own context, its cancel function and its prepare signal
  // (closed by the body once it begins its download).
  struct Task {
    Context ctx;
    context::CancelCauseFunc cancel;
    std::shared_ptr<core::tasks::State> prepare;
  };

  // Takes the running flag; false while a task or an uninstall holds it.
  bool TryTake();
  // Clears the flag: only its holder, and only when no `Start` took it over.
  void Release() { running_ = false; }
  // With the flag taken: runs `body` in the background task `name` on a
  // context that keeps `parent`'s values (none when null) but never ends with
  // it. The flag is cleared and the signals fire when the body returns, or at
  // once when the task cannot start (false).
  bool Start(std::string_view name, const Context* parent, std::function<void(const Task&)> body);
  // Cancels the running task with `cause` and waits for its end; at once when
  // none runs or the flag's holder has no task (an uninstall).
  void CancelAndWait(const Error& cause);
  // The holder has no task for CancelAndWait to cancel; the signals of the
  // earlier task stay as they are.
  void DropCancel();

 private:
  mutable std::mutex mu_;
  Context ctx_;                                  // guarded by mu_
  context::CancelCauseFunc cancel_;              // guarded by mu_
  std::shared_ptr<core::tasks::State> prepare_;  // guarded by mu_
  std::shared_ptr<core::tasks::State> done_;     // guarded by mu_
  std::atomic<bool> running_{false};
};

}  // namespace lumora::records::runtime_install
