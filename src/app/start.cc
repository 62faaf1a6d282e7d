#include "app/start.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include <google/protobuf/message.h>  // http_service.h needs the complete type under clang

#include "accounts/accounts/accounts.h"
#include "accounts/accounts/server.h"
#include "accounts/settings_http/settings_http.h"
#include "android/android_gamemgr/android_gamemgr.h"
#include "android/android_gamemgr/emulator_service.h"
#include "android/emulator/connector.h"
#include "android/emulator/connector_debug.h"
#include "app/candidate_stores.h"
#include "app/console.h"
#include "app/file_lock.h"
#include "app/gamemgr_neighbours.h"
#include "app/lumsdk_wiring.h"
#include "app/redirect.h"
#include "app/servers.h"
#include "app/shutdown.h"
#include "composer/download_strategy/download_strategy.h"
#include "composer/hdiff/hdiff.h"
#include "composer/metrics/metrics.h"
#include "console/console/console.h"
#include "core/apphooks/apphooks.h"
#include "core/boltdb/boltdb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/launchhealth/launchhealth.h"
#include "core/logging/logging.h"
#include "core/platformpath/platformpath.h"
#include "core/tasks/tasks.h"
#include "core/urlscheme/urlscheme.h"
#include "gamemgr/gamemgr/local_executable.h"
#include "gamemgr/handlers/handlers.h"
#include "gamemgr/pcgamemgr/cloudsave.h"
#include "gamemgr/pcgamemgr/local_runtime.h"
#include "gamemgr/pcgamemgr/local_source.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/pcgamemgr/play_local.h"
#include "local_games/custom_game_profile/custom_game_profile.h"
#include "local_games/custom_game_profile_http/custom_game_profile_http.h"
#include "local_games/local_gamemgr/local_gamemgr.h"
#include "lumsdk/compliance/compliance.h"
#include "lumsdk/lumsdk_http/lumsdk_http.h"
#include "lumsdk/relation/relation.h"
#include "lumsdk/service/service.h"
#include "minigame/instant_games_runtime_svc/instant_games_runtime_svc.h"
#include "minigame/instant_games_runtime_svc/service.h"
#include "pcsave/pcsave/handlers.h"
#include "platform/execx/execx.h"
#include "platform/process_log/process_log.h"
#include "records/game_repo/store.h"
#include "remote_config/page_scripts/page_scripts.h"
#include "remote_config/remote_config/remote_config.h"
#include "self_update/pc_remote_download/pc_remote_download.h"
#include "self_update/self_update/self_update.h"
#include "server_api/server_api/deps.h"
#include "settings/settings/account_session.h"
#include "stores/epic/epic.h"
#include "stores/epic/install_flow.h"
#include "stores/epic/library.h"
#include "stores/epic_gamemgr/epic_gamemgr.h"
#include "stores/epic_gamemgr_http/epic_gamemgr_http.h"
#include "stores/steam/library/library.h"
#include "stores/steam/steam/steam.h"
#include "stores/steam_gamemgr/steam_gamemgr.h"
#include "stores/steam_gamemgr_http/steam_gamemgr_http.h"
#include "stores/third_platform_play/third_platform_play.h"
#include "stores/wegame/wegame.h"
#include "track/platformtracking/platformtracking.h"
#include "track/track/contexts.h"
#include "track/track/launcher_telemetry.h"
#include "ui_api/kvstore/kvstore.h"
#include "ui_api/launcher/launcher.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Creates `dir` and its missing parents with mode 0755.
Error MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path path(dir);
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = path; !p.empty() && !std::filesystem::exists(p, ec);
       p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
      return errors::PathErrorFromErrno("mkdir", it->string(), errno);
    }
  }
  if (!std::filesystem::is_directory(path, ec)) {
    return errors::PathErrorFromErrno("mkdir", dir, ENOTDIR);
  }
  return nullptr;
}

// Raises the soft limit of open descriptors to the hard one (macOS starts
// processes at 256, a listener's whole connection cap) and logs both.
void RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t before = lim.rlim_cur;
  if (lim.rlim_cur != lim.rlim_max) {
    struct rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    // An unlimited hard limit is refused as a soft one on macOS; OPEN_MAX is
    // what it takes.
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0 && lim.rlim_max == RLIM_INFINITY) {
      want.rlim_cur = 10240;
      (void)::setrlimit(RLIMIT_NOFILE, &want);
    }
    (void)::getrlimit(RLIMIT_NOFILE, &lim);
  }
  logging::Infow("open file limit", "soft_before", static_cast<std::uint64_t>(before), "soft",
                 static_cast<std::uint64_t>(lim.rlim_cur), "hard",
                 static_cast<std::uint64_t>(lim.rlim_max));
}

// The user-interface services of the settings and of the accounts.
Error InstallSettingsServices() {
  RETURN_IF_ERROR(accounts::settings_http::Install());
  return accounts::Install();
}

}  // namespace

// The Launcher service of the user interface over the remote configuration,
// telemetry, the local games' icon look-up and the game SDK's open compliance
// sessions.
Error InstallLauncherService() {
  ui_api::launcher::Deps deps;
  deps.telemetry = track::LauncherTelemetry();
  deps.compliance_open_client_ids = lumsdk::compliance::GetComplianceOpenClientIds;
  // The debug console reads the same heartbeat report.
  console::SetHeartbeatObservations([](std::uint64_t after) -> Result<std::string> {
    return track::HeartbeatObservations(after);
  });
  deps.prepare_local_file_icon = [](std::string_view source_path) {
    return gamemgr::PrepareLocalFileIcon(source_path);
  };
  deps.remote_config = [](const Context& ctx,
                          bool reload) -> Result<ui_api::launcher::RemoteConfigSnapshot> {
    ASSIGN_OR_RETURN(remote_config::LauncherSnapshot snap,
                     remote_config::Default().Launcher(ctx, reload));
    ui_api::launcher::RemoteConfigSnapshot out{std::move(snap.revision), snap.updated_time, {}};
    out.items.reserve(snap.items.size());
    for (remote_config::LauncherItem& item : snap.items) {
      out.items.emplace_back(std::move(item.key), std::move(item.value));
    }
    return out;
  };
  return ui_api::launcher::Install(std::move(deps));
}

namespace {

// The status line's code of an HTTP answer head; 0 when there is none.
int StatusCode(std::string_view head) {
  if (!head.starts_with("HTTP/")) return 0;
  const std::size_t sp = head.find(' ');
  if (sp == std::string_view::npos || sp + 4 > head.size()) return 0;
  int code = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (head[i] < '0' || head[i] > '9') return 0;
    code = code * 10 + (head[i] - '0');
  }
  return code;
}

}  // namespace

// ---------------------------------------------------------------- hand-off

bool NotifyExistingInstance(const std::vector<std::string>& args) {
  Result<core::ipc::Conn> conn = core::ipc::Dial(core::ipc::kLumPC_HTTP);
  if (!conn) return false;
  // Texts that are not UTF-8 are sent with U+FFFD in their place.
  const std::string body =
      nlohmann::json{{"args", args}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string request = fmt::format(
      "POST /launcher/handle-second-instance HTTP/1.1\r\nHost: {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      core::ipc::kLumPC_HTTP, body.size(), body);
  (void)conn->SetDeadline(Clock::now() + 500ms);
  if (!conn->Write(request)) return false;
  std::string head;
  char buf[1024];
  while (head.find("\r\n") == std::string::npos) {
    Result<std::size_t> n = conn->Read(buf);
    if (!n || *n == 0) return false;
    head.append(buf, *n);
  }
  const int status = StatusCode(head);
  if (status == 0) return false;
  logging::Info("notified existing instance, current process should exit");
  return status == 200;
}

// ---------------------------------------------------------------- settings hooks

internal::DownloadSettings internal::ReadDownloadSettings() {
  return {settings::Get(settings::Key::DOWNLOAD_MODE), settings::Default().DownloadLimitBPS()};
}

namespace {
bool TouchesDownloadSettings(const settings::ChangeMap& changes) {
  return changes.contains(settings::Key::DOWNLOAD_MODE) ||
         changes.contains(settings::Key::DOWNLOAD_LIMIT_BPS);
}
}  // namespace

settings::UpdateHook internal::DownloadSettingsTrackHook(
    DownloadSettingsReader read,
    std::function<void(std::string_view name, const EventFields& fields)> upload) {
  struct Last {
    std::mutex mu;
    DownloadSettings reported;  // guarded by mu
  };
  auto last = std::make_shared<Last>();
  last->reported = read();
  return [read = std::move(read), upload = std::move(upload),
          last](const settings::ChangeMap& changes) {
    if (!TouchesDownloadSettings(changes)) return;
    std::lock_guard lock(last->mu);
    const DownloadSettings now = read();
    if (now == last->reported) return;
    last->reported = now;
    if (upload)
      upload("downloadSettingsChange", {{"mode", now.mode}, {"limit_bps", now.limit_bps}});
  };
}

// ---------------------------------------------------------------- Start

Error Start(std::shared_ptr<Seams> seams) {
  if (!seams) seams = std::make_shared<Seams>();
  internal::SetSeams(seams);
  // The orderly stop's tasks start beside the steps below.
  (void)internal::ProcessStopCrew();
  // One-time set-up of the servers, beside the steps below.
  WarmUpServers();

  // 1. The installed copy runs instead.
  if (Error err = RedirectToMacOSInstalledAppIfNeeded(); err) return err;

  // 2. The socket directory. A layout without a home directory would put the
  // lock, the sockets and the database below the working directory.
  ASSIGN_OR_RETURN(const core::platformpath::Paths paths, core::platformpath::CurrentChecked());
  core::ipc::SetSocketDir(paths.IPCDir);

  // 3. A running instance takes this command line.
  if (NotifyExistingInstance(platform::execx::Arguments())) {
    internal::GiveDone();
    return apphooks::ErrAnotherInstanceIsRunning;
  }

  // 4.
  {
    const buildinfo::BuildInfo& b = buildinfo::Get();
    Result<std::string> workdir = platform::execx::ExecutableDir();
    logging::Infow("main starting", "prerelease", b.prerelease, "region", b.region, "server",
                   b.server, "version", b.version, "commit", b.git_commit, "buildTime",
                   b.build_time, "workdir", workdir ? *workdir : std::string());
  }

  RaiseOpenFileLimit();

  // 5.
  apphooks::SetInternalDebug([] { return InternalDebug(); });
  apphooks::SetShutdown([](Error cause) { Shutdown(std::move(cause)); });

  // 6. One instance per user.
  {
    if (Error err = MakeDirs(std::filesystem::path(paths.LockFile).parent_path().string()); err) {
      return errors::Wrap(err, "prepare single instance lock dir failed");
    }
    auto lock = std::make_unique<FileLock>(paths.LockFile);
    Result<bool> locked = lock->TryLock();
    if (!locked) return errors::Wrap(locked.error(), "acquire single instance lock failed");
    if (!*locked) {
      internal::GiveDone();
      return apphooks::ErrAnotherInstanceIsRunning;
    }
    internal::KeepFileLock(std::move(lock));
  }

  // 7. Platform utilities.
  platform::process_log::StartProcessLogCapture();

  // 8. The error already reads "failed to initialize boltdb: <cause>".
  RETURN_IF_ERROR(core::boltdb::Init());
  // The user interface's own values live in the database (a failure is only logged).
  if (Error err = ui_api::kvstore::Install(); err) {
    logging::WithError(err).Error("failed to install kvstore service");
  }

  // 9. Settings, then the user-interface services of the settings and of the
  // accounts (a failure is only logged).
  auto t = Clock::now();
  settings::Init();
  logging::WithCost(t).Debug("settings initialized");
  if (Error err = InstallSettingsServices(); err) {
    logging::WithError(err).Error("failed to install settings service");
  }
  if (Error err = InstallLauncherService(); err) {
    logging::WithError(err).Error("failed to install launcher service");
  }
  // The user interface's answers to the game SDK's pushes; those of games in
  // the Android emulator go to its connector bridge. (The flows and
  // compliance sessions are set up with the SDK services, step 13.)
  lumsdk::lumsdk_http::SetAndroidConnector({android::emulator::SendCommandFinishAuthorize,
                                            android::emulator::FinishRealNameAuth,
                                            android::emulator::FinishDLCOrder});
  if (Error err = lumsdk::lumsdk_http::Install(); err) {
    logging::WithError(err).Error("failed to install lumsdk service");
  }
  // The Gamemgr routes' neighbours and the PC game manager's store slots.
  WireGamemgrNeighbours();
  if (Error err = gamemgr::handlers::Install(); err) {
    logging::WithError(err).Error("failed to install gamemgr service");
  }
  // The PC game manager follows account changes: a logout waits for the
  // after-exit cloud-save steps of that account's games.
  gamemgr::pcgamemgr::Default().RegisterAccountHook();
  // The cloud-save routes and status push over the manager's cloud-save service.
  if (Error err = pcsave::Install(gamemgr::pcgamemgr::SaveService()); err) {
    logging::WithError(err).Error("failed to install pc save service");
  }
  if (Error err = local_games::custom_game_profile_http::Install(); err) {
    logging::WithError(err).Error("failed to install custom game profile service");
  }
  if (Error err = local_games::local_gamemgr::InstallService(); err) {
    logging::WithError(err).Error("failed to install local games library service");
  }
  if (Error err = self_update::pc_remote_download::Install(); err) {
    logging::WithError(err).Error("failed to install remote download service");
  }
  if (Error err = android::android_gamemgr::InstallEmulatorService(); err) {
    logging::WithError(err).Error("failed to install emulator service");
  }
  if (Error err = minigame::instant_games_runtime_svc::InstallInstantGamesRuntimeService(); err) {
    logging::WithError(err).Error("failed to install instant games runtime service");
  }
  if (Error err = lumsdk::relation::InstallService(); err) {
    logging::WithError(err).Error("failed to install lumsdk relation service");
  }
  if (Error err = self_update::InstallService(); err) {
    logging::WithError(err).Error("failed to install self update service");
  }
  // The Steam and Epic services; the install-status report reads the two
  // clients through their drivers.
  if (Error err = stores::steam_gamemgr_http::Install(); err) {
    logging::WithError(err).Error("failed to install steam gamemgr service");
  }
  if (Error err = stores::epic_gamemgr_http::Install(); err) {
    logging::WithError(err).Error("failed to install epic gamemgr service");
  }
  track::platformtracking::SetClientStatusReaders(
      []() -> Result<std::string> {
        ASSIGN_OR_RETURN(stores::steam::ClientStatus st,
                         stores::steam_gamemgr::RealDriver().GetClientStatus());
        return st.Status;
      },
      []() -> Result<std::string> {
        ASSIGN_OR_RETURN(stores::epic::ClientStatus st,
                         stores::epic_gamemgr::RealDriver().GetClientStatus());
        return st.Status;
      });

  // 10. Accounts. Platform requests made under an account session run for
  // that session's account.
  server_api::SetAccountSessionLookup(settings::RequestAccountIdentity);
  // The game SDK's neighbours, and the account store's checks of games and
  // SDK sessions.
  WireGameSdk();
  if (Error err = accounts::Init(Context()); err) {
    return errors::Wrap(err, "failed to initialize accounts");
  }

  // 11. Install engine: the download strategy takes the current mode and
  // limit and follows later changes of either; the binary patcher is looked
  // up once, beside the engine.
  composer::download_strategy::Init();
  composer::download_strategy::FollowSettings(settings::Default());
  composer::hdiff::Init();

  // 12. Remote configuration. The page scripts' built-in templates are the
  // defaults of their remote keys, set before the store starts.
  t = Clock::now();
  remote_config::Default().SetPageScriptDefaults(remote_config::page_scripts::BuiltInScripts());
  remote_config::Init();
  logging::WithCost(t).Debug("remote_config initialized");

  // 13. The game SDK services: the platform health loop (ended by the
  // stop's servers step), compliance and the online-game handlers. A second
  // registration of a stream handler fails the start-up.
  t = Clock::now();
  lumsdk::service::Init();
  logging::WithCost(t).Debug("service initialized");

  // 14. Telemetry.
  t = Clock::now();
  track::Init();
  logging::WithCost(t).Debug("track initialized");

  // 15.
  settings::Default().AddUpdateHook(internal::DownloadSettingsTrackHook(
      internal::ReadDownloadSettings, [](std::string_view name, const EventFields& fields) {
        track::UploadAPMEvent(name, fields);
      }));

  // 16. Self-update.
  if (!buildinfo::IsDevelopment() && !EnvSet("LUMORA_MAIN_DEBUG_DISABLE_SELF_UPDATE")) {
    t = Clock::now();
    if (seams->HandleColdStartSession()) {
      logging::WithCost(t).Info("self_update cold start triggered install, exit early");
      seams->ShutdownTrack();
      StopKits();
      internal::ReleaseFileLock();
      return apphooks::ErrSelfUpdate;
    }
    self_update::Init();
    logging::WithCost(t).Debug("self_update initialized");
  }

  // 17-18. Launch health; the install engine's download metrics.
  core::launchhealth::Initialize(core::boltdb::Handle());
  t = Clock::now();
  composer::metrics::Start();
  logging::WithCost(t).Debug("metrics initialized");

  // 19.
  const internal::StopMachinery stop = internal::EnsureStopMachinery();
  SetStopContext(stop.stop_ctx);
  const Context& stop_ctx = stop.stop_ctx;

  // 20. The game records' status resets, side by side, the mini-game
  // runtime's among them. The PC game manager's checks the
  // hand-offs that the mini downloader left unfinished first.
  t = Clock::now();
  core::tasks::GoAndWait({
                             [] { gamemgr::pcgamemgr::Default().ResetStatus(1s); },
                             [] { android::android_gamemgr::ResetStatus(1s); },
                             [] { stores::epic_gamemgr::ResetStatus(1s); },
                             [&] { seams->ResetMiniappStatus(1s); },
                             [] { minigame::instant_games_runtime_svc::ResetRuntimeStatus(); },
                             [&] { stores::steam_gamemgr::ResetStatus(stop_ctx, 1s); },
                         },
                         "status-reset");
  logging::WithCost(t).Debug("game status reset");

  // 21. The runtime monitors: the PC game manager's for store-started local
  // games (it starts the process monitor; WeGame's uninstallers never count).
  t = Clock::now();
  {
    gamemgr::pcgamemgr::LocalRuntimeHooks hooks = gamemgr::pcgamemgr::GetLocalRuntimeHooks();
    hooks.is_wegame_uninstaller = [](std::string_view path) {
      return stores::wegame::IsUninstallExecutablePath(path);
    };
    gamemgr::pcgamemgr::SetLocalRuntimeHooks(std::move(hooks));
    // A store's game bound to an app is uninstalled by the store itself.
    gamemgr::pcgamemgr::LocalSourceHooks source;
    source.uninstall_steam_game = [](std::string_view id) { return stores::steam::Uninstall(id); };
    source.uninstall_wegame_game = [](const Context& c, std::string_view dir,
                                      const gamemgr::pcgamemgr::LocalURLOpener& open) {
      return stores::wegame::Client({stores::wegame::WithOpenURL(open)}).UninstallGame(c, dir);
    };
    gamemgr::pcgamemgr::SetLocalSourceHooks(std::move(source));
    // The stores' listings behind the local game candidates.
    WireLocalGameCandidateStores();
    // An Epic install is first clicked through in the launcher's library page.
    stores::epic::SetDefaultInstallViaCDP(stores::epic::InstallViaCDPForLibrary);
    // A store's game bound to an app is started by the store's own link and
    // recorded in the play registry.
    gamemgr::pcgamemgr::PlayLocalHooks play = gamemgr::pcgamemgr::GetPlayLocalHooks();
    play.play_steam_game = [](std::string_view id) { return stores::steam::Play(id); };
    play.launch_wegame_game = [](const Context& c, std::string_view id,
                                 const gamemgr::pcgamemgr::LocalURLOpener& open) {
      return stores::wegame::Client({stores::wegame::WithOpenURL(open)}).LaunchGame(c, id);
    };
    play.mark_played = [](std::string_view platform, std::string_view id) {
      stores::third_platform_play::MarkPlayed(platform, id);
    };
    gamemgr::pcgamemgr::SetPlayLocalHooks(std::move(play));
  }
  {
    // The library's store games go through the stores' own clients.
    namespace lgm = local_games::local_gamemgr;
    lgm::Hooks hooks = lgm::GetHooks();
    hooks.launch_steam = [](std::string_view id) { return stores::steam::Play(id); };
    hooks.uninstall_steam = [](std::string_view id) {
      return stores::steam::OpenAppURL(id, "uninstall", true);
    };
    hooks.launch_wegame = [](const Context& c, std::string_view id) {
      return stores::wegame::LaunchGame(c, id);
    };
    hooks.uninstall_wegame = [](const Context& c, std::string_view dir) {
      return stores::wegame::UninstallGame(c, dir);
    };
    hooks.is_wegame_uninstaller = [](std::string_view path) {
      return stores::wegame::IsUninstallExecutablePath(path);
    };
    hooks.resolve_steam_assets = [](const Context& c,
                                    std::string_view id) -> Result<std::vector<std::string>> {
      ASSIGN_OR_RETURN(stores::steam::library::GameAssets a,
                       stores::steam::library::ResolveGameAssets(c, id));
      return std::vector<std::string>{a.IconPath, a.BackgroundImagePath, a.CoverVerticalImagePath,
                                      a.CoverImagePath};
    };
    lgm::SetHooks(std::move(hooks));
  }
  gamemgr::pcgamemgr::StartLocalRuntimeMonitor(stop_ctx);
  local_games::local_gamemgr::StartRuntimeMonitor(stop_ctx);
  stores::epic_gamemgr::StartRefreshMonitor(stop_ctx);
  stores::steam_gamemgr::StartRefreshMonitor(stop_ctx);
  logging::WithCost(t).Debug("local runtime monitor init scheduled");

  // 22. The first load of the custom game profiles, in the background.
  t = Clock::now();
  local_games::custom_game_profile::RefreshCacheAsync(stop_ctx);
  logging::WithCost(t).Debug("custom game profile cache refresh scheduled");

  // 23.
  if (buildinfo::Get().region == "cn") {
    t = Clock::now();
    seams->InitProcessMapping();
    logging::WithCost(t).Debug("process_mapping init scheduled");
  }

  // 24. The servers.
  t = Clock::now();
  Result<std::vector<std::unique_ptr<Server>>> made = NewServers();
  if (!made) {
    stop.stop_cancel(made.error());
    return errors::Wrap(made.error(), "failed to create servers");
  }
  logging::WithCost(t).Debug("servers created");
  std::vector<std::shared_ptr<Server>> servers;
  for (auto& s : *made) servers.push_back(std::move(s));

  // 25-26. Start-up goes on once the first probe of each probed socket has
  // ended (about 10 ms at most); the retries run in the background.
  for (const auto& s : servers) stop.group->Go("serve", [s] { return s->Serve(); });
  ProbeServers();

  // 27-28. Until the watcher is in place, SIGINT and SIGTERM keep the
  // handling the host gave them.
  core::tasks::Signal window_health = StartWindowHealthMonitor(stop_ctx);
  WatchStopSignals();

  // 29.
  if (EnvSet("LUMORA_MAIN_DEBUG") || buildinfo::IsDevelopment()) {
    StartConsoleInBackground();
  }
  // The developers' imitation of the guest connector (off unless
  // LUMORA_MAIN_CONNECTOR_DEBUG is set).
  android::emulator::StartConnectorDebugServer();

  // 30. A launch link of this process's command line is handled as one
  // handed over by a second start.
  if (Result<core::urlscheme::URL> link =
          core::urlscheme::GetFromArgs(platform::execx::Arguments());
      link) {
    core::tasks::Go("launch-link", [link = *link] {
      ui_api::lumpc_http::HandleCustomURLSchemeOpen(Context::Background(), link);
    });
  }

  // 31-32. The orderly stop waits from here (shutdown.h); telemetry's
  // client-install-status report.
  internal::StartShutdownWaiter(window_health, std::move(servers), stop.group);
  seams->RequestClientInstallStatusRefresh();
  return nullptr;
}

}  // namespace lumora::app
