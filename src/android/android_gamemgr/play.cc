// Play, stop and show of an Android game, and the emulator's stop at shutdown.
#include <chrono>
#include <memory>
#include <string>

#include "android/android_gamemgr/android_gamemgr.h"
#include "android/android_gamemgr/engine_task.h"
#include "android/android_gamemgr/internal/deps.h"
#include "android/android_gamemgr/internal/log.h"
#include "android/android_gamemgr/package.h"
#include "android/android_gamemgr/registry.h"
#include "android/emulator/engine.h"
#include "core/api_errors/shared_errors.h"
#include "core/buildinfo/buildinfo.h"
#include "core/randx/randx.h"
#include "core/tasks/tasks.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"
#include "records/game_repo/game.h"
#include "records/game_repo/store.h"
#include "settings/account_repo/account_repo.h"

namespace lumora::android::android_gamemgr {
namespace {

namespace m = apis::lumpc::m;
namespace game_repo = records::game_repo;
namespace engine_repo = records::emulator_engine_repo;
using internal::Log;

// Runs `fn` once when it leaves scope.
struct OnExit {
  // Left empty when there is nothing to undo; the destructor then does nothing, since calling an
  // empty std::function would throw.
  std::function<void()> fn;
  ~OnExit() {
    if (fn) fn();
  }
};

// Reads the engine record and fails unless its status is READY. The composer and its error may
// both be null, so the log falls back to 0 and an empty string.
Error CheckRuntimeReady() {
  engine_repo::Engine& rec = engine_repo::Get();
  if (rec.Status() != m::EmulatorEngine_Status_READY) {
    auto composer = rec.Composer();
    auto err = composer ? composer->Error() : nullptr;
    Log().Warnw("emulator engine is not ready to play game", "status",
                static_cast<int>(rec.Status()), "composer_action",
                composer ? static_cast<int>(composer->Action()) : 0, "composer_status",
                composer ? static_cast<int>(composer->Status()) : 0, "composer_error",
                err ? err->reason() : std::string());
    return core::api_errors::ErrEmulatorEngineNotReady;
  }
  return nullptr;
}

// Marks the game ready again after its play and ends its entry.
void EndPlay(const ComposeDeps& deps, game_repo::AndroidGame& ag, std::uint64_t app_id) {
  // Taken before SetStatus, because the push needs the status the game is leaving.
  const int prev = static_cast<int>(ag.Status());
  ag.SetStatus(m::Game_Status_READY_TO_PLAY);
  internal::SaveGame(deps, ag);
  SendGameStatusUpdate(Context::Background(), ag, prev, internal::FacadeOf(deps));
  Log().Debugf("game {} stopped", app_id);
  // Last on purpose: Stop waits for this End, so when it returns the game is already READY_TO_PLAY
  // and saved. A Play arriving between SetStatus and this line passes the status check but is
  // refused by Begin.
  Games().End(app_id);
}

// Runs the checks, registers the game, starts it and leaves a background task to finish the play.
// After a successful Begin, each way out must lead to End, directly or through EndPlay, or the
// game would stay registered and refuse later plays.
Error PlayChecked(const Context& ctx, const ComposeDeps& deps, std::uint64_t app_id) {
  ASSIGN_OR_RETURN(game_repo::GamePtr game, internal::StoreOf(deps).Get(app_id));
  game_repo::AndroidGamePtr ag = game->Android();
  RETURN_IF_ERROR(CheckRuntimeReady());
  if (ag->Status() != m::Game_Status_READY_TO_PLAY) return core::api_errors::ErrGameNotReadyToPlay;
  if (EngineCompose().Running()) return core::api_errors::ErrEmulatorEngineNotReady;
  // The status check above takes no registry lock, so two calls may both pass it; Begin lets just
  // one of them through.
  GamesState::Begun begun = Games().Begin(app_id);
  if (begun.running) return core::api_errors::ErrGameNotReadyToPlay;

  const int prev = static_cast<int>(ag->Status());
  // Set before PlayGame so that a Stop arriving during the start sees PLAYING and cancels the
  // entry.
  ag->SetStatus(m::Game_Status_PLAYING);
  emulator::EmulatorEngine& facade = internal::FacadeOf(deps);
  SendGameStatusUpdate(ctx, *ag, prev, facade);

  // Uses the entry's context rather than the caller's, because that is the one Stop cancels
  // through the registry.
  Result<core::tasks::Signal> ended =
      facade.PlayGame(begun.ctx, app_id, ag->EmulatorIndex(), ag->PackageName());
  if (!ended) {
    const Error err = ended.error();
    ag->SetStatus(m::Game_Status_READY_TO_PLAY);
    // Done before SaveGame so that the reset index is saved together with the status.
    if (errors::Is(err, core::api_errors::ErrGameFilesCorrupted)) ag->ResetEmulatorIndex();
    internal::SaveGame(deps, *ag);
    Games().End(app_id);
    SendGameStatusUpdate(ctx, *ag, m::Game_Status_PLAYING, facade);
    // ErrPaused is the cause Stop cancels with, so a start ended that way counts as success, also
    // in the event Play records.
    if (errors::Is(err, ErrPaused)) return nullptr;
    return err;
  }
  core::tasks::Signal signal = *ended;
  // Captures by value because the task outlives this call. It blocks until the signal PlayGame
  // returned fires, then ends the play.
  const bool started = tasks::Go("android-play-watch", [deps, ag, app_id, signal] {
    signal.Wait();
    EndPlay(deps, *ag, app_id);
  });
  if (!started) {
    // Nothing would ever reset the game: stop it and end here.
    facade.StopGame(Context::Background(), ag->EmulatorIndex());
    EndPlay(deps, *ag, app_id);
    return errors::New("failed to start background task");
  }
  return nullptr;
}

}  // namespace

// Wraps PlayChecked with the account hold and the telemetry event. The hold covers the start only,
// not the time the game runs: release fires when this function returns.
Error Play(const Context& ctx, const ComposeDeps& deps, std::uint64_t app_id) {
  Context held = ctx;
  OnExit release;
  if (buildinfo::Get().region != "global") {
    auto [c, r] = settings::account_repo::HoldGameStart(ctx);
    held = c;
    release.fn = r;
  }
  const std::string action_id = core::randx::ID();
  // Read after the hold is obtained, so time spent in HoldGameStart is not part of the reported
  // duration.
  const auto began = std::chrono::steady_clock::now();
  Error err = PlayChecked(held, deps, app_id);
  TrackEmulatorAction("GamePlay", action_id, std::to_string(app_id), began, err);
  return err;
}

// Does not stop the player itself: it cancels the entry's context and blocks until the play has
// called End.
Error Stop(const Context& /*ctx*/, const ComposeDeps& deps, std::uint64_t app_id) {
  ASSIGN_OR_RETURN(game_repo::GamePtr game, internal::StoreOf(deps).Get(app_id));
  game_repo::AndroidGamePtr ag = game->Android();
  // Compose and uninstall share the registry, so without this check a Stop could cancel one of
  // them.
  if (ag->Status() != m::Game_Status_PLAYING) return nullptr;
  Log().Debugw("stop game", "app_id", app_id, "index", ag->EmulatorIndex());
  Games().CancelAndWait(app_id, ErrPaused);
  return nullptr;
}

void Show(const Context& ctx, const ComposeDeps& deps, std::uint64_t app_id) {
  Result<game_repo::GamePtr> game = internal::StoreOf(deps).Get(app_id);
  if (!game) return;
  game_repo::AndroidGamePtr ag = (*game)->Android();
  if (ag->Status() != m::Game_Status_PLAYING) return;
  internal::FacadeOf(deps).ShowPlayer(ctx, ag->EmulatorIndex());
}

// Gives two empty strings both for an unknown game and for one without a player, so callers can't
// tell these apart.
std::pair<std::string, std::string> DeviceIdentifiersOf(const ComposeDeps& deps,
                                                        std::uint64_t app_id) {
  Result<game_repo::GamePtr> game = internal::StoreOf(deps).Get(app_id);
  if (!game) return {};
  auto [oaid, vdid, found] =
      internal::FacadeOf(deps).DeviceIdentifiers((*game)->Android()->EmulatorIndex());
  if (!found) return {};
  return {std::move(oaid), std::move(vdid)};
}

Error ForceCloseEmulators(const Context& ctx, const ComposeDeps& deps) {
  return internal::FacadeOf(deps).ForceCloseProcesses(ctx);
}

Error StopAnything(const Context& ctx) {
  // Returns before the facade is asked for, so shutdown with no engine installed does not touch
  // it.
  if (engine_repo::Get().Status() == m::EmulatorEngine_Status_NOT_INSTALLED) return nullptr;
  return internal::FacadeOf(ComposeDeps{}).StopEngine(ctx, true);
}

}  // namespace lumora::android::android_gamemgr
