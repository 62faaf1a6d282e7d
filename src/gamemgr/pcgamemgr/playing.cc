// The table of playing games as other modules ask about it, `Stop` and the
// return of a game to READY_TO_PLAY.
//
// A stop whose process group cannot be ended answers the group's error, and
// the game stays in the table and recorded as PLAYING: it still runs. This
// holds also for a game without cloud-save signals, whose stop error would
// otherwise be dropped and the game marked READY_TO_PLAY while it runs.

#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/scopex/scope_exit.h"
#include "gamemgr/pcgamemgr/internal/log.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/process_reports/process_reports.h"
#include "platform/process_group/process_group.h"
#include "records/game_repo/store.h"

namespace lumora::gamemgr::pcgamemgr {

namespace {

namespace m = apis::lumpc::m;

using internal::Log;

// A bundle entry has a pid but no process group, so either one is enough.
bool HasProcessOf(const PlayingGameEntry& e) { return e.pg != nullptr || e.wrapper_pid != 0; }

}  // namespace

bool Manager::HasLegacyLumSDKGames() const {
  const bool multi = buildinfo::SupportsMultiAccount();
  bool found = false;
  ForEachPlaying([&](std::uint64_t, const PlayingGameEntryPtr& e) {
    // The walk has no early end; once a match is found, the remaining entries are passed over.
    if (found || e->client_id.empty() || !HasProcessOf(*e)) return;
    // In a multi-account build a game stops counting once its save_exited flag is set. In other
    // builds it counts until its entry leaves the table.
    if (multi && e->save_exited.load()) return;
    found = true;
  });
  return found;
}

bool Manager::HasProcessID(const std::string& client_id, int pid) const {
  // Entries may have an empty client id, and an empty question would match them.
  if (client_id.empty()) return false;
  bool found = false;
  ForEachPlaying([&](std::uint64_t, const PlayingGameEntryPtr& e) {
    if (found || e->client_id != client_id || !e->pg) return;
    Result<bool> has = e->pg->HasProcess(pid);
    // A group that cannot be queried counts as not having the process, and the walk goes on to the
    // next entry.
    found = has && *has;
  });
  return found;
}

bool Manager::HasRunningGamesForUser(std::uint64_t user_id) const {
  bool found = false;
  ForEachPlaying([&](std::uint64_t, const PlayingGameEntryPtr& e) {
    if (e->account_user_id == user_id && HasProcessOf(*e)) found = true;
  });
  return found;
}

// The entry goes before the record is finalized, so whoever receives the READY_TO_PLAY push no
// longer finds this one in the table.
void Manager::ClearPlaying(const Context& ctx, std::uint64_t app_id,
                           const PlayingGameEntryPtr& entry) {
  process_reports::StopPlayingGameWatcher(entry->window_watch, ctx);
  (void)RemovePlayingIf(app_id, entry);
  FinalizeGameReadyToPlay(ctx, app_id, "stop");
}

// Takes one of four ways: the local monitor for a game without an entry, the entry's own stop
// function, a process group whose exit is handled elsewhere, or a plain process group that is
// cleared here.
Error Manager::Stop(const Context& ctx, std::uint64_t app_id) {
  PlayingGameEntryPtr entry = GetPlaying(app_id);
  if (!entry) {
    auto [handled, err] = play_ops_.stop_local(ctx, app_id);
    (void)handled;
    return err;
  }
  if (entry->stop) {
    if (Error err = entry->stop(ctx)) return err;
    ClearPlaying(ctx, app_id, entry);
    return Error();
  }
  // This branch does not clear the entry; it waits until exit handling is done. If save_exited is
  // already set, the group is not stopped again. A context that ends during the wait gives its
  // error.
  if (entry->pg && entry->exit_handled) {
    if (!entry->save_exited.load()) {
      if (Error err = entry->pg->Stop()) {
        Log().Warnw("stop game process group failed", "app_id", app_id, "error", err.message());
        return err;
      }
    }
    if (!entry->exit_handled->Done().Wait(ctx)) return ctx.Err();
    return Error();
  }
  if (entry->pg) {
    if (Error err = entry->pg->Stop()) {
      Log().Warnw("stop game process group failed", "app_id", app_id, "error", err.message());
      return err;
    }
  }
  ClearPlaying(ctx, app_id, entry);
  return Error();
}

bool Manager::BeginPlayFinalize(std::uint64_t app_id) {
  std::lock_guard lock(play_finalize_mu_);
  // insert reports false when the id is already present, so a second trigger for the same app
  // returns instead of waiting.
  return play_finalize_active_.insert(app_id).second;
}

void Manager::FinishPlayFinalize(std::uint64_t app_id) {
  std::lock_guard lock(play_finalize_mu_);
  play_finalize_active_.erase(app_id);
}

void Manager::FinalizeGameReadyToPlay(const Context& ctx, std::uint64_t app_id,
                                      std::string_view trigger) {
  if (!BeginPlayFinalize(app_id)) return;
  // Set up after the claim succeeded, so a trigger that was turned away does not clear the mark of
  // the running one.
  core::scopex::ScopeExit finish{[this, app_id] { FinishPlayFinalize(app_id); }};
  const std::string trig(trigger);
  Result<PCGamePtr> pc = store_.GetPC(app_id);
  if (!pc) {
    Log().Warnw("load pc game before ready failed", "app_id", app_id, "trigger", trig, "error",
                pc.error().message());
    return;
  }
  if (!(*pc)->IsLocal()) {
    // A failed sync is logged and does not stop the return to ready; the stored record is used.
    if (Error err = play_ops_.sync_meta(ctx, app_id)) {
      Log().Warnw("sync pc game meta before ready failed", "app_id", app_id, "trigger", trig,
                  "error", err.message());
    }
    // Read again so that the status is set on the record as it stands after the sync.
    pc = store_.GetPC(app_id);
    if (!pc) {
      Log().Warnw("load pc game after meta sync failed", "app_id", app_id, "trigger", trig, "error",
                  pc.error().message());
      return;
    }
  }
  // A status other than PLAYING is left alone, so a repeated finalize sends no second push.
  if ((*pc)->Status() != m::Game_Status_PLAYING) return;
  (*pc)->SetStatus(m::Game_Status_READY_TO_PLAY);
  if (Error err = store_.SavePC({*pc})) {
    Log().Warnw("save ready status failed", "app_id", app_id, "trigger", trig, "error",
                err.message());
    return;
  }
  // Sent after the save succeeded, with PLAYING as the previous status and 0 as the pid.
  SendGameStatusUpdate(ctx, *pc, m::Game_Status_PLAYING, 0);
}

}  // namespace lumora::gamemgr::pcgamemgr
