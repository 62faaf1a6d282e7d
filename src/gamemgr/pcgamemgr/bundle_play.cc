/*
 * Opens a macOS application bundle as a playing game and brings the game back to ready when the
 * application ends or is stopped. A launch is tied together by its playing entry and a cancellable
 * context: the entry's stop function cancels the context, and the background watcher waits on it.
 * The watcher finalises only if it could remove its own launch's entry, which keeps it off a newer
 * launch of the same game. Finalising and process reports go through replaceable hooks.
 */
#include "gamemgr/pcgamemgr/bundle_play.h"

#include <memory>
#include <mutex>
#include <utility>

#include "core/logging/logging.h"
#include "core/randx/randx.h"
#include "core/tasks/tasks.h"
#include "gamemgr/gamemgr/bundle_launch.h"
#include "gamemgr/pcgamemgr/hook_slot.h"
#include "gamemgr/pcgamemgr/internal/log.h"
#include "gamemgr/process_reports/process_reports.h"
#include "platform/process_group/process_group.h"
#include "records/game_repo/store.h"

namespace lumora::gamemgr::pcgamemgr {
namespace {

using internal::Log;

// The new pid is passed twice: as the process that changed and as the sole member of the process
// list.
void DefaultReport(std::uint64_t app_id, const std::string& session_id, int pid) {
  process_reports::ReportGameProcessChange(
      app_id, session_id, platform::process_group::ProcessEventType::kNewProcess, pid, {pid});
}

}  // namespace

BundlePlayHooks GetBundlePlayHooks() {
  // The defaults go into this copy and the stored set keeps its gaps, so storing an empty set
  // brings both defaults back.
  BundlePlayHooks h = internal::HooksOf<BundlePlayHooks>().Get();
  if (!h.finalize) {
    h.finalize = [](const Context& ctx, Manager& mgr, std::uint64_t app_id,
                    const std::string& reason) {
      mgr.FinalizeGameReadyToPlay(ctx, app_id, reason);
    };
  }
  if (!h.report_new_process) h.report_new_process = DefaultReport;
  return h;
}

void SetBundlePlayHooks(BundlePlayHooks hooks) {
  internal::HooksOf<BundlePlayHooks>().Set(std::move(hooks));
}

void FinalizeBundleGameReadyToPlay(const Context& ctx, Manager& mgr, std::uint64_t app_id,
                                   const std::string& reason) {
  Result<PCGamePtr> pc = mgr.GameStore().GetPC(app_id);
  if (!pc) {
    Log().Warnw("load game to finalize failed", "app_id", app_id, "reason", reason, "error",
                pc.error());
    return;
  }
  const GameStatus prev = (*pc)->Status();
  // This makes a repeated call harmless: a game already READY_TO_PLAY is neither saved nor pushed
  // again.
  if (prev != GameStatus::Game_Status_PLAYING) return;
  (*pc)->SetStatus(GameStatus::Game_Status_READY_TO_PLAY);
  // A failed save doesn't hold back the push, so listeners still see the game leave PLAYING.
  if (Error err = mgr.GameStore().SavePC({*pc})) {
    Log().Warnw("save ready to play status failed", "app_id", app_id, "reason", reason, "error",
                err);
  }
  mgr.SendGameStatusUpdate(ctx, *pc, prev, 0);
}

Error StartMacOSAppBundle(const Context& ctx, Manager& mgr, const PCGamePtr& pc,
                          const std::string& bundle, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::string& client_id) {
  // Opening comes before any change of state, so a failure here leaves the entry, the status and
  // the reports untouched.
  Result<OpenedAppBundle> opened = OpenMacOSAppBundle(bundle, args, env);
  if (!opened) return opened.error();
  const int pid = opened->pid;
  const std::string identifier = opened->bundle_identifier;
  const std::uint64_t app_id = pc->AppID();
  const std::string session_id = core::randx::UUID();
  // Independent of the caller; ends with the manager.
  auto [watch_ctx, cancel_watch] = context::WithCancel(mgr.StopContext());

  // The stop function below captures copies of the values it needs, not this pointer; an entry
  // that held itself would never be freed.
  auto entry = std::make_shared<PlayingGameEntry>();
  entry->wrapper_pid = pid;
  entry->client_id = client_id;
  // The manager's stop clears the playing state after a successful stop; a
  // pid that no longer is this bundle, with nothing of it left, counts as
  // stopped.
  entry->stop = [app_id, pid, bundle, identifier,
                 cancel = cancel_watch](const Context& sctx) -> Error {
    Error err = StopMacOSAppBundle(sctx, pid, bundle, identifier);
    // A real failure returns before the cancel, so the watcher goes on following an application
    // that may still run.
    if (err && !errors::Is(err, ErrMacOSAppBundleMismatch)) return err;
    cancel();
    if (err) {
      Log().Warnw("macOS app bundle pid no longer matches, clearing playing state", "app_id",
                  app_id, "error", err);
    }
    return Error();
  };
  mgr.RemovePlaying(app_id);
  mgr.AddPlaying(app_id, entry);

  // Read before the change, because the push below carries the old status too.
  const GameStatus prev = pc->Status();
  pc->SetStatus(GameStatus::Game_Status_PLAYING);
  if (Error err = mgr.GameStore().SavePC({pc})) {
    Log().Warnw("save playing status failed", "app_id", app_id, "error", err);
  }
  mgr.SendGameStatusUpdate(ctx, pc, prev, pid);
  // The watcher keeps this copy, so hooks set later don't change how a launch already under way is
  // finalised.
  const BundlePlayHooks hooks = GetBundlePlayHooks();
  hooks.report_new_process(app_id, session_id, pid);

  Manager* m = &mgr;
  // The watcher must not keep a replaced entry alive; once the last owner drops it, lock() gives
  // null and the watcher leaves the game alone.
  std::weak_ptr<PlayingGameEntry> weak = entry;
  const bool started = mgr.GoTracked(
      "gamemgr.bundle_watch",
      [m, app_id, pid, bundle, identifier, weak, wctx = watch_ctx, cancel = cancel_watch, hooks] {
        Result<bool> exited = WaitMacOSAppBundleExit(wctx, pid, bundle, identifier);
        std::string reason;
        if (!exited) {
          Log().Warnw("wait macOS app bundle exit failed", "pid", pid, "bundle_path", bundle,
                      "error", exited.error());
          reason = "macOS app bundle wait failed";
        } else if (*exited) {
          reason = "macOS app bundle ended";
        }
        // A wait that answers false, as after a cancel, leaves the reason empty, and finalising is
        // left to whoever stopped the game.
        if (!reason.empty()) {
          PlayingGameEntryPtr mine = weak.lock();
          // Check and removal are one call: if a newer launch has put its entry under this app id,
          // the call fails and the game stays PLAYING.
          if (mine && m->RemovePlayingIf(app_id, mine)) {
            hooks.finalize(Context::Background(), *m, app_id, reason);
          }
        }
        cancel();
      });
  if (!started) Log().Warnw("start macOS app bundle watcher failed", "app_id", app_id);
  return Error();
}

Error StopPlayingEntry(const Context& ctx, Manager& mgr, std::uint64_t app_id) {
  // Holding the shared pointer keeps the stop function alive while it runs, even if the manager
  // drops the entry meanwhile.
  PlayingGameEntryPtr entry = mgr.GetPlaying(app_id);
  if (!entry || !entry->stop) return Error();
  Error err = entry->stop(ctx);
  if (err) {
    // Entries made by StartMacOSAppBundle already turn a mismatch into success; this covers a stop
    // function that passes it on.
    if (!errors::Is(err, ErrMacOSAppBundleMismatch)) return err;
    Log().Warnw("macOS app bundle pid no longer matches, clearing playing state", "app_id", app_id,
                "error", err);
  }
  mgr.RemovePlayingIf(app_id, entry);
  // A fresh context, so that a caller whose own context ended during the stop doesn't cut the
  // finalisation short.
  GetBundlePlayHooks().finalize(Context::Background(), mgr, app_id, "stop");
  return Error();
}

}  // namespace lumora::gamemgr::pcgamemgr
