// Finishing what a sync staged in the store: applying a file task to the save
// directory (writes from verified snapshots, deletes, and conversions between
// files and directories), promoting the pending baseline and removing the
// task directory. `RecoverTask` is the one procedure for it; it runs at the
// start of every sync (to finish or discard what a crash, a cancellation or
// a failure left) and inside the sync right after the pending baseline was
// saved.
//
// Results: "none" (nothing pending; a leftover task directory removed),
// "completed" (applied if needed, promoted, cleaned), "needs_user" (nothing
// was applied; the task is to be voided and the user asked), "cleanup_failed"
// (promoted, but the task directory could not be removed), or a
// `RecoveryError` naming the failed stage and whether the game must not
// start.
//
// The save directory written is the task's own directory. With an
// installation directory, it must still be the save directory resolved afresh
// from the installation and the pending baseline's configuration (compared
// as cleaned paths, letter case ignored); without one that check is skipped.
// Every failure other than a missing or invalid file task or snapshot blocks
// the launch, a pending baseline that is not a valid record included: it
// stays in place (nothing of the user's is dropped) until the game's data is
// removed.
//
// Runs inside the sync of its (user, app), one file operation after another;
// cancellation is tested before every operation and at every read of a copy.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "pcsave/pcsave/model.h"
#include "pcsave/pcsave/service.h"
#include "pcsave/pcsave/store.h"

namespace lumora::pcsave {

using RecoveryStage = TypedString<struct RecoveryStageTag>;
inline const RecoveryStage kRecoveryCheckPending{"check_pending"};
inline const RecoveryStage kRecoveryReadPending{"read_pending"};
inline const RecoveryStage kRecoveryReadTask{"read_task"};
inline const RecoveryStage kRecoveryApply{"apply"};
inline const RecoveryStage kRecoveryPromote{"promote"};
inline const RecoveryStage kRecoveryCleanupOrphan{"cleanup_orphan"};

// "<stage>: <cause>", unwrapping to the cause.
class RecoveryError final : public errors::ErrorInfo {
 public:
  RecoveryError(RecoveryStage stage, bool block_launch, Error cause);
  const RecoveryStage& stage() const { return stage_; }
  bool block_launch() const { return block_launch_; }

 private:
  RecoveryStage stage_;
  bool block_launch_;
};

using RecoveryState = TypedString<struct RecoveryStateTag>;
inline const RecoveryState kRecoveryNone{"none"};
inline const RecoveryState kRecoveryCompleted{"completed"};
inline const RecoveryState kRecoveryNeedsUser{"needs_user"};
inline const RecoveryState kRecoveryCleanupFailed{"cleanup_failed"};

struct RecoveryResult {
  RecoveryState State;
  Error Detail;  // the cause of "needs_user" or "cleanup_failed"
};

Result<RecoveryResult> RecoverTask(const Context& ctx, const Store& store,
                                   const std::string& install_dir, const RecoveryHooks& hooks);

// Null when the save directory resolved from the installation and `cfg` is
// the task's directory (cleaned, letter case ignored); else the resolve's
// failure or invalid record "task directory no longer matches the
// installation".
Error CheckTaskDir(const std::string& install_dir, const Cfg& cfg, const FileTask& task);

// Checks, changing nothing, that the task fits the pending baseline and that
// every snapshot it writes is present and intact.
Error PreflightTask(const Context& ctx, const Store& store, const FileTask& task,
                    const Baseline& pending);

// Applies the task's operations to `dir`: converted deletes, writes, plain
// deletes; `after_operation` (may be unset) after each.
Error ApplyTask(const Context& ctx, const Store& store, const std::string& dir,
                const FileTask& task,
                const std::function<Error(const std::string&)>& after_operation,
                const Baseline& target);

// Deletes a regular file (missing is success); anything else is
// "delete target is not a regular file".
Error RemoveFile(const std::string& abs);
// Removes a tree of empty directories; a file or link in it stops with
// "save directory contains files outside the task". A missing path or a
// non-directory is left alone.
Error RemoveEmptyTree(const std::string& abs);

}  // namespace lumora::pcsave
