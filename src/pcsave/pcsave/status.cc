// The statuses of the runs, their prompts and the users' answers, and the
// failure reasons with their messages.

#include "pcsave/pcsave/status.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/randx/randx.h"
#include "pcsave/pcsave/log.h"
#include "pcsave/pcsave/recovery.h"
#include "pcsave/pcsave/service.h"
#include "pcsave/pcsave/transfer.h"
#include "settings/settings/account_session.h"

namespace lumora::pcsave {

namespace {

constexpr std::size_t kMaxFinishedStatuses = 128;

// User first, then app: the same order as the keys that StatusOf looks up and Statuses takes
// apart.
PairKey KeyOf(const Operation& op) { return {op.req.UserID, op.req.AppID}; }

}  // namespace

// ---------------------------------------------------------------- reasons

FailureReason FailureReasonOf(const SyncResult& result, const Error& err) {
  // The first match wins, from specific to general: a reason the run set itself, then errors that
  // mean the same at whatever stage they arise, then the stage. ErrFilesInUse in the apply stage
  // thus gives kReasonFilesInUse, not kReasonApplyFailed.
  if (!result.Reason.empty()) return result.Reason;
  if (errors::Is(err, ErrFilesInUse)) return kReasonFilesInUse;
  if (errors::Is(err, ErrPendingFileTask)) return kReasonPendingFileTask;
  if (errors::Is(err, settings::ErrAccountChanged)) return kReasonAccountLoginRequired;
  if (errors::Is(err, ErrUnsupportedRoot)) return kReasonUpgradeRequired;
  // A recovery error carries its own stage, which is used ahead of the result's. A stage absent
  // from the table falls through to the checks below.
  if (const auto* rec = errors::As<RecoveryError>(err)) {
    static const std::map<RecoveryStage, FailureReason> by_stage = {
        {kRecoveryApply, kReasonApplyFailed},
        {kRecoveryPromote, kReasonBaselineSaveFailed},
        {kRecoveryReadTask, kReasonTaskReadFailed},
        {kRecoveryReadPending, kReasonPendingReadFailed},
        {kRecoveryCheckPending, kReasonTaskCheckFailed},
        {kRecoveryCleanupOrphan, kReasonCleanupFailed},
    };
    if (auto it = by_stage.find(rec->stage()); it != by_stage.end()) return it->second;
  }
  if (errors::Is(err, ErrSaveCountLimit)) return kReasonSaveCountLimit;
  if (errors::Is(err, ErrStorageSizeLimit)) return kReasonStorageSizeLimit;
  if (errors::Is(err, ErrSaveSizeLimit)) return kReasonSaveSizeLimit;

  const Stage& stage = result.Stage;
  if (stage == kStageScan) {
    return errors::Is(err, ErrInvalidPath) ? kReasonScanPathInvalid : kReasonScanFailed;
  }
  if (stage == kStageApply) return kReasonApplyFailed;
  if (stage == kStageCommit) {
    if (errors::Is(err, ErrRevisionMismatch)) return kReasonCommitConflict;
    if (errors::Is(err, ErrCommitUnconfirmed)) return kReasonCommitUnconfirmed;
    return kReasonCommitFailed;
  }
  if (stage == kStageCleanup) return kReasonCleanupFailed;
  if (stage == kStagePending) return kReasonPendingSaveFailed;
  if (stage == kStagePromote) return kReasonBaselineSaveFailed;
  if (stage == kStageBaseline) return kReasonBaselineReadFailed;
  if (stage == kStageMetadata) {
    return errors::Is(err, ErrInvalidMetadata) ? kReasonInvalidCloudData : kReasonMetadataFailed;
  }
  if (stage == kStageTransfer) {
    const auto* failure = errors::As<TransferFailure>(err);
    if (failure) {
      // The same error reads differently by direction: an invalid record means bad cloud data in a
      // download but a changed local file in preparation. Other download failures fall to the
      // general transfer reason.
      const bool invalid = errors::Is(err, ErrInvalidRecord);
      if (failure->kind() == kTransferDownload && invalid) return kReasonCloudValidationFailed;
      if (failure->kind() == kTransferUploadConfig) return kReasonUploadConfigFailed;
      if (failure->kind() == kTransferPrepare) {
        return invalid ? kReasonLocalChanged : kReasonLocalPrepareFailed;
      }
    }
    return kReasonTransferFailed;
  }
  if (stage == kStageFileTask) return kReasonFileTaskSaveFailed;
  // Reached by every stage not named above, kStageChoice among them.
  return kReasonTaskCheckFailed;
}

std::string FailureMessage(const FailureReason& reason) {
  // Built on the first call and not at load, so copying the texts of ErrFilesInUse and
  // ErrPendingFileTask does not hang on the order in which globals of different source files are
  // initialized.
  static const std::map<std::string, std::string> messages = {
      {"scan_failed", "读取本地存档失败"},
      {"scan_path_invalid", "存档路径异常"},
      {"apply_failed", "应用云存档失败"},
      {"files_in_use", ErrFilesInUse.message()},
      {"pending_file_task", ErrPendingFileTask.message()},
      {"commit_failed", "提交云存档失败"},
      {"commit_conflict", "云存档版本已变化，同步失败"},
      {"commit_unconfirmed", "云存档提交结果未确认"},
      {"local_changed", "本地存档发生变化"},
      {"local_prepare_failed", "准备本地存档失败"},
      {"cleanup_failed", "清理同步临时文件失败"},
      {"save_size_limit", "单个存档文件大小超出上限，无法同步到云端"},
      {"save_count_limit", "存档文件数量超出上限，无法同步到云端"},
      {"storage_size_limit", "存档总大小超出上限，无法同步到云端"},
      {"transfer_failed", "存档传输失败"},
      {"metadata_failed", "获取云存档失败"},
      {"invalid_cloud_data", "云存档数据异常"},
      {"cloud_validation_failed", "云存档文件校验失败"},
      {"upload_config_failed", "获取上传配置失败"},
      {"task_read_failed", "读取同步任务文件失败"},
      {"task_check_failed", "无法检查同步任务"},
      {"pending_read_failed", "读取待恢复同步记录失败"},
      {"pending_save_failed", "保存同步记录失败"},
      {"recovery_save_failed", "保存恢复任务失败"},
      {"baseline_read_failed", "读取本地同步记录失败"},
      {"baseline_save_failed", "保存本地同步记录失败"},
      {"file_task_save_failed", "保存同步任务失败"},
      {"upgrade_required", "请更新客户端以同步存档"},
      {"account_login_required", "账号登录状态已失效，请重新登录该账号后同步存档"},
  };
  auto it = messages.find(reason.str());
  return it == messages.end() ? std::string() : it->second;
}

// ---------------------------------------------------------------- statuses

void Service::NotifyLocked(Operation& op) {
  // Counting up before use makes the first status number 1 and leaves 0 for the empty status.
  // Readers get the copy stored here, so a change to op.status stays hidden until this runs. The
  // event set keeps one entry per pair, and a refused wake-up can be ignored because an earlier
  // one is still in the box.
  op.status.Sequence = ++sequence_;
  const PairKey key = KeyOf(op);
  statuses_[key] = op.status;
  pending_events_.insert(key);
  (void)event_ready_.TrySend(true);
}

// Drops at most one entry per call, which is enough since each Finish adds at most one finished
// status. With 129 finished pairs the lowest sequence goes; the pair that has just finished holds
// the highest and stays.
void Service::PruneStatusesLocked() {
  std::size_t finished = 0;
  auto oldest = statuses_.end();
  for (auto it = statuses_.begin(); it != statuses_.end(); ++it) {
    if (!it->second.Result) continue;
    finished++;
    if (oldest == statuses_.end() || it->second.Sequence < oldest->second.Sequence) oldest = it;
  }
  if (finished <= kMaxFinishedStatuses) return;
  // The event goes with the status, so that no undelivered event names a pair without one. This
  // must come before the erase below, which invalidates `oldest`.
  pending_events_.erase(oldest->first);
  statuses_.erase(oldest);
}

std::shared_ptr<Operation> Service::Begin(const SyncRequest& req) {
  auto op = std::make_shared<Operation>();
  const std::string id = core::randx::UUID();
  op->req = req;
  op->started = clock_.Now();
  op->status.Phase = req.Phase;
  op->status.OperationID = id;
  op->log = PackageLogger().WithFields(
      {{"sync_id", id}, {"app_id", req.AppID}, {"phase", req.Phase.str()}});
  op->log.Infow("sync started", "enabled", req.Enabled);
  // Until now no other thread could reach op, so it was filled in without the lock; its map entry
  // and first status then appear in one step.
  std::lock_guard lock(mu_);
  operations_[id] = op;
  NotifyLocked(*op);
  return op;
}

void Service::Publish(Operation& op, const Stage& stage) {
  std::lock_guard lock(mu_);
  op.status.Stage = stage;
  op.log.Infow("sync stage", "stage", stage.str());
  NotifyLocked(op);
}

Result<Choice> Service::AwaitChoice(const Context& ctx, const std::shared_ptr<Operation>& op,
                                    const PromptKind& kind, const Manifest& cloud,
                                    const Manifest& local, bool recovery_failed) {
  // Checked before the prompt opens, so that a run already ended does not ask the user.
  if (ctx.Done()) return Fail(ctx.Err());
  {
    std::lock_guard lock(mu_);
    // Each prompt gets a fresh id and the operation moves to it, so an answer sent with an earlier
    // id finds nothing and is refused as stale. The old entry must go before status.OperationID,
    // which supplies its key, is overwritten.
    operations_.erase(op->status.OperationID);
    const std::string id = core::randx::UUID();
    Prompt prompt;
    prompt.OperationID = id;
    prompt.Kind = kind;
    prompt.Cloud = cloud;
    prompt.Local = local;
    prompt.RecoveryFailed = recovery_failed;
    op->status.OperationID = id;
    op->status.Prompt = std::move(prompt);
    op->log.Infow("sync awaiting choice", "prompt_id", id, "kind", kind.str(), "recovery_failed",
                  recovery_failed);
    op->status.Stage = kStageChoice;
    op->waiting = true;
    operations_[id] = op;
    NotifyLocked(*op);
  }
  // The lock is released by now: Choose takes mu_ to deliver the answer, so waiting under it would
  // block both sides.
  std::optional<Choice> choice = op->choices.Receive(ctx);
  // An answer that arrives together with the end of the context is dropped; a prompt still open is
  // cleared by Finish.
  if (!choice || ctx.Done()) return Fail(ctx.Err());
  return *choice;
}

void Service::Finish(Operation& op, const SyncResult& result) {
  std::lock_guard lock(mu_);
  operations_.erase(op.status.OperationID);
  op.waiting = false;
  op.status.Prompt.reset();
  // Must be set before NotifyLocked copies the status. Pruning comes last because it counts the
  // stored copies that carry a result.
  op.status.Result = result;
  op.status.Stage = result.Stage;
  NotifyLocked(op);
  PruneStatusesLocked();
}

Status Service::StatusOf(std::uint64_t user_id, std::uint64_t app_id) {
  std::lock_guard lock(mu_);
  auto it = statuses_.find({user_id, app_id});
  return it == statuses_.end() ? pcsave::Status{} : it->second;
}

std::vector<Event> Service::Statuses(std::uint64_t app_id) {
  std::vector<Event> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, status] : statuses_) {
      if (app_id != 0 && key.second != app_id) continue;
      out.push_back(Event{key.first, key.second, status});
    }
  }
  // The map is ordered by user and app, not by age. Sorting needs no lock, as `out` holds copies.
  std::sort(out.begin(), out.end(),
            [](const Event& a, const Event& b) { return a.Status.Sequence < b.Status.Sequence; });
  return out;
}

Error Service::Choose(const std::string& operation_id, const Choice& choice) {
  std::lock_guard lock(mu_);
  auto it = operations_.find(operation_id);
  const bool known = it != operations_.end();
  const bool valid_choice =
      choice == kChoiceLocal || choice == kChoiceCloud || choice == kChoiceSkip;
  // `known` comes first because `it` may be end() and must not be dereferenced then.
  bool accepted = known && it->second->waiting && valid_choice;
  if (accepted && it->second->status.Prompt && it->second->status.Prompt->Kind == kPromptRecovery &&
      choice == kChoiceLocal) {
    accepted = false;
  }
  if (!accepted) {
    PackageLogger().Infow("sync choice rejected", "prompt_id", operation_id, "choice", choice.str(),
                          "known", known);
    return ErrStaleChoice;
  }
  Operation& op = *it->second;
  op.log.Infow("sync choice accepted", "prompt_id", operation_id, "choice", choice.str());
  // Cleared under the lock, so the first answer wins: a second call with the same id finds
  // `waiting` false and gets ErrStaleChoice. One prompt therefore puts at most one value in the
  // mailbox.
  op.waiting = false;
  op.status.Prompt.reset();
  NotifyLocked(op);
  (void)op.choices.TrySend(choice);
  return nullptr;
}

}  // namespace lumora::pcsave
