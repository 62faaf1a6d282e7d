// The start-up reset and the shutdown stop of the PC game manager.
//
// ResetStatus brings the stored records back to rest after the previous run
// ended, however it ended: a compose that was PREPARING or DOING is PAUSED,
// a game that was PLAYING is READY_TO_PLAY, and an uninstall that was under
// way (or had failed) runs again. The mini downloader's unfinished hand-offs
// are checked first. The reset runs on its own task; the caller waits at most
// its time-out and the reset goes on after that.
//
// StopAnything ends everything the manager runs at shutdown: it blocks the
// cloud saves of all games, takes the launch lock exclusively (so launches in
// progress end first and no new one starts), then in parallel shuts the
// managed instances down, stops every playing managed game (waiting for its
// after-exit save step) and pauses every composing game, and finally waits
// for the instance-save leases. Local-source games keep running.

#include <chrono>
#include <exception>
#include <vector>

#include "core/api_errors/recover.h"
#include "core/boltdb/boltdb.h"
#include "core/logging/logging.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/tasks.h"
#include "gamemgr/minihandoff/import.h"
#include "gamemgr/pcgamemgr/cloudsave.h"
#include "gamemgr/pcgamemgr/instances.h"
#include "gamemgr/pcgamemgr/internal/log.h"
#include "gamemgr/pcgamemgr/leases.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "records/game_repo/store.h"

namespace lumora::gamemgr::pcgamemgr {

namespace {

namespace m = apis::lumpc::m;
using namespace std::chrono_literals;

constexpr auto kInstanceShutdownLimit = 20s;

using internal::Log;
const logging::Logger& ResetLog() {
  static const logging::Logger& l = *new logging::Logger(logging::Named("gamemgr.Reset"));
  return l;
}

bool ComposerBusy(m::Composer_Status s) {
  return s == m::Composer_Status_PREPARING || s == m::Composer_Status_DOING;
}

}  // namespace

void Manager::ResetStatus(std::chrono::nanoseconds timeout) {
  auto [ctx, cancel] = context::WithTimeout(Context(), timeout);
  const bool started = GoTracked("pcgamemgr-reset", [this, cancel = cancel] {
    RunResetStatus();
    cancel();
  });
  if (!started) {
    cancel();
    ResetLog().Warn("reset failed: the reset task could not start");
    return;
  }
  ctx.Wait();
  if (errors::Is(ctx.Err(), context::ErrDeadlineExceeded)) {
    ResetLog().WithError(ctx.Err()).Warn("reset failed");
  }
}

void Manager::RunResetStatus() {
  minihandoff::ResumeTransferredMiniHandoffs(Context(), store_);

  Result<std::vector<records::game_repo::GamePtr>> games = store_.List();
  if (!games) {
    ResetLog().WithError(games.error()).Warn("failed to list games");
    return;
  }
  std::vector<records::game_repo::GamePtr> save;
  std::vector<std::uint64_t> uninstall;
  for (const records::game_repo::GamePtr& g : *games) {
    if (!g->HasPCGame()) continue;
    PCGamePtr pc = g->PC();
    records::model::ComposerPtr comp = pc->Composer();
    bool changed = false;
    if (pc->Status() == m::Game_Status_COMPOSING) {
      if (ComposerBusy(comp->Status())) {
        comp->SetStatus(m::Composer_Status_PAUSED);
        changed = true;
      }
      if (comp->Action() == m::Composer_Action_UNINSTALL) uninstall.push_back(g->AppID());
    } else if (pc->Status() == m::Game_Status_PLAYING) {
      pc->SetStatus(m::Game_Status_READY_TO_PLAY);
      changed = true;
    }
    if (changed) save.push_back(g);
  }
  if (!save.empty()) {
    if (Error err = store_.Save(save)) ResetLog().WithError(err).Warn("failed to save games");
  }
  for (std::uint64_t id : uninstall) {
    if (Error err = Uninstall(Context(), id)) {
      ResetLog().Warnw("failed to uninstall game", "app_id", id, "error", err.message());
    }
  }
}

bool Manager::ShouldStopPlayingGameOnShutdown(const Context&, std::uint64_t app_id) {
  Result<PCGamePtr> pc = store_.GetPC(app_id);
  if (!pc) {
    Log().Warnw("load pc game before shutdown stop failed", "app_id", app_id, "error",
                pc.error().message());
    return true;
  }
  return !(*pc)->IsLocal();
}

Error Manager::StopAnything(const Context& ctx) {
  std::lock_guard serial(stop_anything_mu_);
  SetStopping(true);
  core::scopex::ScopeExit clear_stopping{[this] { SetStopping(false); }};

  ASSIGN_OR_RETURN(std::function<void()> release_saves, saves_->Quiesce(ctx, 0, true));
  core::scopex::ScopeExit release_saves_guard{[&release_saves] { release_saves(); }};

  std::unique_lock play_lock(managed_play_mu_);

  Error instances_err;
  std::vector<std::function<void()>> group;
  group.push_back([&] {
    auto [ictx, icancel] = context::WithTimeout(ctx, kInstanceShutdownLimit);
    instances_err = ManagedInstances().Shutdown(ictx);
    icancel();
  });
  std::vector<std::uint64_t> playing;
  ForEachPlaying([&](std::uint64_t id, const PlayingGameEntryPtr&) { playing.push_back(id); });
  for (std::uint64_t id : playing) {
    group.push_back([this, &ctx, id] {
      if (!ShouldStopPlayingGameOnShutdown(ctx, id)) return;
      PlayingGameEntryPtr entry = GetPlaying(id);
      if (Error err = Stop(ctx, id)) {
        Log().Warnw("stop playing game on shutdown failed", "app_id", id, "error", err.message());
      }
      if (entry && entry->save_done) (void)entry->save_done->Done().Wait(ctx);
    });
  }
  for (std::uint64_t id : ComposingAppIDs()) {
    group.push_back([this, &ctx, id] { (void)Pause(ctx, id); });
  }
  if (group.size() == 1) {
    // Only the instances: run here, since a thread started just to be waited
    // for would add its start and its end to every stop.
    try {
      group.front()();
    } catch (...) {
      instances_err = core::api_errors::Recover(std::current_exception());
    }
  } else {
    tasks::GoAndWait(std::move(group), "pcgamemgr-stop-anything");
  }
  if (instances_err) return instances_err;
  return leases_->WaitInstanceSaves(ctx, 0);
}

}  // namespace lumora::gamemgr::pcgamemgr
