// Uninstall of an Android game and the start-up reconciliation of every game.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "android/android_gamemgr/android_gamemgr.h"
#include "android/android_gamemgr/compose.h"
#include "android/android_gamemgr/engine_task.h"
#include "android/android_gamemgr/internal/deps.h"
#include "android/android_gamemgr/internal/log.h"
#include "android/android_gamemgr/registry.h"
#include "android/apkhash/apkhash.h"
#include "android/emulator/engine.h"
#include "core/context/without_cancel.h"
#include "core/randx/randx.h"
#include "core/tasks/state.h"
#include "core/tasks/tasks.h"
#include "platform/shortcut/shortcut.h"
#include "records/game_repo/game.h"
#include "records/game_repo/store.h"
#include "records/shortcut_repo/shortcut_repo.h"

namespace lumora::android::android_gamemgr {
namespace {

namespace fs = std::filesystem;
namespace m = apis::lumpc::m;
namespace game_repo = records::game_repo;
using internal::Log;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kUninstallShortcutKind = "android";

// Everything the background task needs, copied or shared, so it depends on nothing in the stack
// frame of Uninstall, which may have returned long before the task ends.
struct Removal {
  ComposeDeps deps;
  game_repo::GamePtr game;  // keeps the part's owner alive until the push
  game_repo::AndroidGamePtr ag;
  std::uint64_t app_id = 0;
  // Status read before Uninstall changes it. Both pushes of the removal carry this one value, so
  // the last push still tells what the game was before the uninstall.
  int prev = 0;
  std::string action_id;
  SteadyClock::time_point began;
};

// The background removal: it has no failure state and always ends with the
// part removed and the entry ended.
void Remove(const Context& ctx, const Removal& r) {
  // Kept past the block because the tracking call below reports it. A failed instance removal does
  // not stop the later steps.
  Error uninstall_err;
  // The index and package name are read here, ahead of DelAndroid, which empties the part.
  if (r.ag->HasEmulatorIndex()) {
    uninstall_err = internal::FacadeOf(r.deps).UninstallGame(ctx, r.app_id, r.ag->EmulatorIndex(),
                                                             r.ag->PackageName());
    if (uninstall_err) {
      Log().WithError(uninstall_err).Errorw("uninstall android game failed", "app_id", r.app_id);
    }
  }
  // With an error_code, remove_all reports a failure instead of throwing, so the record is still
  // deleted and the entry still ended.
  std::error_code ec;
  fs::remove_all(internal::GameDir(r.app_id), ec);
  if (ec) {
    Log().Warnw("remove game apk dir failed", "app_id", r.app_id, "error", ec.message());
  }
  TrackEmulatorAction("GameUninstall", r.action_id, std::to_string(r.app_id), r.began,
                      uninstall_err);
  if (Error err = internal::StoreOf(r.deps).DelAndroid({r.ag})) {
    Log().WithError(err).Warnw("delete android game failed", "app_id", r.app_id);
  }
  if (Error err = records::shortcut_repo::DeleteAndroid(ctx, r.app_id)) {
    Log().WithError(err).Warnw("delete shortcut record failed", "app_id", r.app_id);
  }
  // Ended before the last push: a client that answers the push with a new action must not find the
  // game still registered.
  Games().End(r.app_id);
  SendGameStatusUpdate(ctx, *r.ag, r.prev, internal::FacadeOf(r.deps));
}

std::mutex g_reconcile_mu;
// The function object is allocated once and not destroyed, so a task still running at process exit
// can read the slot. Access goes through g_reconcile_mu.
std::function<void()>& ReconcileSlot() {
  static auto* fn = new std::function<void()>();
  return *fn;
}

}  // namespace

// Checks and registration run in the caller's thread, the removal itself in a task. A null result
// therefore means "accepted", not "removed"; the outcome arrives with the second push and the end
// of the registry entry.
Error Uninstall(const Context& ctx, const ComposeDeps& deps, std::uint64_t app_id) {
  auto removal = std::make_shared<Removal>();
  removal->action_id = core::randx::ID();
  removal->began = SteadyClock::now();
  // Tells a refusal from an accepted removal. Remove does its own tracking, so the tail of this
  // function tracks just the calls that never reached it.
  bool started = false;
  Error err = [&]() -> Error {
    Removal& r = *removal;
    r.deps = deps;
    r.app_id = app_id;
    ASSIGN_OR_RETURN(r.game, internal::StoreOf(r.deps).Get(app_id));
    r.ag = r.game->Android();
    r.prev = static_cast<int>(r.ag->Status());
    auto composer = r.ag->Composer();
    const auto cs = composer->Status();
    if (r.prev == m::Game_Status_PLAYING) return ErrGamePlaying;
    // COMPOSING alone is no refusal: a game whose install is PAUSED or FAILED is still COMPOSING
    // and may be removed. Only PREPARING and DOING mean that work is under way.
    if (r.prev == m::Game_Status_COMPOSING &&
        (cs == m::Composer_Status_PREPARING || cs == m::Composer_Status_DOING)) {
      return ErrGameComposing;
    }
    if (Games().IsRunning(app_id)) return ErrGameComposing;
    // The entry's context is not used: the removal cannot be cancelled, and
    // a pause of the game only waits for its end.
    if (Games().Begin(app_id).running) return ErrGameAlreadyComposing;

    (void)platform::shortcut::RemoveGameShortcut(app_id, kUninstallShortcutKind);
    (void)platform::shortcut::RemoveStartMenuShortcut(app_id, kUninstallShortcutKind);

    // Saved before the task starts. If the process ends midway, the record still says COMPOSING
    // with action UNINSTALL, and ReconcileGames uses that to run the removal again.
    r.ag->SetStatus(m::Game_Status_COMPOSING);
    composer->SetAction(m::Composer_Action_UNINSTALL);
    composer->SetStatus(m::Composer_Status_DOING);
    composer->SetStats(nullptr);
    composer->SetError(nullptr);
    internal::SaveGame(r.deps, *r.ag);
    SendGameStatusUpdate(ctx, *r.ag, r.prev, internal::FacadeOf(r.deps));

    // The removal keeps the request's values but not its end: the reply must
    // not cut the instance's shutdown short.
    const Context work = context::WithoutCancel(ctx);
    started = tasks::Go("android-uninstall", [work, removal] { Remove(work, *removal); });
    // When no task could be started, the removal runs on this thread and the call returns after
    // it.
    if (!started) {
      // Carried out here rather than leaving the game registered for ever.
      Remove(work, *removal);
      started = true;
    }
    return nullptr;
  }();
  if (!started) {
    TrackEmulatorAction("GameUninstall", removal->action_id, std::to_string(app_id), removal->began,
                        err);
  }
  return err;
}

namespace internal {

// Fills in the installed-APK record of a ready game that has none, from the APK file in the game's
// directory. A record with id 0 counts as none. A missing or unreadable file just leaves the game
// as it was.
void BackfillInstalledApkHash(game_repo::Game& game) {
  game_repo::AndroidGamePtr ag = game.Android();
  if (ag->Status() != m::Game_Status_READY_TO_PLAY || ag->ApkId() == 0) return;
  if (auto installed = ag->InstalledApk(); installed && installed->id() != 0) return;
  const std::uint64_t app_id = game.AppID();
  const std::string path = ApkFile(app_id, ag->ApkId());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Log().Debugw("compute apk_hash failed", "app_id", app_id, "installed_apk_id", ag->ApkId(),
                 "base_apk_path", path);
    return;
  }
  Result<std::string> hash = apkhash::ApkHash(path);
  if (!hash) {
    Log()
        .WithError(hash.error())
        .Debugw("compute apk_hash failed", "app_id", app_id, "installed_apk_id", ag->ApkId(),
                "base_apk_path", path);
    return;
  }
  // Set even when the hash came back as an empty string: the id is non-zero then, so the next call
  // returns early.
  game_repo::ApkRecord rec;
  rec.set_id(ag->ApkId());
  rec.set_apk_hash(*hash);
  rec.set_md5(ag->Md5());
  rec.set_version_name(ag->VersionName());
  rec.set_version_code(ag->VersionCode());
  ag->SetInstalledApk(&rec);
  Log().Debugw("computed apk_hash for patch detail", "app_id", app_id, "installed_apk_id",
               ag->ApkId(), "installed_apk_hash", *hash);
}

// Brings states that only a live process can hold back to resting ones: a running compose becomes
// PAUSED, a PLAYING game READY_TO_PLAY, and a cut-off uninstall is started anew. No push is sent
// for the first two.
void ReconcileGames(const ComposeDeps& deps) {
  ResetEngineStatus();
  Result<std::vector<game_repo::GamePtr>> games = StoreOf(deps).List();
  if (!games) {
    Log().WithError(games.error()).Error("get games failed");
    return;
  }
  for (const game_repo::GamePtr& game : *games) {
    game_repo::AndroidGamePtr ag = game->Android();
    const auto status = ag->Status();
    if (status == m::Game_Status_COMPOSING) {
      auto composer = ag->Composer();
      const auto cs = composer->Status();
      // Has to come before the Uninstall call below, which refuses a COMPOSING game whose composer
      // is PREPARING or DOING.
      if (cs == m::Composer_Status_PREPARING || cs == m::Composer_Status_DOING) {
        composer->SetStatus(m::Composer_Status_PAUSED);
      }
      if (composer->Action() == m::Composer_Action_UNINSTALL) {
        if (Error err = Uninstall(Context::Background(), deps, game->AppID())) {
          Log().WithError(err).Warnw("uninstall android game failed", "app_id", game->AppID());
        }
      }
    } else if (status == m::Game_Status_PLAYING) {
      ag->SetStatus(m::Game_Status_READY_TO_PLAY);
    }
    // Reached for each game, but it acts only on READY_TO_PLAY, which includes a game just taken
    // out of PLAYING above.
    BackfillInstalledApkHash(*game);
  }
}

void SetReconcileForTesting(std::function<void()> fn) {
  std::lock_guard lock(g_reconcile_mu);
  ReconcileSlot() = std::move(fn);
}

}  // namespace internal

// Runs the reconciliation in a task and waits for it for at most `limit`. Past the limit the
// caller goes on and the task keeps running; nothing stops it.
void ResetStatus(std::chrono::nanoseconds limit) {
  std::function<void()> reconcile;
  {
    // Only the copy is made under the lock, so a long reconciliation does not hold it.
    std::lock_guard lock(g_reconcile_mu);
    reconcile = ReconcileSlot();
  }
  if (!reconcile) reconcile = [] { internal::ReconcileGames(ComposeDeps{}); };
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), limit);
  // The init-capture is needed because C++17 lambdas cannot capture a structured binding by name.
  if (!tasks::Go("android-reset-status", [reconcile, cancel = cancel] {
        reconcile();
        cancel();
      })) {
    // Without a task nobody else would cancel, and the Wait below would last the whole limit.
    cancel();
  }
  ctx.Wait();
  // ErrCanceled is the normal end, since the task cancels once it is done. What is left to log is
  // the time limit.
  if (Error err = ctx.Err(); err && !errors::Is(err, context::ErrCanceled)) {
    Log().WithError(err).Info("reset status failed");
  }
}

}  // namespace lumora::android::android_gamemgr
