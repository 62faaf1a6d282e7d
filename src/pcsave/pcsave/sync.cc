// One sync run: recovery, the comparison of cloud, baseline and local, the
// user's choice, the upload and commit or the download and apply, and the
// finishing step.

#include "pcsave/pcsave/sync.h"

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pcsave/pcsave/log.h"
#include "pcsave/pcsave/paths.h"
#include "pcsave/pcsave/recovery.h"
#include "pcsave/pcsave/scan.h"
#include "pcsave/pcsave/service.h"
#include "pcsave/pcsave/status.h"
#include "pcsave/pcsave/transfer.h"

namespace lumora::pcsave {

namespace {

// Path maps in this file are keyed by this form, so two spellings that differ only in letter case
// meet as one file. The records keep their own spelling.
std::string SyncLower(std::string_view s) { return LowerPath(s); }

// The limits are left out on purpose: a changed limit does not alter which files are covered, so
// the baseline stays usable.
bool SameLocation(const Cfg& a, const Cfg& b) {
  return a.Root == b.Root && a.SubDir == b.SubDir && a.Pattern == b.Pattern &&
         a.Recursive == b.Recursive;
}

// Sets only the outcome, the stage and the launch decision. Finishing adds the reason and the
// message from the error returned beside it.
SyncResult FailedAt(const Stage& stage, bool allow_launch) {
  SyncResult r;
  r.Outcome = kOutcomeFailed;
  r.Stage = stage;
  r.AllowLaunch = allow_launch;
  return r;
}

const Error& ErrInvalidIdentity() {
  // Created once on the first call and shared afterwards, so errors::Is can recognise it by
  // identity.
  static const Error& e = errors::Sentinel("invalid synchronization identity or phase");
  return e;
}

}  // namespace

// ---------------------------------------------------------------- rules

Manifest ManifestFor(const Baseline& baseline, const Cfg& cfg) {
  // A baseline taken under another location describes other files, so it counts as empty. With an
  // empty baseline, an empty local side still yields USE_CLOUD and an empty cloud still yields
  // USE_LOCAL; two differing non-empty sides yield a conflict.
  return SameLocation(baseline.Cfg, cfg) ? baseline.Metadata : Manifest{};
}

// Compares paths and hashes only; times and sizes do not matter. Equal counts plus a look-up in
// one direction are enough because each path occurs once in a manifest.
bool SameContent(const Manifest& a, const Manifest& b) {
  if (a.size() != b.size()) return false;
  std::unordered_map<std::string, const std::string*> by_path;
  by_path.reserve(a.size());
  for (const FileRecord& r : a) by_path.emplace(SyncLower(r.Path), &r.Hash);
  for (const FileRecord& r : b) {
    auto it = by_path.find(SyncLower(r.Path));
    if (it == by_path.end() || *it->second != r.Hash) return false;
  }
  return true;
}

// The order matters: equal cloud and local sides need no work even if the baseline is out of date.
// For one file with cloud h1, baseline h1 and local h2, only the local side has moved, so
// USE_LOCAL results. With three different hashes both sides have moved, and that is a conflict.
Decision Decide(const Manifest& cloud, const Manifest& baseline, const Manifest& local) {
  if (SameContent(cloud, local)) return kDecisionNoChange;
  if (SameContent(cloud, baseline)) return kDecisionUseLocal;
  if (SameContent(local, baseline)) return kDecisionUseCloud;
  return kDecisionConflict;
}

SyncResult RecoveryFailure(const Error& err) {
  // The cautious default holds for an error that is not a RecoveryError: the stage stays at
  // recovery and the launch is blocked. A RecoveryError decides about the launch itself.
  SyncResult r = FailedAt(kStageRecovery, false);
  if (const auto* rec = errors::As<RecoveryError>(err)) {
    r.AllowLaunch = !rec->block_launch();
    if (rec->stage() == kRecoveryApply) {
      r.Stage = kStageApply;
    } else if (rec->stage() == kRecoveryPromote) {
      r.Stage = kStagePromote;
    } else if (rec->stage() == kRecoveryCleanupOrphan) {
      r.Stage = kStageCleanup;
    }
  }
  return r;
}

// ---------------------------------------------------------------- the run

// The steps of one run over its operation and context.
class RunSteps {
 public:
  // Here req_ refers into the operation, so op_ has to be declared before it and is held for as
  // long as the steps live.
  RunSteps(Service& service, std::shared_ptr<Operation> op, Context ctx)
      : s_(service), op_(std::move(op)), ctx_(std::move(ctx)), req_(op_->req) {}

  SyncOutcome Body();
  SyncOutcome Finishing(SyncOutcome out);

 private:
  // An empty `err` means that the other fields are complete; otherwise `stage` tells where reading
  // stopped.
  struct Comparison {
    RemoteMetadata cloud;
    Manifest local;
    std::string actual_dir;
    Baseline baseline;
    Stage stage;
    Error err;
  };
  struct Executed {
    SyncResult result;
    // Tells RecoveryPrompt to return this result, even a failed one, instead of asking the user
    // again.
    bool no_retry = false;
    Error err;
  };

  void Publish(const Stage& stage) { s_.Publish(*op_, stage); }
  Comparison ReadComparison(Remote& remote, const Store* store, bool read_baseline);
  Executed Execute(Remote& remote, const Store& store, const Manifest& local,
                   const std::string& actual_dir, const Decision& decision, bool recovering,
                   const RemoteMetadata& cloud);
  Executed Tail(const Store& store, Baseline next, bool recovering, SyncResult result);
  SyncOutcome RecoveryPrompt(Remote& remote, const Store& store);

  Service& s_;
  std::shared_ptr<Operation> op_;
  Context ctx_;
  const SyncRequest& req_;
};

// Body has many early returns. Passing each of them through Finishing ends the operation that
// Begin opened and reports one final result.
SyncOutcome Service::Run(const Context& ctx, const SyncRequest& req) {
  std::shared_ptr<Operation> op = Begin(req);
  RunSteps steps(*this, op, WithLogger(ctx, op->log));
  return steps.Finishing(steps.Body());
}

SyncOutcome RunSteps::Body() {
  const logging::Logger& log = op_->log;
  if (ctx_.Done()) return {FailedAt(kStageRecovery, false), ctx_.Err()};
  // Checked before the disabled case, so a bad identity fails even when synchronization is
  // switched off.
  if (req_.UserID == 0 || req_.AppID == 0 ||
      (req_.Phase != kPhaseBeforeLaunch && req_.Phase != kPhaseAfterExit)) {
    return {FailedAt(kStageRecovery, false), ErrInvalidIdentity()};
  }
  if (!req_.Enabled) {
    SyncResult r;
    r.Outcome = kOutcomeDisabled;
    r.AllowLaunch = true;
    return {r, nullptr};
  }
  Result<Store> store = s_.StoreFor(req_.UserID, req_.AppID);
  if (!store) return {FailedAt(kStageRecovery, false), store.error()};
  Publish(kStageRecovery);

  // Recovery may change game files, so the caller's hook has to run first, but only if a pending
  // record exists that could lead to such changes.
  if (req_.BeforeFileAccess) {
    Result<bool> exists = store->PendingExists();
    if (!exists) return {FailedAt(kStageRecovery, false), exists.error()};
    if (*exists) {
      Result<Baseline> pending = store->LoadPending();
      // An unreadable pending record is treated like one with file operations, since nobody can
      // tell what it held. Its configuration is unknown as well, so the hook gets one with the
      // pattern "*".
      if (!pending || pending->HasFileOperations) {
        Cfg cfg;
        cfg.Pattern = "*";
        if (pending) cfg = pending->Cfg;
        if (Error err = req_.BeforeFileAccess(ctx_, cfg); err) {
          return {FailedAt(kStageRecovery, false), err};
        }
      }
    }
  }

  // Work left by an earlier run is settled before anything is compared. Otherwise the scan could
  // take a half-applied download for the player's own changes.
  Result<RecoveryResult> recovered =
      RecoverTask(ctx_, *store, req_.InstallDir, s_.recovery_hooks());
  if (!recovered) {
    log.Infow("sync recovery checked", "state", "");
    return {RecoveryFailure(recovered.error()), recovered.error()};
  }
  log.Infow("sync recovery checked", "state", recovered->State.str());
  LogFailure(log, "sync recovery incomplete", recovered->Detail);
  // Only the clean-up is incomplete here. The run ends as a success that carries the clean-up
  // error, and the cloud is not asked this time.
  if (recovered->State == kRecoveryCleanupFailed) {
    SyncResult r;
    r.Outcome = kOutcomeSucceeded;
    r.Stage = kStageCleanup;
    r.AllowLaunch = true;
    r.CleanupError = recovered->Detail;
    return {r, nullptr};
  }

  std::shared_ptr<Remote> remote = s_.remote_factory() ? s_.remote_factory()(req_.UserID) : nullptr;
  if (!remote) {
    return {FailedAt(kStageMetadata, true), errors::New("no cloud save client for the account")};
  }
  // The normal comparison is left out, because local files in this state are no basis for a
  // three-way decision.
  if (recovered->State == kRecoveryNeedsUser) return RecoveryPrompt(*remote, *store);

  Comparison cmp = ReadComparison(*remote, &*store, true);
  if (cmp.err) {
    // The service reporting that the feature is off is an ordinary answer, so the run ends as
    // disabled and not as failed.
    if (errors::Is(cmp.err, ErrNotEnabled)) {
      SyncResult r;
      r.Outcome = kOutcomeDisabled;
      r.Stage = kStageMetadata;
      r.AllowLaunch = true;
      return {r, nullptr};
    }
    // Of the comparison failures, only one at the file task stage blocks the launch;
    // ReadComparison uses that stage when the BeforeFileAccess hook fails. Metadata, baseline and
    // scan errors have changed no game file.
    return {FailedAt(cmp.stage, cmp.stage != kStageFileTask), cmp.err};
  }

  // Filtered by the cloud's configuration, which is also the one the local scan used, so all three
  // manifests cover the same location.
  const Manifest baseline = ManifestFor(cmp.baseline, cmp.cloud.Cfg);
  Decision decision = Decide(cmp.cloud.Metadata, baseline, cmp.local);
  log.Infow("sync compared", "decision", decision.str(), "cloud_revision", cmp.cloud.Revision,
            "baseline_revision", cmp.baseline.Revision, "cloud_files",
            static_cast<std::uint64_t>(cmp.cloud.Metadata.size()), "local_files",
            static_cast<std::uint64_t>(cmp.local.size()), "baseline_files",
            static_cast<std::uint64_t>(baseline.size()), "cloud_digest",
            ManifestDigest(cmp.cloud.Metadata), "local_digest", ManifestDigest(cmp.local),
            "baseline_digest", ManifestDigest(baseline), "config_changed",
            !SameLocation(cmp.baseline.Cfg, cmp.cloud.Cfg));

  if (decision == kDecisionConflict) {
    Result<Choice> choice =
        s_.AwaitChoice(ctx_, op_, kPromptConflict, cmp.cloud.Metadata, cmp.local, false);
    if (!choice) {
      SyncResult r = FailedAt(kStageChoice, false);
      r.Decision = decision;
      return {r, choice.error()};
    }
    if (*choice == kChoiceSkip) {
      // Skipping saves no baseline and changes neither side, so the next run meets the same
      // conflict unless one side changes.
      SyncResult r;
      r.Outcome = kOutcomeSkipped;
      r.Stage = kStageChoice;
      r.AllowLaunch = true;
      r.Decision = decision;
      return {r, nullptr};
    }
    // Skip has returned above, so any choice other than local means cloud.
    decision = *choice == kChoiceLocal ? kDecisionUseLocal : kDecisionUseCloud;
  }
  Executed done = Execute(*remote, *store, cmp.local, cmp.actual_dir, decision, false, cmp.cloud);
  return {std::move(done.result), std::move(done.err)};
}

SyncOutcome RunSteps::RecoveryPrompt(Remote& remote, const Store& store) {
  const logging::Logger& log = op_->log;
  // The pending record gets a new task id before the user is asked, so it stops naming the old
  // task whatever the answer is. If that cannot be saved, the run stops with the launch blocked.
  Result<std::string> voided = store.VoidPendingTask();
  if (!voided) return {FailedAt(kStageRecovery, false), voided.error()};
  if (!voided->empty()) log.Infow("sync recovery task voided", "task_id", *voided);
  bool recovery_failed = false;
  // The prompt returns after each failed attempt. The loop ends with a skip, a failed wait, a
  // success, an ended context or a result marked no_retry.
  while (true) {
    // Both manifests are empty because nothing has been read yet. The last argument lets the
    // prompt say that the previous attempt failed.
    Result<Choice> choice = s_.AwaitChoice(ctx_, op_, kPromptRecovery, {}, {}, recovery_failed);
    if (!choice) return {FailedAt(kStageChoice, false), choice.error()};
    if (*choice == kChoiceSkip) {
      SyncResult r;
      r.Outcome = kOutcomeSkipped;
      r.Stage = kStageChoice;
      r.AllowLaunch = true;
      return {r, nullptr};
    }
    // Any choice but skip restores from the cloud, so no baseline is needed and none is read. The
    // cloud metadata is fetched anew for each attempt.
    Comparison cmp = ReadComparison(remote, nullptr, false);
    Error err = cmp.err;
    if (!err) {
      Executed done =
          Execute(remote, store, cmp.local, cmp.actual_dir, kDecisionUseCloud, true, cmp.cloud);
      if (!done.err || done.no_retry) return {std::move(done.result), std::move(done.err)};
      err = done.err;
    }
    // Without this check an ended context would lead to one more prompt.
    if (ctx_.Done()) return {FailedAt(kStageChoice, false), ctx_.Err()};
    LogFailure(log, "sync recovery preparation failed", err);
    recovery_failed = true;
  }
}

RunSteps::Comparison RunSteps::ReadComparison(Remote& remote, const Store* store,
                                              bool read_baseline) {
  Comparison c;
  // Moves the comparison out, so each call has to be returned at once and `c` must not be used
  // after it.
  auto fail = [&](const Stage& stage, Error err) {
    c.stage = stage;
    c.err = std::move(err);
    return std::move(c);
  };
  Publish(kStageMetadata);
  Result<RemoteMetadata> md = remote.GetMetadata(ctx_, req_.AppID);
  if (!md) return fail(kStageMetadata, md.error());
  c.cloud = std::move(*md);
  if (Error err = ValidateCfg(c.cloud.Cfg); err) {
    // An unsupported root keeps its own error so that it can be told from damaged metadata; other
    // configuration faults become one general error.
    return fail(kStageMetadata, errors::Is(err, ErrUnsupportedRoot) ? err : ErrInvalidMetadata);
  }
  if (Error err = ValidateManifest(c.cloud.Metadata); err) {
    return fail(kStageMetadata, ErrInvalidMetadata);
  }
  if (req_.BeforeFileAccess) {
    // Called once the configuration is known to be valid and before the scan touches the
    // directory.
    if (Error err = req_.BeforeFileAccess(ctx_, c.cloud.Cfg); err) {
      return fail(kStageFileTask, err);
    }
  }
  {
    // Equal hashes mean equal content, so one hash with sizes 10 and 12 shows broken metadata.
    // Later steps look files up by hash alone and depend on this agreement.
    std::unordered_map<std::string, std::uint32_t> sizes;
    for (const FileRecord& r : c.cloud.Metadata) {
      auto [it, fresh] = sizes.emplace(r.Hash, r.Size);
      if (!fresh && it->second != r.Size) return fail(kStageMetadata, ErrInvalidMetadata);
    }
  }
  if (read_baseline && store) {
    Publish(kStageBaseline);
    Result<Baseline> b = store->LoadBaseline();
    if (b) {
      c.baseline = std::move(*b);
    } else if (!IsNotFound(b.error())) {
      return fail(kStageBaseline, b.error());
    }
  }
  Publish(kStageScan);
  Result<std::string> dir = ResolveDir(req_.InstallDir, c.cloud.Cfg);
  if (!dir) return fail(kStageScan, dir.error());
  c.actual_dir = std::move(*dir);
  Result<Manifest> local = Scan(ctx_, req_.InstallDir, c.cloud.Cfg);
  if (!local) return fail(kStageScan, local.error());
  c.local = std::move(*local);
  // Unchanged content takes its recorded modification time back: a file that was copied or touched
  // gets a new time on disk, but its hash still matches the baseline. The named copy keeps the
  // pointers in by_path valid.
  const Manifest known = ManifestFor(c.baseline, c.cloud.Cfg);
  if (!known.empty()) {
    std::unordered_map<std::string, const FileRecord*> by_path;
    for (const FileRecord& r : known) by_path.emplace(SyncLower(r.Path), &r);
    for (FileRecord& r : c.local) {
      auto it = by_path.find(SyncLower(r.Path));
      if (it != by_path.end() && it->second->Hash == r.Hash) r.ModifiedAt = it->second->ModifiedAt;
    }
  }
  c.stage = kStageScan;
  return c;
}

RunSteps::Executed RunSteps::Execute(Remote& remote, const Store& store, const Manifest& local,
                                     const std::string& actual_dir, const Decision& decision,
                                     bool recovering, const RemoteMetadata& cloud) {
  op_->log.Infow("sync plan selected", "decision", decision.str(), "recovering", recovering,
                 "cloud_revision", cloud.Revision);
  Executed out;
  out.result.Outcome = kOutcomeFailed;
  // Up to the tail no game file is changed, so failures here let the game start. An ended context
  // is the exception and blocks it.
  out.result.AllowLaunch = true;
  out.result.Decision = decision;
  auto fail = [&](const Stage& stage, Error err) {
    out.result.Stage = stage;
    out.err = std::move(err);
    return std::move(out);
  };
  if (ctx_.Done()) {
    out.result.AllowLaunch = false;
    return fail(kStageRecovery, ctx_.Err());
  }
  // Starts as the cloud's state, which is right for NO_CHANGE and USE_CLOUD. The USE_LOCAL branch
  // replaces the records and, after the commit, the revision.
  Baseline next;
  next.Metadata = cloud.Metadata;
  next.Revision = cloud.Revision;
  next.Cfg = cloud.Cfg;

  if (decision == kDecisionNoChange) {
    Publish(kStageBaseline);
    // The contents agree, but the revision, times or configuration may have moved on, so the
    // baseline is renewed without a pending step.
    if (Error err = store.SaveBaseline(next); err) return fail(kStagePromote, err);
    out.result.Outcome = kOutcomeSucceeded;
    out.result.Stage = kStageBaseline;
    out.no_retry = true;
    return out;
  }

  if (decision == kDecisionUseLocal) {
    const Cfg& cfg = cloud.Cfg;
    // A limit of 0 means no limit, and reaching a limit exactly is allowed: 100 files pass a limit
    // of 100.
    if (cfg.FileCntLimit != 0 && local.size() > cfg.FileCntLimit) {
      return fail(kStageTransfer, ErrSaveCountLimit);
    }
    std::uint64_t counted = 0;
    for (const FileRecord& r : local) {
      if (cfg.FileSizeLimit != 0 && r.Size > cfg.FileSizeLimit) {
        return fail(kStageTransfer, ErrSaveSizeLimit);
      }
      // Subtracting instead of adding avoids overflow, and the first test keeps the subtraction
      // from wrapping. With a limit of 100 and 70 counted, 30 are left: a file of 30 passes, one
      // of 31 fails.
      if (cfg.TotalSizeLimit != 0 &&
          (counted > cfg.TotalSizeLimit || r.Size > cfg.TotalSizeLimit - counted)) {
        return fail(kStageTransfer, ErrStorageSizeLimit);
      }
      counted += r.Size;
    }
    next.Metadata = local;
    std::unordered_map<std::string, const FileRecord*> by_hash, by_path;
    for (const FileRecord& r : cloud.Metadata) {
      by_hash.emplace(r.Hash, &r);
      by_path.emplace(SyncLower(r.Path), &r);
    }
    Manifest uploads;
    for (FileRecord& r : next.Metadata) {
      // Content is identified by its hash, so a file that was only renamed or copied is not
      // uploaded again and takes the upload time the cloud already has.
      auto h = by_hash.find(r.Hash);
      if (h == by_hash.end()) {
        uploads.push_back(r);
        continue;
      }
      if (h->second->Size != r.Size) return fail(kStageMetadata, ErrInvalidMetadata);
      r.UploadedAt = h->second->UploadedAt;
      auto p = by_path.find(SyncLower(r.Path));
      // With the path matching as well, the exact cloud times win. The look-up by hash may have
      // found another file with the same content and a different time.
      if (p != by_path.end() && p->second->Hash == r.Hash) {
        r.ModifiedAt = p->second->ModifiedAt;
        r.UploadedAt = p->second->UploadedAt;
      }
    }
    op_->log.Infow("sync upload planned", "files", static_cast<std::uint64_t>(uploads.size()),
                   "metadata_files", static_cast<std::uint64_t>(next.Metadata.size()));
    Publish(kStageTransfer);
    auto times = UploadSnapshots(ctx_, remote, store, req_.AppID, actual_dir, uploads);
    if (!times) return fail(kStageTransfer, times.error());
    // Times come back by hash, so each record with that content gets the time, even if several
    // paths share one upload.
    for (FileRecord& r : next.Metadata) {
      if (auto t = times->find(r.Hash); t != times->end()) r.UploadedAt = t->second;
    }
    // The last point to stop before the cloud changes. Uploaded contents are not yet part of the
    // cloud's metadata here.
    if (ctx_.Done()) {
      out.result.AllowLaunch = false;
      return fail(kStageCommit, ctx_.Err());
    }
    Publish(kStageCommit);
    // Sends the revision that the comparison was based on together with the new records.
    auto committed = remote.UpdateMetadata(ctx_, req_.AppID, cloud.Revision, next.Metadata);
    if (!committed) return fail(kStageCommit, committed.error());
    // The commit has produced a new revision. Keeping the old one would make the saved baseline
    // disagree with the cloud.
    next.Revision = committed->Revision;
    op_->log.Infow("sync metadata committed", "revision", next.Revision, "files",
                   static_cast<std::uint64_t>(next.Metadata.size()));
    return Tail(store, std::move(next), recovering, std::move(out.result));
  }

  // USE_CLOUD: download into a file task, then apply it.
  std::unordered_map<std::string, const FileRecord*> local_by_path;
  for (const FileRecord& r : local) local_by_path.emplace(SyncLower(r.Path), &r);
  const std::string task_id = NewTaskID();
  std::vector<std::string> writes, deletes;
  std::vector<Download> downloads;
  // Serves as a set: only the presence of a key matters.
  std::unordered_map<std::string, bool> cloud_paths;
  for (const FileRecord& r : cloud.Metadata) {
    const std::string lower = SyncLower(r.Path);
    cloud_paths.emplace(lower, true);
    auto l = local_by_path.find(lower);
    if (l == local_by_path.end() || l->second->Hash != r.Hash) {
      // An existing file keeps its local spelling, so the write replaces it and does not create a
      // second file where letter case counts. The download record keeps the cloud's spelling.
      writes.push_back(l == local_by_path.end() ? r.Path : l->second->Path);
      Download d;
      d.Record = r;
      if (auto u = cloud.DownloadURLs.find(r.Hash); u != cloud.DownloadURLs.end()) {
        d.Location = u->second;
      }
      downloads.push_back(std::move(d));
    }
  }
  for (const FileRecord& r : local) {
    // Local files that the cloud lacks are removed. With cloud a:h1 and B:h2 and local b:h3 and
    // c:h4, the writes are "a" and "b" and the only delete is "c".
    if (!cloud_paths.count(SyncLower(r.Path))) deletes.push_back(r.Path);
  }
  op_->log.Infow("sync download planned", "write_files", static_cast<std::uint64_t>(writes.size()),
                 "delete_files", static_cast<std::uint64_t>(deletes.size()), "task_id", task_id);
  Publish(kStageTransfer);
  // The contents are fetched into the store first, so a broken download leaves the game directory
  // as it was.
  if (Error err = DownloadSnapshots(ctx_, remote, store, req_.AppID, downloads); err) {
    return fail(kStageTransfer, err);
  }
  if (ctx_.Done()) {
    out.result.AllowLaunch = false;
    return fail(kStageFileTask, ctx_.Err());
  }
  Publish(kStageFileTask);
  // The task is saved before the pending record that names it, which Tail writes. If the run stops
  // in between, no pending record points to this task.
  if (Error err = store.SaveFileTask(task_id, actual_dir, writes, deletes); err) {
    return fail(kStageFileTask, err);
  }
  next.HasFileOperations = true;
  next.TaskID = task_id;
  return Tail(store, std::move(next), recovering, std::move(out.result));
}

// Shared end of upload and download: saves the pending baseline, then lets RecoverTask carry it
// through. A normal run and a recovery after an interruption therefore take the same path.
RunSteps::Executed RunSteps::Tail(const Store& store, Baseline next, bool recovering,
                                  SyncResult result) {
  Executed out;
  out.result = std::move(result);
  // By now the cloud is committed or a file task is saved, so repeating the whole attempt after a
  // failure would be wrong.
  out.no_retry = true;
  auto fail = [&](const Stage& stage, Error err) {
    out.result.Stage = stage;
    out.err = std::move(err);
    return std::move(out);
  };
  Publish(kStagePending);
  if (ctx_.Done()) {
    out.result.AllowLaunch = false;
    return fail(kStagePending, ctx_.Err());
  }
  if (Error err = store.SavePending(next); err) {
    // A normal run has not touched game files yet and may still launch. During recovery the files
    // may be in an unfinished state, so the launch is blocked and a reason of its own is set.
    out.result.AllowLaunch = !recovering;
    if (recovering) out.result.Reason = kReasonRecoverySaveFailed;
    return fail(kStagePending, err);
  }
  op_->log.Infow("sync pending saved", "revision", next.Revision, "task_id", next.TaskID,
                 "has_file_operations", next.HasFileOperations);
  Publish(kStageApply);
  Result<RecoveryResult> applied = RecoverTask(ctx_, store, req_.InstallDir, s_.recovery_hooks());
  if (!applied) {
    // RecoveryFailure builds a new result, so the decision has to be carried over by hand.
    const Decision decision = out.result.Decision;
    out.result = RecoveryFailure(applied.error());
    out.result.Decision = decision;
    out.err = applied.error();
    return out;
  }
  if (applied->State == kRecoveryNeedsUser) {
    // The prepared task could not be applied as it stands. Voiding it lets the launch go ahead; if
    // even that fails, the launch is blocked.
    Result<std::string> voided = store.VoidPendingTask();
    if (!voided) {
      out.result.AllowLaunch = false;
      return fail(kStageRecovery, voided.error());
    }
    out.result.Reason = kReasonCloudValidationFailed;
    out.result.AllowLaunch = true;
    return fail(kStageApply, applied->Detail);
  }
  out.result.Outcome = kOutcomeSucceeded;
  // A clean-up failure does not undo the success; it is only attached to the result.
  if (applied->State == kRecoveryCleanupFailed) {
    out.result.Stage = kStageCleanup;
    out.result.CleanupError = applied->Detail;
  } else {
    out.result.Stage = kStagePromote;
  }
  return out;
}

SyncOutcome RunSteps::Finishing(SyncOutcome out) {
  SyncResult& r = out.result;
  // A run whose context has ended fails and blocks the launch, whatever it
  // did before: nobody waits for it any more, or its account is gone.
  if (ctx_.Done()) {
    r.Outcome = kOutcomeFailed;
    r.AllowLaunch = false;
    out.err = ctx_.Err();
  }
  // Follows the context check so that the reason matches the final error. The result is passed
  // along because its stage, and a reason set by Tail, belong to the picture.
  if (out.err) {
    r.Reason = FailureReasonOf(r, out.err);
    r.Message = FailureMessage(r.Reason);
  }
  const logging::Logger& log = op_->log;
  LogFailure(
      log, "sync failed", out.err,
      {{"stage", r.Stage.str()}, {"reason", r.Reason.str()}, {"allow_launch", r.AllowLaunch}});
  LogFailure(log, "sync cleanup failed", r.CleanupError, {{"stage", r.Stage.str()}});
  log.WithCost(op_->started)
      .Infow("sync finished", "outcome", r.Outcome.str(), "stage", r.Stage.str(), "decision",
             r.Decision.str(), "reason", r.Reason.str(), "allow_launch", r.AllowLaunch);
  // Comes last, when outcome, reason and message are final, so the operation is closed with the
  // same result that the caller receives.
  s_.Finish(*op_, r);
  return out;
}

}  // namespace lumora::pcsave
