// The handlers of the Gamemgr service of the user-interface API
// (apis.lumpc.gamemgr.Gamemgr, 35 routes under "/gamemgr/").
//
// The handler object holds no state. Each route's handler checks its request
// record and hands the work to the part that owns the game's kind; a route
// whose handler has not been added answers "method <Name> not implemented"
// (code 1 in the reply envelope). Binding of the records (query for GET, JSON
// body for POST, enums by their lower-case names only) is the framework's.
//
// Threads: the handlers may run on any number of request threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "ui_api/http_service/http_service.h"

namespace apis::lumpc::gamemgr {
class ComposeRequest;
class ListLocalGameCandidatesResponse;
class BatchLocalGameAssociationRecommendationsRequest;
class BatchLocalGameAssociationRecommendationsResponse;
}  // namespace apis::lumpc::gamemgr

namespace lumora::gamemgr::pcgamemgr {
class Manager;
}

namespace lumora::records::game_repo {
class Store;
class Game;
}  // namespace lumora::records::game_repo

namespace lumora::remote_config {
class Store;
}

namespace lumora::gamemgr::pcgamemgr {
struct LocalRunningDetail;
}

namespace lumora::platform::processwatch {
struct Process;
}

namespace lumora::gamemgr::handlers {

// The managers the routes hand work to. The Android, mini-game and cloud-game
// operations are connected by the application; unset, their routes answer
// that the manager is not available. Null manager and store: the
// process-wide ones. Unset metadata: the server's shortcut metadata.
struct Neighbours {
  pcgamemgr::Manager* manager = nullptr;
  records::game_repo::Store* store = nullptr;
  std::function<Error(const Context&, const apis::lumpc::gamemgr::ComposeRequest&)> android_compose;
  std::function<Error(const Context&, std::uint64_t)> android_pause;
  std::function<Error(const Context&, std::uint64_t)> android_resume;
  std::function<Error(const Context&, const apis::lumpc::gamemgr::ComposeRequest&)> miniapp_compose;
  // (app id, name, icon URL, update only)
  std::function<Error(const Context&, std::uint64_t, const std::string&, const std::string&, bool)>
      android_shortcut;
  std::function<Error(const Context&, std::uint64_t, const std::string&, const std::string&, bool)>
      cloud_shortcut;
  // Play of an Android game: the emulator's (oaid, vdid); of a mini game:
  // (app id, mini app id, track context JSON). Stop and show of those games.
  std::function<Result<std::pair<std::string, std::string>>(const Context&, std::uint64_t)>
      android_play;
  std::function<Error(const Context&, std::uint64_t, const std::string&, const std::string&)>
      miniapp_play;
  std::function<Error(const Context&, std::uint64_t)> android_stop;
  std::function<Error(const Context&, std::uint64_t)> miniapp_stop;
  std::function<void(const Context&, std::uint64_t)> android_show;
  // (app id, request game type) -> (name, icon URL)
  std::function<Result<std::pair<std::string, std::string>>(const Context&, std::uint64_t, int)>
      shortcut_metadata;

  // --- the library queries and the remaining routes (library_routes.cc) ---
  // The waits for the stores' initial id mappings (Epic, then Steam); unset:
  // nothing to wait for.
  std::function<Error(const Context&)> wait_initial_epic;
  std::function<Error(const Context&)> wait_initial_steam;
  // The meta sync of the read paths: (force, wait for resolution, app ids).
  // Unset: the process-wide syncer when the store is the process-wide one,
  // else none.
  std::function<Error(bool, bool, const std::vector<std::uint64_t>&)> sync_pc_meta;
  // The emulator's (oaid, vdid) of a player index; none when the index has no
  // player. Unset: none has.
  std::function<std::optional<std::pair<std::string, std::string>>(std::int64_t)>
      emulator_device_identifiers;
  // Android update size: (app id, apk id, action) -> (download bytes, raw
  // bytes, patch?).
  std::function<Result<std::tuple<std::uint64_t, std::uint64_t, bool>>(
      const Context&, std::uint64_t, std::uint64_t, int)>
      android_download_size;
  std::function<Result<bool>(const Context&, std::uint64_t)> miniapp_installed;
  // The mini games' debug link check: (mini-app id, launch parameters), or
  // the reason it fails (the mini-app id, when the link names one, into the
  // second argument); the runtime's installation; the debug start.
  std::function<Result<std::pair<std::string, std::string>>(const std::string&, std::string*)>
      validate_debug_link;
  std::function<Error(const Context&)> ensure_debug_runtime;
  std::function<Error(const Context&, const std::string&, const std::string&)> play_debug_miniapp;
  // The local games' candidate scan and recommendations (records of the
  // Gamemgr schema, as the local-games part answers them).
  std::function<Result<std::unique_ptr<apis::lumpc::gamemgr::ListLocalGameCandidatesResponse>>(
      const Context&)>
      list_local_game_candidates;
  std::function<Result<
      std::unique_ptr<apis::lumpc::gamemgr::BatchLocalGameAssociationRecommendationsResponse>>(
      const Context&, const apis::lumpc::gamemgr::BatchLocalGameAssociationRecommendationsRequest&)>
      local_game_recommendations;
  // The hand-off import; unset: minihandoff::ImportMiniHandoff.
  std::function<Result<std::shared_ptr<records::game_repo::Game>>(const Context&,
                                                                  const std::string&)>
      import_mini_handoff;

  // --- force stop (force_stop_routes.cc) ---
  // The remote configuration read for the force-stop switch and the
  // third-platform settings; null: the process-wide one.
  remote_config::Store* config = nullptr;
  // Force-closes every emulator process; unset: the emulator is not available.
  std::function<Error(const Context&)> emulator_force_close;

  // --- running details (running_details.cc) ---
  // The process-mapping detector's running games; unset: the process-wide
  // detector's (none outside region cn).
  struct MappedRunning {
    std::string game_id, source;
    int pid = 0;
    std::string process_name, signer_name, window_title;
  };
  std::function<std::optional<std::vector<MappedRunning>>()> mapped_running;
  // The local runtime monitor's running local-source games; unset: the
  // PC game manager's monitor (pcgamemgr::LocalRuntimeRunningDetails).
  std::function<std::vector<pcgamemgr::LocalRunningDetail>()> local_running;
  // The stores' running games bound to app ids; unset: none runs.
  struct StoreRunning {
    std::uint64_t app_id = 0;
    std::string install_dir;  // Steam
    std::string ns;           // Epic's catalogue namespace
  };
  std::function<Result<std::vector<StoreRunning>>(const Context&)> list_running_steam;
  std::function<Result<std::vector<StoreRunning>>(const Context&)> list_running_epic;
  // The third-platform registry's verdict: (platform, key, play window, run
  // gap, report all); unset: report-all decides alone.
  std::function<bool(const std::string&, const std::string&, std::int64_t, std::int64_t, bool)>
      should_report;
  // The process listing; unset: processwatch::List.
  std::function<Result<std::vector<platform::processwatch::Process>>(const Context&)>
      list_processes;
};

// Replaces the neighbours (before the routes serve, or from tests).
void SetNeighbours(Neighbours n);

// The handler object.
std::shared_ptr<ui_api::http_service::Service> NewService();

// The service's full name, under which Install mounts it.
inline constexpr std::string_view kServiceName = "apis.lumpc.gamemgr.Gamemgr";

// Mounts NewService on the user-interface server in place of the placeholder.
Error Install();

}  // namespace lumora::gamemgr::handlers
