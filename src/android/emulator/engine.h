// The emulator facade: the one process-wide object through which the Android
// games reach the emulator (`Engine()`). It owns the backend (the Orvex
// engine, reached only through emulator::Engine), initialises it once, keeps
// one player per emulator index, shuts idle players down, and offers
//   - runtime operations for the runtime install task: Install, Update,
//     Verify (each stops every instance, activates a runtime version through
//     the backend's Update and initialises again), UninstallEngine,
//     StopEngine, InitEngine;
//   - game operations for the game manager, the connector bridge, the game
//     routes and the debug console: CreatePlayer, GetPlayerByIndex,
//     StartPlayer, PlayGame, InstallGame, InstallProgress, UninstallGame,
//     StopGame, ShowPlayer, DeviceIdentifiers, SetIdlePlayerForInstall.
//
// Backend. The process-wide facade builds the Orvex engine from
// `OrvexBackendPaths()`: the executable of `ORVEX_BINARY` when it is set and
// not empty (the runtime root then `RuntimeRootForBinary` of it), else the
// engine record's executable and runtime directory under the current runtime;
// the instances under the emulator folder's "avd". Initialisation is `Init`
// of the backend with the current-runtime directory. Tests give a facade of
// their own a backend, an initialisation step and a clock (EngineOptions).
//
// A lost instance: when the backend cannot give the instance of an index
// (for any reason but emulator::ErrInstanceStillExiting, which is returned
// unchanged), the lookup fails with api_errors::ErrGameFilesCorrupted and
// logs WARN "instance not found"; no new instance is made behind the game
// record's back, so the game manager resets the stored index and a later
// install makes a fresh instance.
//
// Idle clean-up: started with the first initialisation, every 5 s; of the
// idle players not reserved for an install, the most recently idled one stays
// warm if it has been idle for at most 600 s, every other one is shut down
// (each in a task of its own).
//
// Threads: `mu_` serialises the runtime operations, the initialisation and
// the player look-ups that may create players, including their backend calls;
// long player operations (Start, Play, Install, Delete, ShutdownIdle) run
// after it is released. The player table and the reservation set are shared
// tables used without `mu_`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "android/emulator/force_close.h"
#include "android/emulator/orvex_player.h"
#include "android/emulator/player.h"
#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/safemap/safemap.h"
#include "core/set/set.h"
#include "core/tasks/state.h"
#include "emulator/emulator/emulator.h"

namespace lumora::records::emulator_engine_repo {
class Engine;
}

namespace lumora::android::emulator {

inline const Error& ErrPlayerNotFound = errors::Sentinel("player not found");

inline constexpr auto kIdleCleanupPeriod = std::chrono::seconds(5);
inline constexpr auto kIdleKeepWarm = std::chrono::seconds(600);

// The runtime root beside an emulator executable: "Contents/Resources/runtime"
// of the bundle when the executable lies in its "Contents/MacOS", else the
// executable's own directory.
std::string RuntimeRootForBinary(const std::string& binary);

struct BackendPaths {
  std::string binary;
  std::string runtime_root;
  std::string instance_dir;
};
// The Orvex engine's paths for this process (ORVEX_BINARY, else the record's).
BackendPaths OrvexBackendPaths(const records::emulator_engine_repo::Engine& record);

struct EngineOptions {
  // The backend, made once by the constructor. Unset: the Orvex engine of
  // OrvexBackendPaths.
  std::function<std::shared_ptr<::lumora::emulator::Engine>()> make_backend;
  // The initialisation step. Unset: Init of the backend with the layout's
  // current-runtime directory.
  std::function<Error(::lumora::emulator::Engine&)> init_backend;
  // The runtime record (version codes, staging directory). Null: the
  // process-wide one.
  records::emulator_engine_repo::Engine* record = nullptr;
  // Null: the real clock. Also the players' clock.
  core::clock::Clock* clock = nullptr;
  // Whether the first initialisation starts the idle clean-up task.
  bool idle_cleanup = true;
  PlayerOptions player;
  ForceCloseOptions force_close;
};

class EmulatorEngine : public std::enable_shared_from_this<EmulatorEngine> {
 public:
  static std::shared_ptr<EmulatorEngine> Make(EngineOptions options);
  // Ends this facade's idle clean-up task (the process-wide one is never
  // destroyed).
  ~EmulatorEngine();
  EmulatorEngine(const EmulatorEngine&) = delete;
  EmulatorEngine& operator=(const EmulatorEngine&) = delete;

  // ---- runtime operations
  // Activates the record's staged new version.
  Error Install(const Context& ctx);
  Error Update(const Context& ctx, const std::string& version_dir);
  // As Update, with the runtime's compatibility hook disabled.
  Error Verify(const Context& ctx, const std::string& version_dir);
  // Failures are logged.
  void UninstallEngine(const Context& ctx);
  // Stops every instance and forgets every player; never fails.
  Error StopEngine(const Context& ctx, bool force);
  Error InitEngine(const Context& ctx);
  // Force-closes every emulator process (force_close.h); the context's
  // error at once when it has ended.
  Error ForceCloseProcesses(const Context& ctx);
  ForceCloseSnapshot ForceCloseStateForTesting() const;

  // ---- game operations
  // The new instance's index (also when its player cannot be made at once).
  Result<std::int64_t> CreatePlayer(const Context& ctx, std::uint64_t app_id,
                                    const std::string& package_name,
                                    const std::string& instance_name);
  // The cached player; ErrPlayerNotFound when there is none.
  Result<std::shared_ptr<Player>> GetPlayerByIndex(const Context& ctx, std::int64_t index);
  Result<std::shared_ptr<Player>> StartPlayer(const Context& ctx, std::uint64_t app_id,
                                              std::int64_t index, const std::string& package_name);
  // Index -1: ErrGameFilesCorrupted at once.
  Result<core::tasks::Signal> PlayGame(const Context& ctx, std::uint64_t app_id, std::int64_t index,
                                       const std::string& package_name);
  // Starts the instance on PlayStartExecutor (a context that ends first gives
  // its cause; a full executor ErrPlayerBusy), then installs the APK.
  Error InstallGame(const Context& ctx, std::uint64_t app_id, std::int64_t index,
                    const std::string& package_name, const std::string& apk_path);
  // The first half of the scale is the instance launch, the second the
  // install; 0 without a player.
  std::uint64_t InstallProgress(std::int64_t index) const;
  // Deletes the player, then the instance ("delete orvex instance failed: ...").
  Error UninstallGame(const Context& ctx, std::uint64_t app_id, std::int64_t index,
                      const std::string& package_name);
  // Shutdown / Show of the index's player; nothing without one.
  void StopGame(const Context& ctx, std::int64_t index);
  void ShowPlayer(const Context& ctx, std::int64_t index);
  // (oaid, vdid, whether a player exists).
  std::tuple<std::string, std::string, bool> DeviceIdentifiers(std::int64_t index) const;
  void SetIdlePlayerForInstall(std::int64_t index, bool reserved);

  // The indices of the players held now (the debug console).
  std::vector<std::int64_t> PlayerIndexes() const;
  // One pass of the idle clean-up.
  void ShutdownIdlePlayers();
  std::uint64_t LaunchGeneration() const;
  // Puts a player into the table as a look-up would (tests of the table's
  // readers).
  void PutPlayerForTesting(std::int64_t index, std::shared_ptr<Player> player);
  ::lumora::emulator::Engine& Backend() { return *backend_; }

 private:
  explicit EmulatorEngine(EngineOptions options);
  Error InitLocked();
  void ResetBackendLocked();
  Error ActivateRuntime(const Context& ctx, const std::string& version_dir, bool compat_hook,
                        bool from_record);
  std::shared_ptr<Player> CachedPlayerLocked(std::int64_t index);
  Result<std::shared_ptr<Player>> GetPlayer(const Context& ctx, std::uint64_t app_id,
                                            std::int64_t index, const std::string& package_name);
  void StartIdleCleanup();
  friend class ForceCloser;
  // The force close's part of the one-time initialisation (force_close.cc).
  void ForceCloseOnInitLocked();

  EngineOptions options_;
  core::clock::Clock& clock_;
  records::emulator_engine_repo::Engine* record_;
  std::shared_ptr<::lumora::emulator::Engine> backend_;
  core::safemap::SafeMap<std::int64_t, std::shared_ptr<Player>> players_;
  core::set::Set<std::int64_t> idle_players_for_install_;

  mutable std::mutex mu_;
  bool inited_ = false;                    // guarded by mu_
  std::uint64_t launch_generation_ = 0;    // guarded by mu_
  bool idle_cleanup_started_ = false;      // guarded by mu_
  context::CancelFunc stop_idle_cleanup_;  // set once, with idle_cleanup_started_
  ForceCloseState force_close_;            // guarded by mu_
};

// The process-wide facade, made on first use.
EmulatorEngine& Engine();

}  // namespace lumora::android::emulator
