// The Player built on an Orvex emulator instance (emulator::Instance).
//
// Start brings the instance up once however many callers ask at the same
// time (they share its outcome), waits out a shutdown in progress and then
// starts anew; it sets the game's window title and icon first, reads the
// installed apps afterwards and warns when the platform's connector app
// ("com.lumora") in the system image is older than version code 6.
//
// Play starts the instance (a caller whose context ends first gets a signal
// that has fired and no error; the start goes on), launches the package,
// waits up to 30 s for it to reach the foreground (asking every 500 ms), marks
// it running, shows the window and starts three tasks: the end waiter (fires
// the returned signal when the app status next becomes not_running), the app
// watcher (every 2 s: a game neither in the foreground nor alive by "pidof"
// for 12 s is stopped) and the context watcher (stops the game when the
// caller's context ends first).
//
// Install runs one APK install at a time: a second Install while one runs
// waits for it and returns its outcome (it neither installs again nor
// reports success for an install that failed).
//
// The instance's events reach the player through a forwarder that holds the
// player weakly (the instance outlives no player through it); the player
// does not act on them yet, so a crash or shutdown of the emulator itself is
// seen only by the next Start or Shutdown.
//
// Every wait and stamp reads the clock of PlayerOptions, so tests drive the
// app watcher and the idle time.
//
// Threads: `mu_` guards the statuses, the stored errors, the package name
// and the connector queue; instance calls are never made while holding it.
// `cv_` wakes every status waiter at each change. The progress counters and
// the idle time are atomics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "android/emulator/player.h"
#include "core/clock/clock.h"
#include "core/logging/logging.h"
#include "core/safemap/safemap.h"
#include "emulator/emulator/emulator.h"

namespace lumora::android::emulator {

inline const Error& ErrPlayerNotRunning = errors::Sentinel("player: not running");
inline const Error& ErrStartInterrupted = errors::Sentinel("player: start interrupted");
inline const Error& ErrInvalidState = errors::Sentinel("player: invalid state");
inline const Error& ErrHostCallUnavailable =
    errors::Sentinel("host calls of the guest are not available");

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
};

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

 private:
  friend std::shared_ptr<OrvexPlayer> NewOrvexPlayer(
      const Context&, std::uint64_t, std::int64_t, std::string,
      std::shared_ptr<::lumora::emulator::Instance>, PlayerOptions);
  class Events;

  Error StartInstance();
  void RefreshInstalledApps();
  Error WaitForAppForeground(const Context& ctx, const std::string& package_name);
  void WatchApp(const core::tasks::Signal& end, const Context& watch_ctx);
  Result<bool> AppProcessAlive(const std::string& package_name);
  // Status changes and waits; all with mu_ held.
  bool IdleLocked() const;
  void ChangedLocked();
  void WaitPlayerLocked(std::unique_lock<std::mutex>& lock,
                        std::initializer_list<PlayerStatus> statuses);
  void WaitAppLocked(std::unique_lock<std::mutex>& lock, std::initializer_list<AppStatus> statuses);

  const std::uint64_t app_id_;
  const std::int64_t index_;
  const std::shared_ptr<::lumora::emulator::Instance> inst_;
  core::clock::Clock& clock_;
  const std::function<std::pair<std::string, std::string>(std::uint64_t)> window_props_;
  logging::Logger log_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::string package_name_;                             // guarded by mu_
  PlayerStatus player_status_ = PlayerStatus::kNotRunning;  // guarded by mu_
  AppStatus app_status_ = AppStatus::kNotRunning;           // guarded by mu_
  int exit_waiters_ = 0;                                    // guarded by mu_
  Error last_player_err_;                                   // guarded by mu_
  Error last_app_err_;                                      // guarded by mu_
  std::uint64_t installs_begun_ = 0;                        // guarded by mu_
  std::uint64_t installs_ended_ = 0;                        // guarded by mu_
  Error last_install_result_;                               // guarded by mu_
  std::vector<std::string> connector_pending_;              // guarded by mu_
  std::string last_non_game_resumed_pkg_;                   // guarded by mu_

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
