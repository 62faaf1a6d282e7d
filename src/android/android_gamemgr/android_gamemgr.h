// The Android game manager's play, stop, show and uninstall of one game, and
// what start-up and the orderly stop ask of it.
//
// `Play` checks that the runtime and the game are ready, registers the play
// (registry.h: one operation per game), marks the game PLAYING (not saved),
// asks the facade to launch it with the entry's context (never the
// request's) and returns; a watcher task sets READY_TO_PLAY again when the
// game ends. `Stop` cancels a playing game's entry with ErrPaused and
// returns once the watcher has reset the status. `Show` brings a playing
// game's window forward. Outside region "global", `Play` holds the account
// store's game-start lock while it runs (not while the game plays).
//
// `Uninstall` (compose action UNINSTALL) registers the game, marks it
// COMPOSING / UNINSTALL / DOING and starts the removal: the game's emulator
// instance, `games/<app id>`, the Android part of the record (a record with
// no other part leaves the library) and the Android shortcut record. The
// removal cannot be cancelled and always ends with the part removed; it runs
// on a context that keeps the request's values but never ends, so that the
// instance's shutdown is never cut short by the reply.
//
// `ResetStatus` runs the start-up reconciliation in a background task and
// returns when it has finished or `limit` has passed (then INFO "reset status
// failed" once; the work goes on): the runtime record first
// (engine_task.h), then every game: cut-off work PAUSED, a cut-off uninstall
// carried out again, PLAYING back to READY_TO_PLAY (in memory), an
// `installed_apk` for older records whose APK file is there.
// `StopAnything` stops the whole emulator at shutdown unless no runtime is
// installed; `ForceCloseEmulators` force-closes every emulator process.
//
// Each operation on a game works with the facade and the store of the
// ComposeDeps its caller passes (compose.h); the start-up reconciliation and
// the stops at shutdown with the process-wide ones.
//
// Threads: any. Every status change is pushed as command 300.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::records::game_repo {
class Game;
}

namespace lumora::android::android_gamemgr {

struct ComposeDeps;

inline const Error& ErrGameComposing = errors::Sentinel("android game is composing");

// Returns once the game was launched, refused or failed; a launch stopped by
// Stop or Pause is success.
Error Play(const Context& ctx, const ComposeDeps& deps, std::uint64_t app_id);
// Returns after a playing game has ended and its status was reset; success
// at once for a game that does not play.
Error Stop(const Context& ctx, const ComposeDeps& deps, std::uint64_t app_id);
void Show(const Context& ctx, const ComposeDeps& deps, std::uint64_t app_id);
// The (oaid, vdid) of the game's emulator player; empty texts without one.
std::pair<std::string, std::string> DeviceIdentifiersOf(const ComposeDeps& deps,
                                                        std::uint64_t app_id);

// Returns once the removal was started or refused.
Error Uninstall(const Context& ctx, const ComposeDeps& deps, std::uint64_t app_id);

// The force close of every emulator process ("/gamemgr/force-stop" with
// `all_emulators`; emulator/force_close.h).
Error ForceCloseEmulators(const Context& ctx, const ComposeDeps& deps);

void ResetStatus(std::chrono::nanoseconds limit);
Error StopAnything(const Context& ctx);

namespace internal {
// The reconciliation itself, on the calling thread, over the store of `deps`.
void ReconcileGames(const ComposeDeps& deps);
// Gives a READY_TO_PLAY record with an APK id and no installed APK the
// installed APK of its file apk/<apk id>.apk.
void BackfillInstalledApkHash(records::game_repo::Game& game);
// Replaces the reconciliation ResetStatus runs (tests of its time limit);
// unset: ReconcileGames.
void SetReconcileForTesting(std::function<void()> fn);
}  // namespace internal

}  // namespace lumora::android::android_gamemgr
