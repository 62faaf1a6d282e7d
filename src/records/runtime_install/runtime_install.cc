/*
 * Runs one background task at a time and keeps an install's live counters up to date. A caller
 * claims the running flag with TryTake and then calls Start, which does not set the flag itself
 * but clears it when the task ends or fails to launch. Each run gets its own context and its own
 * pair of signals, swapped in under the mutex. The remaining functions work on the caller's
 * composer and stats and hold nothing between calls.
 */
#include "records/runtime_install/runtime_install.h"
#include "core/scopex/scope_exit.h"
#include "records/runtime_install/task_state.h"

#include <chrono>
#include <utility>

#include "composer/metrics/metrics.h"
#include "core/api_errors/api_errors.h"
#include "core/context/without_cancel.h"
#include "core/tasks/tasks.h"
#include "core/tasks/ticker.h"

namespace lumora::records::runtime_install {

using namespace std::chrono_literals;

TaskState::TaskState()
    : prepare_(std::make_shared<core::tasks::State>()),
      done_(std::make_shared<core::tasks::State>()) {
  // Both signals begin closed, so waiting before the first Start returns at once.
  prepare_->Close();
  done_->Close();
}

core::tasks::Signal TaskState::Done() const {
  std::lock_guard lock(mu_);
  return done_->Done();
}

core::tasks::Signal TaskState::PrepareDone() const {
  std::lock_guard lock(mu_);
  return prepare_->Done();
}

Error TaskState::Err() const {
  std::lock_guard lock(mu_);
  return ctx_.Done() ? ctx_.Cause() : Error();
}

// The compare-exchange lets one of several simultaneous callers change false to true; the others
// get false and must not call Start.
bool TaskState::TryTake() {
  bool expected = false;
  return running_.compare_exchange_strong(expected, true);
}

bool TaskState::Start(std::string_view name, const Context* parent,
                      std::function<void(const Task&)> body) {
  auto [task_ctx, cancel] =
      context::WithCancelCause(parent ? context::WithoutCancel(*parent) : Context::Background());
  auto prepare = std::make_shared<core::tasks::State>();
  auto done = std::make_shared<core::tasks::State>();
  {
    // Published before the launch, so the new task and callers of Done or CancelAndWait find this
    // run's state and not the previous one's.
    std::lock_guard lock(mu_);
    ctx_ = task_ctx;
    cancel_ = cancel;
    prepare_ = prepare;
    done_ = done;
  }
  // The task keeps a raw `this`, so the TaskState must outlive it.
  const bool started =
      tasks::Go(name, [this, task = Task{task_ctx, cancel, prepare}, done, body = std::move(body)] {
        core::scopex::ScopeExit end{[&] {
          // The flag is cleared before the signals close, so whoever wakes on Done can take the
          // next run at once. That run may already have replaced the members, which is why the
          // captured signals are closed here and not prepare_ and done_.
          running_ = false;
          task.prepare->Close();
          done->Close();
        }};
        body(task);
      });
  // The lambda and its scope exit did not run, so the same release is done here; otherwise the
  // flag would stay taken and waiters would hang.
  if (!started) {
    running_ = false;
    prepare->Close();
    done->Close();
  }
  return started;
}

void TaskState::CancelAndWait(const Error& cause) {
  if (!running_.load()) return;
  context::CancelCauseFunc cancel;
  std::shared_ptr<core::tasks::State> done;
  {
    // Copied out so that the wait happens without the mutex, which a task calling Err or
    // DropCancel needs in order to finish. Calling this from the task body itself would wait for
    // its own end.
    std::lock_guard lock(mu_);
    cancel = cancel_;
    done = done_;
  }
  // After DropCancel there is no cancel function, so the call returns without cancelling or
  // waiting.
  if (!cancel || !done) return;
  cancel(cause);
  done->Done().Wait();
}

void TaskState::DropCancel() {
  std::lock_guard lock(mu_);
  cancel_ = nullptr;
}

model::Action InstallAction(bool verify, bool has_version) {
  return verify        ? model::Action::Composer_Action_VERIFY
         : has_version ? model::Action::Composer_Action_UPDATE
                       : model::Action::Composer_Action_INSTALL;
}

model::ErrorMessage ErrorRecord(const Error& err) {
  model::ErrorMessage e;
  e.set_code(core::api_errors::GetCode(err));
  e.set_reason(err.message());
  return e;
}

model::ComposerStatsPtr EnsureStats(model::Composer& composer) {
  model::ComposerStatsPtr s = composer.Stats();
  if (!s) {
    composer.SetStats(nullptr);
    s = composer.Stats();
  }
  return s;
}

void PrepareStats(model::ComposerStats& stats, std::uint64_t size, std::uint64_t install_total) {
  // Download's processed count is not reset, unlike the other two, so a count carried over stays
  // until ReportDownload sets it.
  stats.Download()->SetTotal(size);
  stats.Verify()->SetTotal(size);
  stats.Verify()->SetProcessed(0);
  stats.Install()->SetTotal(install_total);
  stats.Install()->SetProcessed(0);
  stats.SetNetworkRecvSpeedBps(0);
  stats.SetDiskWriteSpeedBps(0);
}

void ReportDownload(model::ComposerStats& stats, std::uint64_t processed) {
  stats.Download()->SetProcessed(processed);
  if (auto point = composer::metrics::LatestDataPoint()) {
    stats.SetNetworkRecvSpeedBps(point->network_receive_speed_bps);
  }
}

void ReportUnpack(model::ComposerStats& stats, std::uint64_t processed, std::uint64_t total,
                  std::uint64_t size) {
  if (total == 0) return;
  // Multiplies before dividing to keep the fraction: 50 of 200 with size 1000 gives 250, while 50
  // / 200 first would give 0. The product has to fit in 64 bits.
  stats.Install()->SetProcessed(processed * size / total);
  if (auto point = composer::metrics::LatestDataPoint()) {
    stats.SetDiskWriteSpeedBps(point->smooth_disk_write_speed_bps);
  }
}

void StartVersionCheck(std::string_view name, std::function<void()> check) {
  tasks::Go(name, [check = std::move(check)] {
    // The first check ends before the repeating one is set up, so the two do not overlap.
    check();
    tasks::Every(Context::Background(), 300s, check);
  });
}

}  // namespace lumora::records::runtime_install
