// The Player built on an Orvex emulator instance (emulator::Instance).
//
// Start brings the instance up once however many callers ask at the same
// time (they share its outcome), waits out a shutdown in progress and then
// starts anew; it sets the game's window title and icon first, reads the
// installed apps afterwards and warns when the platform's connector app
// ("com.lumora") in the system image is older than version code 6.
//
// Play starts the instance on PlayStartExecutor (a caller whose context ends
// first gets a signal that has fired and no error; the start goes on; a full
// executor fails the Play with ErrPlayerBusy at once), launches the package,
// waits up to 30 s for it to reach the foreground (asking every 500 ms), marks
// it running, pushes the remote key mapping (on PlayerExecutor), shows the
// window and starts one task that lives as long as the game: it watches the
// app (every 2 s: a game neither in the foreground nor alive by "pidof" for
// 12 s is stopped), stops the game when the caller's context ends first, and
// fires the returned signal when the app status next becomes not_running.
// That change of status ends the task's wait on the clock at once.
//
// Show shows the window from a task of PlayerExecutor and always succeeds (a
// refusal is logged).
//
// Install runs one APK install at a time: a second Install while one runs
// waits for it and returns its outcome (it neither installs again nor
// reports success for an install that failed).
//
// The instance's events reach the player through a forwarder that holds the
// player weakly (the instance outlives no player through it); player_events.cc
// turns them into status changes, and pushes the game profile (during Start)
// and the key mapping (during Play) into instances that take them.
//
// Connector (connector.cc): SendCommand queues messages for the guest's
// connector app (at most 100 pending; sent in order, at most 10 per call of
// the instance, one flush at a time on PlayerExecutor, a failed batch retried
// 1 s later, one retry at a time); the guest's messages arrive as connector
// events and through the host call (MockOnAppCallHost). A batch being sent is
// never handed out again by the host call's "query". The "send" events of one
// player are handled in order on its lane of ConnectorExecutor (at most
// kConnectorLaneBound waiting); an event that finds the lane full is logged
// (WARN "connector event dropped, queue is full") and dropped.
//
// Every wait and stamp reads the clock of PlayerOptions, so tests drive the
// app watcher and the idle time.
//
// Threads: `mu_` guards the statuses, the stored errors, the package name
// and the connector queue; instance calls are never made while holding it.
// `cv_` wakes every status waiter at each change; a change to app status
// not_running also ends the watch contexts of the plays (a cancel only
// wakes their sleep). The progress counters and the idle time are atomics.
// No call or event makes a thread: the work beside the caller runs on the
// bounded executors of player_work.h, and each play has one task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "android/emulator/connector_command.h"
#include "android/emulator/player.h"
#include "core/clock/clock.h"
#include "core/logging/logging.h"
#include "core/safemap/safemap.h"
#include "core/tasks/executor.h"
#include "emulator/emulator/emulator.h"
#include "emulator/orvex_game_profiles/game_profiles.h"
#include "emulator/orvex_keymapping/keymapping.h"
#include "records/orvex_keymapping_selection_repo/orvex_keymapping_selection_repo.h"

namespace lumora::android::emulator {

inline const Error& ErrPlayerNotRunning = errors::Sentinel("player: not running");
inline const Error& ErrStartInterrupted = errors::Sentinel("player: start interrupted");
inline const Error& ErrInvalidState = errors::Sentinel("player: invalid state");
// The executor that runs the work beside the caller is full.
inline const Error& ErrPlayerBusy = errors::Sentinel("player: too many calls at once");
inline const Error& ErrGameProfileFetcherMissing =
    errors::Sentinel("game profile fetcher is not configured");
inline const Error& ErrKeymappingFetcherMissing =
    errors::Sentinel("keymapping fetcher is not configured");

// The platform's connector app in the guest system image and the oldest
// version code the back end expects of it.
inline constexpr char kConnectorPackage[] = "com.lumora";
inline constexpr std::uint64_t kConnectorExpectedVersionCode = 6;

struct PlayerOptions {
  // Null: the real clock.
  core::clock::Clock* clock = nullptr;
  // The window (title, icon path) of a game's instance. Unset: the Android
  // game name of the game record and the engine record's icon file of the
  // game, when that file exists.
  std::function<std::pair<std::string, std::string>(std::uint64_t app_id)> window_props;
  // The remote game profiles and key mappings (null: none, and nothing is
  // pushed; the process-wide facade gives its players the platform's,
  // DefaultPlayerOptions).
  std::shared_ptr<const ::lumora::emulator::orvex_game_profiles::Fetcher> game_profiles;
  std::shared_ptr<const ::lumora::emulator::orvex_keymapping::Fetcher> keymapping;
  // The saved key-mapping choices (null: the game records' store).
  std::shared_ptr<const records::orvex_keymapping_selection_repo::Repo> selection_store;
};

// The options of the process-wide facade's players: the platform's game
// profiles (3 attempts) and key mappings.
PlayerOptions DefaultPlayerOptions();

class OrvexPlayer final : public Player, public std::enable_shared_from_this<OrvexPlayer> {
 public:
  // Use NewOrvexPlayer.
  OrvexPlayer(std::uint64_t app_id, std::int64_t index, std::string package_name,
              std::shared_ptr<::lumora::emulator::Instance> instance, PlayerOptions options);
  ~OrvexPlayer() override;

  Error Delete(const Context& ctx) override;
  ::lumora::android::emulator::DeviceIdentifiers DeviceIdentifiers() const override;
  std::vector<App> GetInstalledApps() const override;
  std::pair<bool, core::clock::TimePoint> IdledAt() const override;
  std::int64_t Index() const override { return index_; }
  Error Install(const Context& ctx, const std::string& apk_path) override;
  std::uint64_t InstallProgress() const override;
  bool IsIdle() const override;
  std::uint64_t LaunchProgress() const override;
  Result<std::string> MockOnAppCallHost(const std::string& target, const std::string& action,
                                        const std::string& payload) override;
  std::string PackageName() const override;
  Result<core::tasks::Signal> Play(const Context& ctx) override;
  Error SetPlayerName(const Context& ctx, const std::string& name) override;
  Error Show(const Context& ctx) override;
  void Shutdown(const Context& ctx) override;
  void ShutdownIdle(const Context& ctx) override;
  Error Start(const Context& ctx) override;
  PlayerStatus Status() const override;
  Error Stop(const Context& ctx) override;
  std::string GameID() const override;
  void SetPackageName(const std::string& package_name) override;
  void SendCommand(std::vector<ConnectorOutgoingCommand> commands) override;

  // True while a caller waits for a status change, while the player starts
  // or exits, or while the game starts or runs.
  bool HasExitWaiters() const;
  const std::shared_ptr<::lumora::emulator::Instance>& Instance() const { return inst_; }
  AppStatus AppStatusForTesting() const;
  // How many callers wait for a status change now.
  int WaitersForTesting() const;
  // The connector messages waiting to be sent (Stop and Shutdown drop them).
  std::size_t ConnectorPendingForTesting() const;
  void QueueConnectorMessageForTesting(std::string message);
  std::uint64_t AppID() const { return app_id_; }

  // The instance's events (player_events.cc).
  void OnAppCrashed(const std::string& package_name);
  void OnAppInstallFinished(const Error& err);
  void OnAppInstallProgress(const std::string& package_name, int progress);
  void OnAppLaunchError(const std::string& package_name, const Error& err);
  void OnAppLaunched(const std::string& package_name);
  void OnAppStopped(const std::string& package_name);
  void OnInstanceCrashed();
  void OnInstanceShutdown();
  void OnKeymappingSelectionChanged(const std::string& package_name,
                                    const ::lumora::emulator::Selection& selection);
  void OnLaunchProgress(int progress);
  void OnWindowCloseRequested();
  // A connector event of the guest (connector.cc): "log" is handled on the
  // caller's thread, "send" on the player's connector lane.
  void HandleConnectorEvent(const std::string& action, const std::string& payload);

  // The remote configuration pushes (player_events.cc).
  Error PushGameProfile(const Context& ctx);
  Error PushKeymapping(const Context& ctx);

 private:
  friend std::shared_ptr<OrvexPlayer> NewOrvexPlayer(const Context&, std::uint64_t, std::int64_t,
                                                     std::string,
                                                     std::shared_ptr<::lumora::emulator::Instance>,
                                                     PlayerOptions);
  class Events;
  static std::shared_ptr<::lumora::emulator::EventHandler> MakeEventForwarder(
      std::weak_ptr<OrvexPlayer> player);
  struct EarlyProfileFetch;
  struct PendingMessage {
    std::uint64_t seq;
    std::string text;
  };
  // One play's watch: `stop` ends its watch context; `ended` is set (under
  // mu_) when the app status next became not_running.
  struct PlayWatch {
    context::CancelFunc stop;
    bool ended = false;
  };

  Error StartInstance();
  std::shared_ptr<EarlyProfileFetch> BeginEarlyProfileFetch();
  Error FinishEarlyProfileFetch(const std::shared_ptr<EarlyProfileFetch>& fetch);
  static void CancelEarlyProfileFetch(EarlyProfileFetch& fetch);
  void LogProfilePush(const Error& err);
  void StartKeymappingPush();
  // The connector queue (connector.cc).
  void FlushConnector();
  void ScheduleConnectorRetry();
  void ConnectorRetry();
  void HandleSendCommands(const std::string& payload);
  std::string HostCallQuery();
  void RefreshInstalledApps();
  Error WaitForAppForeground(const Context& ctx, const std::string& package_name);
  // The play's task: the app watcher until `watch_ctx` ends, then the stop
  // of a game whose caller went away, then the wait for not_running.
  void WatchPlay(const std::shared_ptr<PlayWatch>& watch, const Context& watch_ctx);
  void WatchApp(const Context& watch_ctx);
  // Posts to PlayerExecutor; a refusal is logged (WARN `what` with
  // ErrPlayerBusy) and the work dropped.
  void PostWork(const char* what, std::function<void()> fn);
  Result<bool> AppProcessAlive(const std::string& package_name,
                               const Context& ctx = Context::Background());
  // Status changes and waits; all with mu_ held.
  bool IdleLocked() const;
  void ChangedLocked();
  void WaitPlayerLocked(std::unique_lock<std::mutex>& lock,
                        std::initializer_list<PlayerStatus> statuses);

  const std::uint64_t app_id_;
  const std::int64_t index_;
  const std::shared_ptr<::lumora::emulator::Instance> inst_;
  core::clock::Clock& clock_;
  const std::function<std::pair<std::string, std::string>(std::uint64_t)> window_props_;
  const std::shared_ptr<const ::lumora::emulator::orvex_game_profiles::Fetcher> game_profiles_;
  const std::shared_ptr<const ::lumora::emulator::orvex_keymapping::Fetcher> keymapping_;
  const std::shared_ptr<const records::orvex_keymapping_selection_repo::Repo> selection_store_;
  logging::Logger log_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::string package_name_;                                // guarded by mu_
  PlayerStatus player_status_ = PlayerStatus::kNotRunning;  // guarded by mu_
  AppStatus app_status_ = AppStatus::kNotRunning;           // guarded by mu_
  int exit_waiters_ = 0;                                    // guarded by mu_
  Error last_player_err_;                                   // guarded by mu_
  Error last_app_err_;                                      // guarded by mu_
  std::uint64_t installs_begun_ = 0;                        // guarded by mu_
  std::uint64_t installs_ended_ = 0;                        // guarded by mu_
  Error last_install_result_;                               // guarded by mu_
  std::deque<PendingMessage> connector_pending_;            // guarded by mu_
  std::uint64_t connector_seq_ = 0;                         // guarded by mu_
  // The last sequence number of the batch being sent; 0: none.
  std::uint64_t connector_in_flight_through_ = 0;         // guarded by mu_
  bool connector_flush_in_flight_ = false;                // guarded by mu_
  bool connector_retry_scheduled_ = false;                // guarded by mu_
  std::string last_non_game_resumed_pkg_;                 // guarded by mu_
  std::vector<std::shared_ptr<PlayWatch>> play_watches_;  // guarded by mu_
  // The "send" events, in order (connector.cc).
  std::unique_ptr<core::tasks::Sequence> connector_events_;

  core::safemap::SafeMap<std::string, App> apps_;
  std::atomic<std::uint64_t> launch_progress_{0};
  std::atomic<std::uint64_t> install_progress_{0};
  // Nanoseconds of the clock's time at which the player became idle; 0: none.
  std::atomic<std::int64_t> idled_at_{0};
};

// A player for the instance of `index`, registered as the instance's event
// handler. Nothing is started.
std::shared_ptr<OrvexPlayer> NewOrvexPlayer(const Context& ctx, std::uint64_t app_id,
                                            std::int64_t index, std::string package_name,
                                            std::shared_ptr<::lumora::emulator::Instance> instance,
                                            PlayerOptions options = {});

}  // namespace lumora::android::emulator
