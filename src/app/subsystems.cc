// The services of the other subsystems that start-up and the orderly stop
// call, as this build has them. A service whose subsystem has not landed yet
// stays empty (core/app/subsystems.h).
#include <mutex>

#include <google/protobuf/message.h>  // http_service.h needs the complete type under clang

#include "android/android_gamemgr/android_gamemgr.h"
#include "composer/download_strategy/download_strategy.h"
#include "composer/filedeleter/filedeleter.h"
#include "composer/hdiff/hdiff.h"
#include "composer/metrics/metrics.h"
#include "local_games/custom_game_profile/custom_game_profile.h"
#include "local_games/local_gamemgr/local_gamemgr.h"
#include "app/driver.h"
#include "platform/process_log/process_log.h"
#include "self_update/self_update/self_update.h"
#include "server_api/server_api/client.h"
#include "server_api/server_api/deps.h"
#include "settings/accounts/accounts.h"
#include "settings/accounts/server.h"
#include "settings/page_scripts/page_scripts.h"
#include "settings/remote_config/remote_config.h"
#include "settings/settings/account_session.h"
#include "settings/settings/settings.h"
#include "settings/settings_http/settings_http.h"
#include "stores/epic_gamemgr/epic_gamemgr.h"
#include "stores/steam_gamemgr/steam_gamemgr.h"
#include "track/platformtracking/platformtracking.h"
#include "track/track/track.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::app {
namespace {

Error InitAccounts(const Context& ctx) {
  // Platform requests made under an account session run for that session's
  // account.
  server_api::SetAccountSessionLookup(settings::RequestAccountIdentity);
  return settings::accounts::Init(ctx);
}

// The user-interface services of the settings and of the accounts.
Error InstallSettingsServices() {
  RETURN_IF_ERROR(settings::settings_http::Install());
  return settings::accounts::Install();
}

void FollowDownloadSettings() {
  composer::download_strategy::Init();
  composer::download_strategy::FollowSettings(settings::Default());
  // The binary patcher is looked up once, beside the install engine.
  composer::hdiff::Init();
}

void InitRemoteConfig() {
  // The page scripts' built-in templates are the defaults of their remote
  // keys, set before the store starts.
  settings::remote_config::Default().SetPageScriptDefaults(
      settings::page_scripts::BuiltInScripts());
  settings::remote_config::Init();
}

}  // namespace

void StartLoadTimeServices() {
  static std::once_flag once;
  std::call_once(once, [] {
    server_api::StartTransport();
    composer::filedeleter::Start();
  });
}

Subsystems ProcessSubsystems() {
  namespace lgm = local_games::local_gamemgr;
  Subsystems s;
  s.start_process_log_capture = platform::process_log::StartProcessLogCapture;

  s.settings_service_install = InstallSettingsServices;
  s.accounts_init = InitAccounts;
  s.remote_config_init = InitRemoteConfig;

  s.follow_download_settings = FollowDownloadSettings;
  s.start_download_metrics = composer::metrics::Start;

  s.track_init = track::track::Init;
  s.track_shutdown = track::track::Shutdown;
  s.upload_apm_event = [](std::string_view name, const EventFields& fields) {
    track::track::UploadAPMEvent(name, fields);
  };
  s.request_client_install_status_refresh =
      track::platformtracking::RequestClientInstallStatusRefresh;

  s.handle_cold_start_session = self_update::self_update::HandleColdStartSession;
  s.self_update_init = self_update::self_update::Init;

  s.local_finish_running_sessions = lgm::FinishRunningSessions;
  s.local_start_runtime_monitor = lgm::StartRuntimeMonitor;
  s.local_stop_runtime_monitor = [] {
    if (std::shared_ptr<lgm::RuntimeMonitor> m = lgm::CurrentRuntimeMonitor()) m->Stop();
  };
  s.custom_profile_start_initial_refresh =
      local_games::custom_game_profile::StartInitialRefresh;

  s.epic_reset_status = stores::epic_gamemgr::ResetStatus;
  s.epic_start_refresh_monitor = stores::epic_gamemgr::StartRefreshMonitor;
  s.steam_reset_status = stores::steam_gamemgr::ResetStatus;
  s.steam_start_refresh_monitor = stores::steam_gamemgr::StartRefreshMonitor;

  s.android_reset_status = android::android_gamemgr::ResetStatus;
  s.android_stop_anything = android::android_gamemgr::StopAnything;

  // A launch link of this process's command line is handled as one handed
  // over by a second start.
  s.handle_custom_url_scheme_open = [](const Context&, const core::urlscheme::URL& link) {
    ui_api::lumpc_http::HandleCustomURLSchemeOpen(link);
  };
  return s;
}

}  // namespace lumora::app
