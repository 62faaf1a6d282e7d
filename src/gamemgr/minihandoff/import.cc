/*
 * Validates one hand-off per import and turns the failure into a stored attempt, a log-ready error
 * and a telemetry event. ImportMiniHandoff does the work: it carries a stage name along its steps,
 * and that name ends up in the recorded attempt, the error kind and the event.
 * ResumeTransferredMiniHandoffs calls it for each unfinished hand-off it finds on disk, holding no
 * lock of its own at that moment. The import lock is taken before MiniTaskMu, and the lock over
 * the replaceable operations is held only long enough to copy one of them.
 */
#include "gamemgr/minihandoff/import.h"

#include <errno.h>

#include <charconv>
#include <chrono>
#include <mutex>

#include "core/context/context.h"
#include "core/logging/logging.h"
#include "core/textx/textx.h"
#include "gamemgr/minihandoff/install_path.h"
#include "gamemgr/minihandoff/internal/files.h"
#include "gamemgr/minihandoff/tasks.h"
#include "records/game_repo/store.h"

namespace lumora::gamemgr::minihandoff {
namespace {

namespace game_repo = records::game_repo;
using core::textx::TrimSpace;
using internal::IsNotExist;

// These names are also data: they are sent as "stage" in the event, stored in a hand-off's last
// attempt and compared in MiniHandoffImportErrorKind, so changing one changes all three.
constexpr std::string_view kStageValidateID = "validate_handoff_id";
constexpr std::string_view kStageReadHandoff = "read_handoff";
constexpr std::string_view kStageReadResult = "read_result";
constexpr std::string_view kStageValidate = "validate_handoff";

// Allocated once and never deleted, so the mutex stays usable for a thread that still imports
// while static objects are destroyed at exit.
std::mutex& ImportMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// The replaceable operations.
struct Bindings {
  std::mutex mu;
  ReportEventFn report;               // guarded by mu; null: the default
  ValidateInstallDirFn validate_dir;  // guarded by mu; null: the default
};

Bindings& B() {
  static Bindings* b = new Bindings();
  return *b;
}

void DefaultReport(std::string_view name, const track::Fields& args, std::string_view id) {
  track::UploadEvent(name, args, {track::WithField("handoff_id", std::string(id))});
}

// The function is copied under the lock and called after its release, so a replacement may itself
// call a setter without deadlocking, and a slow report blocks nobody.
void Report(std::string_view name, const track::Fields& args, std::string_view id) {
  ReportEventFn fn;
  {
    std::lock_guard lock(B().mu);
    fn = B().report;
  }
  if (fn) {
    fn(name, args, id);
  } else {
    DefaultReport(name, args, id);
  }
}

Error ValidateInstallDir(std::string_view dir, std::string_view drive, std::string_view folder) {
  ValidateInstallDirFn fn;
  {
    std::lock_guard lock(B().mu);
    fn = B().validate_dir;
  }
  return fn ? fn(dir, drive, folder) : ValidateInstallDirForDrive(dir, drive, folder);
}

// The comparison is exact and case-sensitive: "Downloaded" is not a known phase.
bool KnownPhase(std::string_view p) {
  return p == kPhaseAccepted || p == kPhaseDownloaded || p == kPhaseTransferred ||
         p == kPhaseRejectedConflict || p == kPhaseRejectedExisting;
}

bool Absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// Searches the error and the causes wrapped in it, so a system error number is still found after
// errors::Wrap has put text in front of it.
bool HasErrno(const Error& err, std::initializer_list<int> numbers) {
  return errors::Walk(err, [&](const Error& e) {
    const auto* se = dynamic_cast<const errors::SysError*>(e.info());
    if (se == nullptr) return false;
    for (int n : numbers) {
      if (se->number() == n) return true;
    }
    return false;
  });
}

// The receipt of `id` and its hand-off's checks; the caller holds the
// import lock. Never a take-over here: the returned hand-off stays empty.
struct Lookup {
  Error err;
  std::string outcome = "failed";
  Handoff handoff;
};

Lookup LookupReceiptLocked(std::string_view id) {
  Lookup out;
  Result<Handoff> h = ReadHandoffReceipt(id);
  if (!h) {
    out.err = errors::Wrap(h.error(), "read mini handoff result");
    return out;
  }
  // The stored hand-off must satisfy the same rules as a hand-off file. It is not copied into the
  // result, so the event of such an import carries no app, package or phase.
  out.err = ValidateMiniHandoff(id, *h);
  if (!out.err) out.err = ErrTakeOverUnsupported;
  return out;
}

Lookup LookupReceipt(const Context&, std::string_view id) {
  // The lock ends with this call. The import's later recording step takes the same mutex itself,
  // so it must not still be held then.
  std::lock_guard lock(MiniTaskMu());
  return LookupReceiptLocked(id);
}

// The stem of a "<stem>.json" file name, or none.
std::optional<std::string_view> JSONStem(std::string_view name) {
  // The extension is what follows the last dot.
  const std::size_t dot = name.rfind('.');
  // "a.b.json" gives "a.b", while "a.json.tmp" gives none because its last dot starts ".tmp". The
  // result is a view into `name` and must not outlive it.
  if (dot == std::string_view::npos || name.substr(dot) != ".json") return std::nullopt;
  return name.substr(0, dot);
}

// Accepts decimal digits only, so signs and spaces give none. Leading zeros pass ("042" is 42),
// and a number beyond 64 bits, such as 18446744073709551616, gives none instead of wrapping.
std::optional<std::uint64_t> ParseAppID(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whether the start-up pass retries a "downloaded" hand-off: its game's PC
// record waits for it (a pending finalization, or for a pre-downloaded
// hand-off also a completed pre-download) and matches it.
bool DownloadedEligible(game_repo::Store& store, const Handoff& h) {
  // A failed lookup and an absent record both mean "do not retry"; the hand-off file stays as it
  // is.
  Result<game_repo::PCGamePtr> pc = store.GetPC(h.app_id);
  if (!pc || !*pc) return false;
  const bool waiting =
      MiniHandoffFinalizationPending(**pc) || (h.pre_downloaded && MiniPreDownloadedPC(**pc));
  return waiting && MiniHandoffGameMatches(**pc, h);
}

}  // namespace

void SetReportMiniHandoffEvent(ReportEventFn fn) {
  std::lock_guard lock(B().mu);
  B().report = std::move(fn);
}

void SetValidateMiniInstallDir(ValidateInstallDirFn fn) {
  std::lock_guard lock(B().mu);
  B().validate_dir = std::move(fn);
}

// The checks run from the record's own fields to the install directory, and the first failure is
// returned. So an empty install_dir is reported as a path that is not absolute, not as a mismatch.
// Wrapping a null error keeps it null, which is how a valid hand-off passes.
Error ValidateMiniHandoff(std::string_view id, const Handoff& h) {
  if (h.schema_version != 1 || h.handoff_id != id) return ErrInvalidSchema;
  if (h.app_id == 0 || h.package_id == 0) return ErrEmptyIdentity;
  if (TrimSpace(h.package_version).empty() || TrimSpace(h.game_name).empty() ||
      TrimSpace(h.install_folder_name).empty() || TrimSpace(h.manifest_id).empty()) {
    return ErrMissingMetadata;
  }
  if (!KnownPhase(h.phase)) return ErrInvalidPhase;
  if (!Absolute(h.install_dir) || !Absolute(h.staging_root) || !Absolute(h.game_dir) ||
      !Absolute(h.cache_dir)) {
    return ErrStagingNotAbsolute;
  }
  return errors::Wrap(ValidateInstallDir(h.install_dir, h.install_disk, h.install_folder_name),
                      "invalid mini handoff install dir");
}

// Cause comes before stage: a cancelled or missing-file error keeps its kind even at a validation
// stage. A validation failure of a receipt happens at "read_result" and is therefore
// "operation_failed".
std::string MiniHandoffImportErrorKind(std::string_view stage, const Error& err) {
  if (errors::Is(err, core::context::ErrCanceled)) return "canceled";
  if (IsNotExist(err)) return "not_found";
  if (stage == kStageValidateID || stage == kStageValidate) return "invalid_handoff";
  return "operation_failed";
}

void RecordMiniHandoffError(const std::string& path, std::string_view id, std::string_view stage,
                            const Error& err) {
  // Held from the read to the write, so a change made by another holder of this lock cannot be
  // overwritten with older contents.
  std::lock_guard lock(MiniTaskMu());
  Result<Handoff> h = ReadMiniHandoff(path);
  // The file is read afresh rather than taken from the caller, since its phase may have changed
  // meanwhile. One that is unreadable, names another id or is in a closed phase is left untouched.
  if (!h || h->handoff_id != id || (h->phase != kPhaseDownloaded && h->phase != kPhaseAccepted)) {
    return;
  }
  HandoffAttempt attempt = h->last_attempt.value_or(HandoffAttempt{1, "", ""});
  attempt.stage = std::string(stage);
  const std::string& msg = err.message();
  // The text of the error refines the stage. The second test runs last, so a message containing
  // both phrases is stored as "move_cache".
  if (msg.find("move game files:") != std::string::npos) attempt.stage = "move_game";
  if (msg.find("move composer cache:") != std::string::npos) attempt.stage = "move_cache";
  // A file held by another program, as this system reports it.
  if (HasErrno(err, {EBUSY, ETXTBSY})) {
    attempt.error_code = "file_in_use";
  } else if (HasErrno(err, {EACCES, EPERM})) {
    attempt.error_code = "access_denied";
  } else {
    attempt.error_code = "receive_failed";
  }
  h->last_attempt = std::move(attempt);
  if (Error werr = WriteMiniHandoffAtomically(path, *h); werr) {
    logging::Named("gamemgr.MiniHandoffResult")
        .WithError(werr)
        .Warnw("write attempt failure failed", "handoff_id", std::string(id));
  }
}

Result<game_repo::GamePtr> ImportMiniHandoff(const Context& ctx, std::string_view id) {
  const auto started = std::chrono::steady_clock::now();
  std::string stage(kStageValidateID);
  std::string outcome = "failed";
  Handoff in_hand;
  Error err;

  // The steps sit in a lambda so that each early return still reaches the event below, and so that
  // the import lock is released before the report is made.
  [&] {
    if (!ValidHandoffID(id)) {
      err = ErrInvalidImportID;
      return;
    }
    // Taken after the id check, so a malformed id is refused without waiting for a running import.
    std::lock_guard import_lock(ImportMu());
    Result<std::string> path = MiniHandoffFilename(id);
    // Writes only once a hand-off has been read: with no hand-off file `in_hand` stays empty, and
    // a failed import creates nothing on disk.
    auto record = [&] {
      if (err && path && !in_hand.handoff_id.empty()) {
        RecordMiniHandoffError(*path, id, stage, err);
      }
    };

    stage = kStageReadHandoff;
    // A failure to build the path becomes a failed read, so both go through the same error branch.
    Result<Handoff> h = path ? ReadMiniHandoff(*path) : Result<Handoff>(Fail(path.error()));
    if (!h) {
      if (IsNotExist(h.error())) {
        stage = kStageReadResult;
        Lookup found = LookupReceipt(ctx, id);
        outcome = found.outcome;
        in_hand = std::move(found.handoff);
        err = found.err;
      } else {
        err = h.error();
      }
      record();
      return;
    }
    in_hand = std::move(*h);

    stage = kStageValidate;
    err = ValidateMiniHandoff(id, in_hand);
    // A hand-off that passes every check still cannot be taken over here.
    if (!err) err = ErrTakeOverUnsupported;
    record();
  }();

  track::Fields args;
  args["status"] = std::string("failed");
  args["stage"] = stage;
  args["duration_ms"] =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count());
  args["outcome"] = outcome;
  // Zero or empty values are left out, so the event shows no identity when no hand-off was read.
  if (in_hand.app_id != 0) args["app_id"] = in_hand.app_id;
  if (in_hand.package_id != 0) args["package_id"] = in_hand.package_id;
  if (!in_hand.phase.empty()) args["phase"] = in_hand.phase;
  args["error_kind"] = MiniHandoffImportErrorKind(stage, err);
  Report(kImportResultEvent, args, id);
  return Fail(err);
}

void ResumeTransferredMiniHandoffs(const Context& ctx, game_repo::Store& store) {
  const logging::Logger log = logging::Named("gamemgr.ResumeMiniHandoffs");
  Result<std::string> dir = HandoffDirectory();
  if (!dir) return;

  // 1. The task files: read (an invalid one is logged) and compared with the
  // game's record, which no task matches here.
  if (Result<std::vector<internal::DirEntry>> tasks = internal::ListDir(*dir + "/install-tasks");
      tasks) {
    for (const internal::DirEntry& e : *tasks) {
      if (e.is_dir) continue;
      const std::optional<std::string_view> stem = JSONStem(e.name);
      if (!stem) continue;
      const std::optional<std::uint64_t> app_id = ParseAppID(*stem);
      if (!app_id) continue;
      Result<MiniInstallTask> task = [&] {
        // Held for one file at a time and released before the store is queried.
        std::lock_guard lock(MiniTaskMu());
        return ReadMiniTask(*app_id);
      }();
      if (!task) {
        log.WithError(task.error()).Warnw("read Mini ownership failed", "app_id", *app_id);
        continue;
      }
      if (Result<game_repo::PCGamePtr> pc = store.GetPC(*app_id); pc && *pc) {
        (void)MiniTaskMatches(**pc, *task);
      }
    }
  }

  // 2. The hand-offs.
  Result<std::vector<internal::DirEntry>> entries = internal::ListDir(*dir);
  if (!entries) {
    // A missing directory is the normal state when there are no hand-offs, so it is not logged.
    if (!IsNotExist(entries.error())) {
      log.WithError(entries.error()).Warn("read handoff directory failed");
    }
    return;
  }
  for (const internal::DirEntry& e : *entries) {
    if (e.is_dir) continue;
    const std::optional<std::string_view> stem = JSONStem(e.name);
    if (!stem || !ValidHandoffID(*stem)) continue;
    const std::string id(*stem);
    // This copy only decides whether to retry; ImportMiniHandoff reads the file again under the
    // import lock.
    Result<Handoff> h = ReadMiniHandoff(*dir + "/" + e.name);
    if (!h) {
      log.WithError(h.error()).Warnw("read handoff marker failed", "handoff_id", id);
      continue;
    }
    bool retry = h->phase == kPhaseTransferred || h->phase == kPhaseAccepted;
    if (h->phase == kPhaseDownloaded) retry = DownloadedEligible(store, *h);
    if (!retry) continue;
    if (Result<game_repo::GamePtr> got = ImportMiniHandoff(ctx, id); !got) {
      log.WithError(got.error()).Warnw("resume handoff failed", "handoff_id", id);
    }
  }
}

}  // namespace lumora::gamemgr::minihandoff
