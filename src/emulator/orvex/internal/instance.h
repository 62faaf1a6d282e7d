// One Orvex emulator instance (the emulator::Instance of the Orvex driver):
// one AVD directory made by the engine, at most one emulator process for it
// and the control client on that process's socket.
//
// Start: the runtime's folders, the instance's logs (logs/orvex/<avd>), the
// command line and environment, the emulator as an ordinary child (kills
// reach the emulator process alone), the wait for the control socket (every
// 200 ms, 60 s), the connection to it with a peer check (the peer must be the
// emulator or a process it started: the connection is made and checked before
// the control client takes it, and such a client never reconnects; the
// emulator's end is the instance's end), the wait for Android (GetStatus
// every 1 s, 120 s), then the lifecycle take-over and the event watcher. A
// start that fails after the process started ends it.
//
// The child's environment is this process's, in its order, without the
// variables set for the emulator (the Android SDK, feature, Qt plugin and
// window variables, set anew) and without the log service's credential
// variables, then the emulator's own. The IPC directory of the sockets is
// made 0700.
//
// Shutdown asks the emulator to stop and kills it after 30 s (or when the
// caller's context ends); forceStop kills and waits; forceKill (a force close)
// kills without waiting and retires the object for good.
//
// Threads: every operation from any thread; `mu_` is held only for short
// steps, never across the fork, a remote call, a wait, a kill or a handler
// call.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/logging/logging.h"
#include "emulator/emulator/emulator.h"

namespace orvex::v1 {
class KeymappingSet;
}

namespace lumora::emulator::orvex {

class OrvexServiceClient;

namespace internal {

// A one-shot event; once fired it stays fired.
class Signal {
 public:
  void Fire();
  bool Fired() const;
  enum class Outcome { kFired, kContextDone, kTimeout };
  Outcome Wait(const Context& ctx, std::chrono::nanoseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ = false;
};

inline const Error& ErrInstanceRetired =
    errors::Sentinel("ORVEX instance was retired by force close");

// Paths and limits an instance is made with.
struct InstanceConfig {
  int index = 0;
  std::string avd_name;
  std::string avd_dir;
  std::string orvex_binary;
  std::string runtime_root;
  std::string ipc_dir;  // holds "orvex_<index>_grpc.sock"
  std::string log_dir;  // the layout's logs directory (the instance logs under orvex/<avd>)
};

// The command line of a start at `level`.
std::vector<std::string> DefaultStartArgs(const InstanceConfig& config, logging::Level level);
// "*:V", "*:I", "*:W", "*:E".
std::string DefaultLogcatFilter(logging::Level level);
// The child's environment from `own` (this process's "NAME=value" entries).
std::vector<std::string> DefaultStartEnv(const InstanceConfig& config,
                                         const std::vector<std::string>& own,
                                         const std::string& window_title,
                                         const std::string& window_icon);
// `own` in its order without the log service's credential variables
// ("LUMORA_SLS_PROD_*", "LUMORA_SLS_RND_*"), which stay this process's own
// (shared with the runtime's compatibility hook).
std::vector<std::string> InheritedEnv(const std::vector<std::string>& own);
// This process's environment.
std::vector<std::string> OwnEnv();
// The state of an AVD's "hardware-qemu.ini.lock" ("owner_absent", ...).
std::string AVDWriteLockState(const std::string& avd_dir);
using emulator::ValidatePackageName;

class OrvexInstance final : public emulator::Instance,
                            public emulator::ProcessStartedHookSetter,
                            public emulator::EncryptedKeymappingSender,
                            public emulator::GameProfileBundleSender,
                            public emulator::ForceCloseRetirement,
                            public std::enable_shared_from_this<OrvexInstance> {
 public:
  explicit OrvexInstance(InstanceConfig config);
  ~OrvexInstance() override;

  // emulator::Instance
  Error CloseApp(const Context& ctx, const std::string& package_name) override;
  Error ExecShell(const Context& ctx, const std::string& command, ShellResult* out) override;
  Error GetAppState(const Context& ctx, const std::string& package_name, AppState* state) override;
  Result<std::vector<InstalledApp>> GetInstalledApps(const Context& ctx) override;
  Error Hide(const Context& ctx) override;
  int ID() const override { return config_.index; }
  Error InstallApp(const Context& ctx, const std::string& apk_path) override;
  int InstallProgress() const override { return install_progress_.load(); }
  Error LaunchApp(const Context& ctx, const std::string& package_name) override;
  int LaunchProgress() const override { return launch_progress_.load(); }
  InstancePhase Phase() const override { return static_cast<InstancePhase>(phase_.load()); }
  Error SendConnectorMessage(const Context& ctx, const std::string& message) override;
  void SetEventHandler(std::shared_ptr<EventHandler> handler) override;
  Error SetKeymapping(const Context& ctx, const std::string& keymapping_json) override;
  void SetWindowProps(const std::string& title, const std::string& icon_path) override;
  Error Show(const Context& ctx) override;
  Error Shutdown(const Context& ctx) override;
  Result<bool> SimulateKeyEvent(const Context& ctx, const std::string& key, bool pressed) override;
  Error Start(const Context& ctx) override;
  Error StreamScreenshot(const Context& ctx, std::uint32_t interval_ms,
                         const FrameCallback& on_frame) override;
  Error SwitchScheme(const Context& ctx, const std::string& scheme_id) override;
  Error UninstallApp(const Context& ctx, const std::string& package_name) override;

  // Optional operations
  void SetOnProcessStarted(std::function<void()> hook) override;
  Error SetEncryptedKeymapping(const Context& ctx, const std::string& encrypted,
                               const std::optional<Selection>& selection) override;
  Error SetGameProfileBundle(const Context& ctx, const std::string& bundle_json) override;
  bool RetiredByForceClose() const override;
  Error SetKeymappingSet(const Context& ctx, const ::orvex::v1::KeymappingSet& set,
                         const std::optional<Selection>& selection);

  // For the engine.
  void ForceStop();
  Error ForceKill();
  bool ObservedForceCloseExit();
  bool RetiredProcessExited();

  const std::string& SocketPath() const { return socket_path_; }
  const std::string& LogFolder() const { return log_folder_; }

  // Test seams: the shutdown limit (30 s), the force-close kill (SIGKILL to
  // the group; return ESRCH-like errors for a finished process) and the
  // emulator's process-group id while one runs (0 otherwise).
  void SetShutdownLimitForTesting(std::chrono::nanoseconds limit) { shutdown_limit_ = limit; }
  // `kill` gets the module's own kill and returns its outcome; empty restores it.
  static void SetForceKillFunctionForTesting(
      std::function<Error(const std::function<Error()>& kill)> kill);
  pid_t ProcessIDForTesting() const;

 private:
  struct ProcessRun;
  Result<std::shared_ptr<OrvexServiceClient>> ConnectedClient();
  bool ReconcileRetirementLocked();
  bool ExitObservedLocked() const;
  void CleanupLocked();
  void HandleProcessExit(const std::shared_ptr<ProcessRun>& run,
                         const std::shared_ptr<Signal>& wait_done);
  Error BootEmulator(const Context& s);
  Error PrepareStartFolders();
  Result<std::shared_ptr<ProcessRun>> SpawnEmulator(std::function<void()>* started_hook);
  void StartProcessWaiter(const std::shared_ptr<ProcessRun>& run);
  Error WaitForSocket(const Context& s, const std::shared_ptr<ProcessRun>& run);
  Error WaitForBoot(const Context& s, const std::shared_ptr<OrvexServiceClient>& client);
  Result<std::shared_ptr<OrvexServiceClient>> DialChecked(const Context& s,
                                                          const std::shared_ptr<ProcessRun>& run);
  Error StartLifecycleTakeover(const Context& w);
  void WatchEvents(Context w);
  void LogWriteLockFailure(const Error& err, const std::shared_ptr<ProcessRun>& run);
  Error RunShell(const Context& ctx, const std::string& command, ShellResult* out);

  const InstanceConfig config_;
  const std::string socket_path_;
  const std::string log_folder_;
  std::chrono::nanoseconds shutdown_limit_ = std::chrono::seconds(30);

  mutable std::mutex mu_;
  std::shared_ptr<ProcessRun> process_;
  std::shared_ptr<OrvexServiceClient> client_;
  std::shared_ptr<EventHandler> handler_;
  context::CancelFunc watch_cancel_;
  std::shared_ptr<Signal> process_exited_;
  std::shared_ptr<Signal> startup_done_;
  context::CancelFunc startup_cancel_;
  std::shared_ptr<Signal> wait_done_;
  bool retirement_complete_ = false;
  bool retired_had_process_ = false;
  std::string window_title_;
  std::string window_icon_;
  std::function<void()> process_started_;

  std::atomic<int> phase_{0};
  std::atomic<int> launch_progress_{0};
  std::atomic<int> install_progress_{0};
  std::atomic<bool> expected_exit_{false};
  std::atomic<bool> force_exit_expected_{false};
  std::atomic<bool> retired_{false};
  std::atomic<bool> force_close_attempted_{false};
  std::mutex force_kill_mu_;
};

}  // namespace internal
}  // namespace lumora::emulator::orvex
