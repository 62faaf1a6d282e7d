// The operations the PC game manager calls out to for its compose, watch and
// uninstall work, each a replaceable function so that every step can be
// exercised alone: the install engine's task API, the server's package detail,
// the prerequisite queue, the engine's latest metrics sample, and the hooks of
// neighbours that are wired by the application (the Mini hand-off revocation,
// the removal of a local-source game).
//
// `DefaultComposeOps` binds the real operations: composer::app_manager, the
// server API's package client, records::dep_mgr's process-wide queue,
// composer::metrics. The hooks default to their stand-ins: the revocation
// does nothing, the local-source removal answers ErrLocalUninstallUnavailable.
//
// Threads: the functions are called from request threads, watcher and removal
// tasks at once; each must be safe for that. Replace them only before the
// manager is used.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "composer/app_manager/app_manager.h"
#include "composer/app_state/app_state.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "records/dep_mgr/dep_mgr.h"
#include "settings/settings/account_session.h"

namespace apis::model {
class PcPackageV2;
}  // namespace apis::model

namespace lumora::gamemgr::pcgamemgr {

using EngineConfig = composer::app_manager::Config;

// One stage's progress as the engine reports it; absent when it does not.
struct EngineProgress {
  bool present = false;
  std::uint64_t processed = 0;
  std::uint64_t total = 0;
  friend bool operator==(const EngineProgress&, const EngineProgress&) = default;
};

// A copy of the engine's live state of one app, taken at one moment.
struct EngineState {
  std::string status;  // "UNKNOWN", "NORMAL", "PREPARING", "COMPOSING", ...
  composer::app_state::ErrorState error;
  EngineProgress verify, download, install;
};

// The engine's two speeds of its latest metrics sample.
struct EngineSpeeds {
  std::uint64_t network_receive_bps = 0;
  std::uint64_t smooth_disk_write_bps = 0;
};

struct ComposeOps {
  // The engine's entry points.
  std::function<Error(EngineConfig)> install;
  std::function<Error(EngineConfig)> download;
  std::function<Error(EngineConfig)> verify;
  std::function<Error(const EngineConfig&)> pause;
  std::function<Error(const EngineConfig&)> uninstall;
  std::function<Result<EngineState>(const EngineConfig&)> state;
  std::function<std::optional<EngineSpeeds>()> latest_speeds;

  // The package of `package_id` (DetailV2); an answer without a package gives
  // nullopt.
  std::function<Result<std::optional<apis::model::PcPackageV2>>(const Context&,
                                                                std::uint64_t package_id)>
      package_detail;

  // Queues the package's prerequisite installers (never fails).
  std::function<records::dep_mgr::DepsPtr(const apis::model::PcPackageV2*)> install_deps;

  // Revokes the game's open Mini hand-offs and its task file before a compose
  // or an uninstall changes the game (minihandoff::RevokeMiniHandoffs). Never
  // fails to its caller.
  std::function<void(const Context&, std::uint64_t app_id)> revoke_mini_task;

  // Removes a game installed outside the client that is bound to `app_id`;
  // unset: the manager's own UninstallLocalSource (local_source.h).
  std::function<Error(const Context&, std::uint64_t app_id)> uninstall_local_source;

  // The account session a launch without cloud save is checked for: in the
  // multi-account build the account bound to the context (else the
  // context's account user), in the others the signed-in user.
  std::function<Result<settings::AccountSessionRef>(const Context&)> capture_launch_session;

  // The watcher's period and the longest wait for the prerequisites after a
  // finished run.
  std::chrono::nanoseconds watch_period = std::chrono::milliseconds(100);
  std::chrono::nanoseconds deps_wait = std::chrono::seconds(600);
};

ComposeOps DefaultComposeOps();

// The default of `capture_launch_session`.
Result<settings::AccountSessionRef> CaptureLaunchSession(const Context& ctx);

// A copy of `state`'s fields.
EngineState SnapshotEngineState(const composer::app_state::State& state);

}  // namespace lumora::gamemgr::pcgamemgr
