// Uninstall of a managed PC game.
//
// Uninstall checks that the game may be removed, waits for the after-exit
// save step of a run that just ended (so that step's upload is never cut
// short), blocks the game's cloud-save runs and launches, removes the game's
// cloud-save data (an error stops the uninstall there), marks the record
// COMPOSING / UNINSTALL / DOING, saves and pushes it, and hands the removal to
// a background task on a context that the request's end does not cancel.
//
// The removal task runs the engine's removal. On success it deletes the PC
// part and pushes NOT_INSTALLED. On failure it records the composer FAILED
// with the engine's error, saves and pushes it, so that the user interface
// and a restart both see the failed uninstall, which Resume runs again.

#include "composer/app_state/app_state.h"
#include "core/boltdb/boltdb.h"
#include "core/context/without_cancel.h"
#include "core/logging/logging.h"
#include "core/scopex/scope_exit.h"
#include "gamemgr/minihandoff/tasks.h"
#include "gamemgr/pcgamemgr/cloudsave.h"
#include "gamemgr/pcgamemgr/internal/log.h"
#include "gamemgr/pcgamemgr/leases.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/pcgamemgr/shortcuts.h"
#include "gamemgr/relocation/relocation.h"
#include "records/game_repo/store.h"

namespace lumora::gamemgr::pcgamemgr {

namespace {

namespace m = apis::lumpc::m;

using internal::Log;

}  // namespace

Error Manager::Uninstall(const Context& ctx, std::uint64_t app_id) {
  std::function<void()> release_reservation;
  { ASSIGN_OR_RETURN(release_reservation, minihandoff::ReserveNormalCompose(ctx, app_id)); }
  core::scopex::ScopeExit reservation_guard{[&release_reservation] { release_reservation(); }};
  std::function<void()> end_write = relocation::BeginPCWrite(app_id, false);
  core::scopex::ScopeExit end_write_guard{[&end_write] { end_write(); }};
  RETURN_IF_ERROR(relocation::CheckMoveResidue(ctx, app_id));

  ASSIGN_OR_RETURN(PCGamePtr pc, store_.GetPC(app_id));
  if (pc->IsLocal()) return UninstallLocal(ctx, app_id);

  EngineConfig cfg;
  cfg.app_id = pc->MigrateFromAppID();
  cfg.cache_dir = pc->SupportDir();
  cfg.install_dir = pc->InstallDir();

  // The last run's after-exit save step finishes first: quiescing would
  // cancel its upload, and the saves are removed with the game.
  RETURN_IF_ERROR(WaitSaveExit(ctx, app_id));

  ASSIGN_OR_RETURN(std::function<void()> release_saves, saves_->Quiesce(ctx, app_id, false));
  Result<std::function<void()>> gate = LockPlay(ctx, app_id);
  if (!gate) {
    release_saves();
    return gate.error();
  }
  std::function<void()> release_gate = *gate;
  bool handed_over = false;
  core::scopex::ScopeExit release_guard{[&handed_over, &release_gate, &release_saves] {
    if (handed_over) return;
    release_gate();
    release_saves();
  }};

  Result<PCGamePtr> again = store_.GetPC(app_id);
  if (!again) {
    if (errors::Is(again.error(), core::boltdb::ErrNotFound)) return Error();
    return again.error();
  }
  if ((*again)->Status() == m::Game_Status_NOT_INSTALLED) return Error();
  if (*again != pc || pc->IsLocal() || pc->MigrateFromAppID() != cfg.app_id ||
      pc->InstallDir() != cfg.install_dir || pc->SupportDir() != cfg.cache_dir) {
    return errors::New("game installation changed during uninstall");
  }
  if (!pc->Uninstallable()) {
    return errors::Newf("game is not uninstallable, status: {}", m::Game_Status_Name(pc->Status()));
  }
  // A run that exited while the gate was being taken.
  if (SaveExitPending(app_id)) {
    return errors::New("game is not uninstallable, cloud save of the last run is in progress");
  }
  RETURN_IF_ERROR(leases_->WaitInstanceSaves(ctx, app_id));
  RETURN_IF_ERROR(saves_->RemoveGameData(app_id));
  if (ops_.revoke_mini_task) ops_.revoke_mini_task(ctx, app_id);

  const GameStatus prev = pc->Status();
  records::model::ComposerPtr comp = pc->Composer();
  comp->SetAction(m::Composer_Action_UNINSTALL);
  comp->SetStatus(m::Composer_Status_DOING);
  comp->SetError(nullptr);
  pc->SetStatus(m::Game_Status_COMPOSING);
  RETURN_IF_ERROR(store_.SavePC({pc}));
  SendGameStatusUpdate(ctx, pc, prev, 0);

  handed_over = true;
  Context detached = context::WithoutCancel(ctx);
  bool started =
      GoTracked("pc-uninstall", [this, app_id, pc, cfg, detached, release_gate, release_saves] {
        RemoveGame(app_id, pc, cfg, detached, release_gate, release_saves);
      });
  if (!started) {
    release_gate();
    release_saves();
    return errors::New("failed to start the uninstall task");
  }
  return Error();
}

void Manager::RemoveGame(std::uint64_t app_id, PCGamePtr pc, EngineConfig cfg, Context ctx,
                         std::function<void()> release_gate, std::function<void()> release_saves) {
  // The part names its game only while the game lives; deleting the record
  // drops the store's reference, and the last push must still carry the id.
  const records::game_repo::GamePtr keep_game = pc->Owner();
  (void)RemovePCShortcut(app_id);
  (void)RemovePCStartMenuShortcut(app_id);
  const GameStatus prev = pc->Status();

  Error err = ops_.uninstall(cfg);
  records::model::ComposerPtr comp = pc->Composer();
  if (err) {
    records::model::ErrorMessage e;
    e.set_code(composer::app_state::GetErrorCode(err));
    e.set_reason(err.message());
    if (std::optional<composer::app_state::ErrorDetails> d =
            composer::app_state::NewErrorDetails(err)) {
      e.set_system_error_source(d->system_error_source);
      e.set_system_error_code(d->system_error_code);
      e.set_system_error_message(d->system_error_message);
      for (const std::string& n : d->owner_process_names) e.add_owner_process_names(n);
    }
    comp->SetError(e);
    comp->SetStatus(m::Composer_Status_FAILED);
    Log().WithError(err).Warnw("uninstall: failed to uninstall", "app_id", app_id);
    if (Error save = store_.SavePC({pc})) {
      Log().WithError(save).Warnw("uninstall: failed to save game", "app_id", app_id);
    }
    SendGameStatusUpdate(ctx, pc, prev, 0);
  } else {
    if (Error del = store_.DelPC({pc})) {
      Log().WithError(del).Warnw("uninstall: failed to delete game", "app_id", app_id);
    }
    SendGameStatusUpdate(ctx, pc, prev, 0);
  }
  release_gate();
  release_saves();
}

}  // namespace lumora::gamemgr::pcgamemgr
