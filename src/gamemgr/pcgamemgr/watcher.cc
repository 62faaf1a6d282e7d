// The composer status watcher: one background task per started engine task
// that mirrors the engine's state into the game record every period (100 ms).
//
// Each firing reads the engine's state and the record, maps the engine status
// to the composer's (PREPARING, COMPOSING -> DOING, PAUSED, FAILED with the
// engine's error, NORMAL -> COMPLETED and READY_TO_PLAY, DOWNLOADED ->
// COMPLETED with the game left COMPOSING, anything else UNKNOWN), copies the
// progress and speeds, and at COMPLETED waits for the prerequisites (at most
// `deps_wait`). The record is saved on every firing that got the engine's
// state and pushed only when the status changed. An engine-state failure is
// logged and tried again at the next firing, without limit. The watcher ends
// at PAUSED, FAILED or COMPLETED (leaving `composing`) or when the record
// cannot be read (keeping its entry).

#include "core/logging/logging.h"
#include "core/tasks/tasks.h"
#include "core/tasks/ticker.h"
#include "gamemgr/pcgamemgr/internal/log.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/pcgamemgr/shortcuts.h"
#include "records/game_repo/store.h"

namespace lumora::gamemgr::pcgamemgr {

namespace {

namespace m = apis::lumpc::m;
using records::model::Status;

using internal::Log;

records::model::ErrorMessage ErrorRecord(const composer::app_state::ErrorState& e) {
  records::model::ErrorMessage out;
  out.set_code(e.code);
  out.set_reason(e.message);
  if (e.details) {
    out.set_system_error_source(e.details->system_error_source);
    out.set_system_error_code(e.details->system_error_code);
    out.set_system_error_message(e.details->system_error_message);
    for (const std::string& n : e.details->owner_process_names) out.add_owner_process_names(n);
  }
  return out;
}

bool Terminal(Status s) {
  return s == m::Composer_Status_PAUSED || s == m::Composer_Status_FAILED ||
         s == m::Composer_Status_COMPLETED;
}

void CopyProgress(const EngineProgress& from, const records::model::ProgressPtr& to) {
  if (!from.present || !to) return;
  to->SetProcessed(from.processed);
  to->SetTotal(from.total);
}

}  // namespace

void Manager::StartWatcher(WatchArgs args) {
  GoTracked("pc-compose-watch", [this, args = std::move(args)] { WatchComposerStatus(args); });
}

void Manager::WatchComposerStatus(const WatchArgs& a) {
  auto [ctx, stop] = context::WithCancel(stop_ctx_);
  tasks::Every(ctx, ops_.watch_period, [&, &ctx = ctx, &stop = stop] {
    Result<EngineState> st = ops_.state(a.cfg);
    if (!st) {
      Log()
          .WithError(st.error())
          .Warnw("watchComposerStatus: failed to get state", "app_id", a.app_id);
      return;
    }

    Result<PCGamePtr> got = store_.GetPC(a.app_id);
    if (!got) {
      Log()
          .WithError(got.error())
          .Warnw("watchComposerStatus: failed to load game", "app_id", a.app_id);
      stop();
      return;
    }
    const PCGamePtr& pc = *got;
    records::model::ComposerPtr comp = pc->Composer();
    const GameStatus prev_status = pc->Status();
    const Status prev_composer = comp->Status();

    const std::string& s = st->status;
    if (s == "PREPARING") {
      comp->SetStatus(m::Composer_Status_PREPARING);
    } else if (s == "COMPOSING") {
      comp->SetStatus(m::Composer_Status_DOING);
    } else if (s == "PAUSED") {
      comp->SetStatus(m::Composer_Status_PAUSED);
    } else if (s == "FAILED") {
      comp->SetStatus(m::Composer_Status_FAILED);
      comp->SetError(ErrorRecord(st->error));
      if (a.desktop_shortcut) (void)RemovePCShortcut(a.app_id);
      if (a.start_menu_shortcut) (void)RemovePCStartMenuShortcut(a.app_id);
    } else if (s == "NORMAL") {
      comp->SetStatus(m::Composer_Status_COMPLETED);
      pc->SetStatus(m::Game_Status_READY_TO_PLAY);
      if (Error err = AddDesktopShortcutWithMeta(ctx, pc, a.app_title, a.icon_url, true)) {
        Log().WithError(err).Warnw("updateOnly desktop shortcut failed", "app_id", a.app_id);
      }
      if (Error err = AddStartMenuShortcutWithMeta(ctx, pc, a.app_title, a.icon_url, true)) {
        Log().WithError(err).Warnw("updateOnly start menu shortcut failed", "app_id", a.app_id);
      }
    } else if (s == "DOWNLOADED") {
      comp->SetStatus(m::Composer_Status_COMPLETED);
    } else {
      comp->SetStatus(m::Composer_Status_UNKNOWN);
      Log().Warnw("watchComposerStatus: unknown status", "app_id", a.app_id, "status", s);
    }

    const Status now = comp->Status();
    if (now == m::Composer_Status_COMPLETED) {
      comp->SetStats(nullptr);  // every count and both speeds 0
    } else if (now != m::Composer_Status_PREPARING) {
      records::model::ComposerStatsPtr stats = comp->Stats();
      if (!stats) {
        stats = std::make_shared<records::model::ComposerStats>();
        comp->SetStats(stats);
      }
      CopyProgress(st->verify, stats->Verify());
      CopyProgress(st->download, stats->Download());
      CopyProgress(st->install, stats->Install());
      if (a.deps) {
        stats->Dependency()->SetProcessed(a.deps->ProcessedSize());
        stats->Dependency()->SetTotal(a.deps->TotalSize());
      }
      if (ops_.latest_speeds) {
        if (std::optional<EngineSpeeds> sp = ops_.latest_speeds()) {
          stats->SetNetworkRecvSpeedBps(sp->network_receive_bps);
          stats->SetDiskWriteSpeedBps(sp->smooth_disk_write_bps);
        }
      }
    }

    if (now == m::Composer_Status_COMPLETED && a.deps) {
      auto [wait_ctx, cancel] = context::WithTimeout(ctx, ops_.deps_wait);
      (void)a.deps->Done().Wait(wait_ctx);
      cancel();
    }

    if (Error err = store_.SavePC({pc})) {
      Log().WithError(err).Warnw("watchComposerStatus: failed to save game", "app_id", a.app_id);
    } else {
      watcher_saves_.fetch_add(1);
    }
    if (now != prev_composer) SendGameStatusUpdate(Context::Background(), pc, prev_status, 0);
    if (Terminal(now)) {
      RemoveComposing(a.app_id);
      stop();
    }
  });
}

}  // namespace lumora::gamemgr::pcgamemgr
