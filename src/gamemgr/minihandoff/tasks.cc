/*
 * Revokes a game's hand-offs together with its task file, and answers the checks and hooks around
 * a compose. A revocation enters through RevokeMiniHandoffs, which takes MiniTaskMu and runs
 * RevokeLocked; that reads the task, closes the game's open hand-offs and removes the task file
 * last. With this order a revocation that stops early leaves the task on disk, so a later run can
 * still find the hand-off it names. The mutex is not recursive: the entry points lock it, and the
 * helpers and ReadMiniTask must not.
 */
#include "gamemgr/minihandoff/tasks.h"

#include "core/boltdb/boltdb.h"
#include "core/logging/logging.h"
#include "gamemgr/minihandoff/install_path.h"
#include "gamemgr/minihandoff/internal/files.h"
#include "gamemgr/minihandoff/internal/json_fields.h"
#include "records/game_repo/store.h"

namespace lumora::gamemgr::minihandoff {
namespace {

namespace game_repo = records::game_repo;
namespace m = apis::lumpc::m;
using internal::IsNotExist;

// Compares exactly, so "Active" is refused.
bool ValidTaskState(std::string_view s) {
  return s == kTaskActive || s == kTaskPaused || s == kTaskFailed || s == kTaskAwaitingReceipt;
}

bool OpenPhase(std::string_view phase) {
  return phase == kPhaseAccepted || phase == kPhaseTransferred || phase == kPhaseDownloaded;
}

Result<MiniInstallTask> DecodeTask(std::string_view text) {
  ASSIGN_OR_RETURN(std::optional<internal::Fields> f, internal::ParseObject(text));
  MiniInstallTask t;
  // Text "null" gives a default task and no error, as a missing "handoff" key gives a default
  // hand-off; ReadMiniTask's checks decide whether the result is usable.
  if (!f) return t;
  ASSIGN_OR_RETURN(std::optional<internal::Fields> h, f->Object("handoff"));
  if (h) RETURN_IF_ERROR(internal::DecodeHandoffObject(*h, t.handoff));
  RETURN_IF_ERROR(f->Text("state", t.state));
  RETURN_IF_ERROR(f->Text("failure_reason", t.failure_reason));
  return t;
}

// Marks an open hand-off revoked and writes it back; other phases stay. A
// record that cannot be written back is deleted instead.
Error RevokeRecord(const std::string& path, Handoff h) {
  // Also makes a repeated revocation harmless: the phase set below is not an open one, so a second
  // pass returns here without a write.
  if (!OpenPhase(h.phase)) return nullptr;
  h.phase = std::string(kPhaseRejectedConflict);
  h.reason = "revoked";
  if (WriteMiniHandoffAtomically(path, h) == nullptr) return nullptr;
  // An absent file is as good as a deleted one, since the aim is that no open record stays behind.
  if (Error err = internal::RemoveFile(path); err && !IsNotExist(err)) return err;
  return nullptr;
}

// The whole revocation of `app_id`; the caller holds MiniTaskMu.
Error RevokeLocked(std::uint64_t app_id) {
  // 1. The game's task, when it has a valid one.
  Result<MiniInstallTask> task = ReadMiniTask(app_id);
  // Any failure of the read counts as no task, an invalid file included. Such a file is left on
  // disk, and directory failures below are then not reported.
  const bool had_task = task.has_value();

  // 2. The hand-off directory.
  Result<std::string> found_dir = HandoffDirectory();
  if (!found_dir) return had_task ? found_dir.error() : nullptr;
  const std::string& dir = *found_dir;
  std::vector<internal::DirEntry> entries;
  if (Result<std::vector<internal::DirEntry>> listed = internal::ListDir(dir); listed) {
    entries = std::move(*listed);
  } else if (!IsNotExist(listed.error()) && had_task) {
    // An absent directory leaves `entries` empty and the steps below go on. Another listing
    // failure does the same when there is no task, and the function then ends with success after
    // the loop.
    return listed.error();
  }

  // 3. Every readable hand-off of the game.
  for (const internal::DirEntry& e : entries) {
    if (e.is_dir || !e.name.ends_with(".json")) continue;
    // 5 is the length of ".json": "ab.json" has 7 characters, so the stem is the first 2. The view
    // points into e.name, which outlives this pass of the loop.
    const std::string_view stem = std::string_view(e.name).substr(0, e.name.size() - 5);
    if (!ValidHandoffID(stem)) continue;
    const std::string path = dir + "/" + e.name;
    Result<Handoff> h = ReadMiniHandoff(path);
    // The game of an unreadable file is unknown, so it is passed over here; step 4 deals with it
    // if the task names it.
    if (!h || h->app_id != app_id) continue;
    RETURN_IF_ERROR(RevokeRecord(path, std::move(*h)));
  }

  if (!had_task) return nullptr;

  // 4. The hand-off the task names: revoked when it is this game's, deleted
  // when it cannot be read or decoded.
  if (ValidHandoffID(task->handoff.handoff_id)) {
    const std::string path = dir + "/" + task->handoff.handoff_id + ".json";
    Result<Handoff> h = ReadMiniHandoff(path);
    if (h) {
      // Usually the loop has already closed this record; RevokeRecord then sees a closed phase and
      // does nothing.
      if (h->app_id == app_id) RETURN_IF_ERROR(RevokeRecord(path, std::move(*h)));
    } else if (!IsNotExist(h.error())) {
      // Only the task's reference ties this unreadable file to the game, which is why the loop
      // could not delete it.
      if (Error err = internal::RemoveFile(path); err && !IsNotExist(err)) return err;
    }
  }

  // 5. The task file itself.
  ASSIGN_OR_RETURN(std::string task_path, MiniTaskFilename(app_id));
  if (Error err = internal::RemoveFile(task_path); err && !IsNotExist(err)) return err;
  return nullptr;
}

// The game record of `app_id`, or null when the store has none.
Result<game_repo::GamePtr> LoadGame(game_repo::Store& store, std::uint64_t app_id) {
  Result<game_repo::GamePtr> game = store.Get(app_id);
  if (!game) {
    // Not-found becomes a null pointer inside a successful result, so callers can tell "no record"
    // from a store that failed.
    if (errors::Is(game.error(), core::boltdb::ErrNotFound)) return game_repo::GamePtr();
    return Fail(game.error());
  }
  return game;
}

}  // namespace

// Allocated once and never destroyed, so code still running during process exit can lock it.
std::mutex& MiniTaskMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

Result<std::string> MiniTaskFilename(std::uint64_t app_id) {
  ASSIGN_OR_RETURN(std::string dir, HandoffDirectory());
  return dir + "/install-tasks/" + std::to_string(app_id) + ".json";
}

Result<MiniInstallTask> ReadMiniTask(std::uint64_t app_id) {
  ASSIGN_OR_RETURN(std::string path, MiniTaskFilename(app_id));
  ASSIGN_OR_RETURN(std::string data, ReadHandoffFile(path));
  ASSIGN_OR_RETURN(MiniInstallTask task, DecodeTask(data));
  const Handoff& h = task.handoff;
  // The file name is not enough: 42.json holding a hand-off of app 43 is refused. Ownership is
  // tested before the state, so a file wrong in both reports ownership.
  if (h.app_id != app_id || !ValidHandoffID(h.handoff_id) || h.package_id == 0 ||
      h.manifest_id.empty()) {
    return Fail(ErrInvalidTaskOwnership);
  }
  if (!ValidTaskState(task.state)) return Fail(ErrInvalidTaskState);
  return task;
}

// As this is constant, ReserveNormalComposeStart answers false for any active composer that gets
// past its change check.
bool MiniTaskOwnsPC(const game_repo::PCGame&) { return false; }

bool MiniTaskMatches(const game_repo::PCGame&, const MiniInstallTask&) { return false; }

bool MiniPCActive(const game_repo::PCGame& pc) {
  const records::model::ComposerPtr c = pc.Composer();
  if (!c) return false;
  return c->Status() == m::Composer_Status_PREPARING || c->Status() == m::Composer_Status_DOING;
}

// Takes no lock and records nothing, so two composes of one game both pass; the deciding check is
// ReserveNormalComposeStart.
Result<std::function<void()>> ReserveNormalCompose(const Context&, std::uint64_t) {
  return std::function<void()>([] {});
}

Result<bool> ReserveNormalComposeStart(const Context&, game_repo::Store& store,
                                       std::uint64_t app_id, const game_repo::GamePtr& prepared,
                                       bool treated_not_installed) {
  std::lock_guard lock(MiniTaskMu());
  ASSIGN_OR_RETURN(game_repo::GamePtr game, LoadGame(store, app_id));
  if (game) {
    const game_repo::PCGamePtr pc = game->PC();
    if (pc->Status() != m::Game_Status_NOT_INSTALLED) {
      // Compares the pointers, not the contents, so a copy with equal fields is refused too. This
      // comes before the activity test: a changed game is an error even while an install runs.
      if (game != prepared || treated_not_installed) return Fail(ErrPCGameChanged);
      if (MiniPCActive(*pc) && !MiniTaskOwnsPC(*pc)) return false;
    }
  }
  return true;
}

Error RevokeMiniHandoffs(std::uint64_t app_id) {
  Error err;
  {
    // The block ends before the logging, so that the lock is not held while the log is written.
    std::lock_guard lock(MiniTaskMu());
    err = RevokeLocked(app_id);
  }
  if (err) {
    logging::Named("gamemgr")
        .WithError(RedactLogPaths(err))
        .Warnw("clean revoked Mini history failed", "app_id", app_id);
  }
  return err;
}

Error RevokeMiniTaskForPC(const game_repo::PCGamePtr& pc) {
  if (!pc || pc->AppID() == 0) return nullptr;  // no game (any more)
  (void)RevokeMiniHandoffs(pc->AppID());
  return nullptr;
}

HookResult PauseMiniTask(const Context&, game_repo::Store& store, std::uint64_t app_id) {
  std::lock_guard lock(MiniTaskMu());
  Result<game_repo::PCGamePtr> pc = store.GetPC(app_id);
  // Not-found is handled as a failure here, while ResumeMiniTask lets it through.
  if (!pc) return HookResult{true, pc.error()};
  return HookResult{};
}

HookResult ResumeMiniTask(const Context&, game_repo::Store& store, std::uint64_t app_id,
                          std::uint64_t, const std::string&, records::model::Action action) {
  // Tested before the lock and the store, so other actions pass even when the store fails.
  if (action != m::Composer_Action_INSTALL) return HookResult{};
  std::lock_guard lock(MiniTaskMu());
  Result<game_repo::PCGamePtr> pc = store.GetPC(app_id);
  if (!pc) {
    if (errors::Is(pc.error(), core::boltdb::ErrNotFound)) return HookResult{};
    return HookResult{true, pc.error()};
  }
  return HookResult{};
}

}  // namespace lumora::gamemgr::minihandoff
