// The Android game manager's handle on one emulator instance: a `Player`
// starts and shuts the instance down, installs a game's APK into it, launches
// the game's package, watches whether the game is still alive, shows the
// emulator window and reports idle time and progress. The emulator facade
// (engine.h) keeps one player per emulator index; the Orvex player
// (orvex_player.h) is the only kind this platform makes.
//
// Progress is counted in hundredths of a percent, 0 to 10000.
//
// Threads: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "android/emulator/connector_command.h"
#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/tasks/state.h"

namespace lumora::android::emulator {

// Whether an emulator process is up for the player. Text: "not_running",
// "starting", "running", "exiting", any other value "unknown(<n>)".
enum class PlayerStatus : int {
  kNotRunning = 0,
  kStarting = 1,  // Start is bringing the instance up
  kRunning = 2,   // apps can be installed and launched
  kExiting = 3,   // Shutdown is taking the instance down
};
std::string ToString(PlayerStatus status);

// The state of the game's package inside the instance. Text: "not_running",
// "installing", "install_failed", "starting", "running", any other value
// "unknown(<n>)".
enum class AppStatus : int {
  kNotRunning = 0,     // installed or absent, and not running
  kInstalling = 1,     // an APK install is under way
  kInstallFailed = 2,  // the last install failed
  kStarting = 3,       // Play asked the instance to launch the package
  kRunning = 4,        // the game is in the foreground
};
std::string ToString(AppStatus status);

// One package installed in the instance; version_code is 0 when the instance
// reports an empty or non-decimal code.
struct App {
  std::string package_name;
  std::string version_name;
  std::uint64_t version_code = 0;

  friend bool operator==(const App&, const App&) = default;
};

// The device identifiers of an instance (the Orvex player reports none).
struct DeviceIdentifiers {
  std::string oaid;
  std::string vdid;
};

class Player {
 public:
  virtual ~Player() = default;

  // Shuts the instance down; the instance itself is kept.
  virtual Error Delete(const Context& ctx) = 0;
  virtual ::lumora::android::emulator::DeviceIdentifiers DeviceIdentifiers() const = 0;
  // The installed apps as the last start read them, in no fixed order.
  virtual std::vector<App> GetInstalledApps() const = 0;
  // (false, zero time) when the player is not idle, else (true, when it
  // became idle). Idle: running, and the app not_running or install_failed.
  virtual std::pair<bool, core::clock::TimePoint> IdledAt() const = 0;
  virtual std::int64_t Index() const = 0;
  // Installs the APK at the absolute path into a running instance.
  virtual Error Install(const Context& ctx, const std::string& apk_path) = 0;
  virtual std::uint64_t InstallProgress() const = 0;
  virtual bool IsIdle() const = 0;
  // 10000 while the player runs, else the last stored launch progress.
  virtual std::uint64_t LaunchProgress() const = 0;
  // A host call of the guest, as if the guest had made it (debug tools).
  virtual Result<std::string> MockOnAppCallHost(const std::string& target,
                                                const std::string& action,
                                                const std::string& payload) = 0;
  virtual std::string PackageName() const = 0;
  // Starts the instance when needed, launches the game and returns a signal
  // that fires when the game ends. A context that ends while the instance
  // starts gives a signal that has fired already and no error.
  virtual Result<core::tasks::Signal> Play(const Context& ctx) = 0;
  virtual Error SetPlayerName(const Context& ctx, const std::string& name) = 0;
  // Shows the emulator window in the background; always succeeds.
  virtual Error Show(const Context& ctx) = 0;
  virtual void Shutdown(const Context& ctx) = 0;
  // Shutdown, but only of an idle player.
  virtual void ShutdownIdle(const Context& ctx) = 0;
  virtual Error Start(const Context& ctx) = 0;
  virtual PlayerStatus Status() const = 0;
  // Stops the game; the instance keeps running.
  virtual Error Stop(const Context& ctx) = 0;
  // The app id in decimal; empty when it is 0.
  virtual std::string GameID() const = 0;
  // Replaces the package name (the facade, when a cached player is asked for
  // with another one).
  virtual void SetPackageName(const std::string& package_name) = 0;
  // Queues messages for the connector app in the guest (dropped when the
  // player is not running).
  virtual void SendCommand(std::vector<ConnectorOutgoingCommand> commands) = 0;
};

}  // namespace lumora::android::emulator
