// What start-up and the orderly stop call in the other subsystems.
//
// `Start` (start.h) takes one `Subsystems` record and keeps it for the stop.
// Each member is one service of another subsystem; the deliverables fill the
// record with the real services (src/main), tests with their own. An empty
// member is a service that this build does not have yet: the step that
// would call it does nothing, a stop step that would call it succeeds at
// once. Members are called from the start-up thread or from the stop's
// tasks, never under a lock of this module.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/tasks/state.h"
#include "core/urlscheme/urlscheme.h"

namespace lumora::app {

// The fields of a performance event.
using EventFields =
    std::map<std::string, std::variant<std::string, std::int64_t, std::uint64_t, double, bool>>;

struct Subsystems {
  using Limit = std::chrono::nanoseconds;

  // Platform utilities: the capture of the process's own output.
  std::function<void()> start_process_log_capture;

  // Settings and accounts. `settings_service_install` mounts the settings
  // service of the user-interface API once the settings are loaded (its
  // failure is logged and start-up goes on); `accounts_init` loads the
  // account store (its failure ends start-up).
  std::function<Error()> settings_service_install;
  std::function<Error(const Context&)> accounts_init;
  std::function<void()> remote_config_init;

  // Install engine: the download strategy, which applies the download mode
  // and rate limit now and again after every change of either, and the
  // download metrics.
  std::function<void()> follow_download_settings;
  std::function<void()> start_download_metrics;

  // Game SDK service.
  std::function<void()> service_init;

  // Telemetry.
  std::function<void()> track_init;
  std::function<void()> track_shutdown;
  std::function<void(std::string_view name, const EventFields& fields)> upload_apm_event;
  std::function<void()> request_client_install_status_refresh;

  // Self-update: true when an interrupted update was handed to the updater.
  std::function<bool()> handle_cold_start_session;
  std::function<void()> self_update_init;

  // PC game manager and its process mapping.
  std::function<void(Limit)> gamemgr_reset_status;
  std::function<void(const Context& stop_ctx)> gamemgr_start_local_runtime_monitor;
  std::function<Error(const Context&)> gamemgr_shutdown_moves;
  std::function<Error(const Context&)> gamemgr_stop_anything;
  std::function<void()> gamemgr_stop_local_runtime_monitor;
  std::function<void()> process_mapping_init;
  // Stops the detector, then the client, each when it exists.
  std::function<void()> process_mapping_stop;

  // Local games and custom game profiles. `local_stop_runtime_monitor` stops
  // the process-wide runtime monitor when one exists.
  std::function<void(const Context&)> local_finish_running_sessions;
  std::function<void(const Context& stop_ctx)> local_start_runtime_monitor;
  std::function<void()> local_stop_runtime_monitor;
  std::function<core::tasks::Signal(const Context& stop_ctx)> custom_profile_start_initial_refresh;

  // Other stores.
  std::function<void(Limit)> epic_reset_status;
  std::function<void(const Context& stop_ctx)> epic_start_refresh_monitor;
  std::function<void(const Context& stop_ctx, Limit)> steam_reset_status;
  std::function<void(const Context& stop_ctx)> steam_start_refresh_monitor;

  // Android games.
  std::function<void(Limit)> android_reset_status;
  std::function<Error(const Context&)> android_stop_anything;

  // Mini games.
  std::function<void(Limit)> miniapp_reset_status;
  std::function<Error(const Context&)> miniapp_stop_anything;
  std::function<void()> minigame_reset_runtime_status;

  // The user-interface API's handler of a launch link of the client's own
  // scheme (`HandleCustomURLSchemeOpen`).
  std::function<void(const Context&, const core::urlscheme::URL&)> handle_custom_url_scheme_open;
};

}  // namespace lumora::app
