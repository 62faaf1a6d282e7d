// Local-source PC games started through a store (providers STEAM and
// WEGAME): the 1 s monitor that follows their processes, and their stop.
//
// Such a game runs while any process runs an executable from inside its
// install directory. Each pass of the monitor reads the process monitor's
// snapshot (platform/processwatch), lists the watched games (a PC part that is
// READY_TO_PLAY or PLAYING, of an effective provider STEAM or WEGAME, with an
// install directory), matches the first snapshot process inside each game's
// directory (a WeGame game's uninstaller does not count), drops matches whose
// process has gone, and, when a PLAYING game has no match, refreshes the
// snapshot once and matches again. The matches become the running details
// (ascending by app id, source "local_install_scan"); then each watched
// game's stored record is reloaded and moved between READY_TO_PLAY and
// PLAYING to agree with them, saved and pushed (wrapper pid 0).
//
// Only install directories that `LocalRuntimeDirIsSafe` accepts are matched
// or stopped: those that processwatch's `DirectoryIsSafe` accepts (no root,
// system folder or home folder) and that do not hold this client's own
// executable, so a wrong binding can never end unrelated programs or the
// client itself.
//
// `StopLocalRuntimeGame` stops such a PLAYING game by ending every process
// that runs from its install directory: one attempt at once, a retry after
// the retry delay (5 s), both cut at the stop time-out (10 s), both timed on
// the hooks' clock; then a final
// pass ("stop-final") decides. A game that still shows PLAYING after that
// pass answers `ErrStopLocalRuntimeProcessFailed` ("停止游戏失败，请手动关闭");
// also when an attempt ended by its own deadline or no kill had failed.
// When the caller's context ends first, the stop answers with its error once
// the attempts under way have seen it and returned.
//
// Threads: passes may overlap (the loop's and the stops'); the running
// details are replaced under a lock and read as copies; each status write
// re-reads the stored record first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "platform/processwatch/monitor.h"

namespace lumora::gamemgr::pcgamemgr {

using records::game_repo::LocalInstallProvider;

inline constexpr char kLocalInstallScanSource[] = "local_install_scan";

inline const Error& ErrStopLocalRuntimeProcessFailed = errors::Sentinel("停止游戏失败，请手动关闭");

struct LocalRunningDetail {
  std::uint64_t AppID = 0;
  LocalInstallProvider Provider =
      LocalInstallProvider::PCGame_LocalInstall_Provider_LOCAL_INSTALL_PROVIDER_UNSPECIFIED;
  int PID = 0;
  std::string ProcessName;
  std::string Source;
};

// A game the monitor considers.
struct LocalRuntimeGame {
  std::uint64_t AppID = 0;
  LocalInstallProvider Provider =
      LocalInstallProvider::PCGame_LocalInstall_Provider_LOCAL_INSTALL_PROVIDER_UNSPECIFIED;
  std::string InstallDir;
  GameStatus Status = GameStatus::Game_Status_NOT_INSTALLED;
};

// What the monitor and the stop reach out to. Unset members use the defaults.
struct LocalRuntimeHooks {
  std::function<std::vector<platform::processwatch::Process>()> snapshot;  // processwatch::Snapshot
  std::function<Error(const Context&)> refresh_snapshot;                   // processwatch::Refresh
  std::function<bool(int)> pid_exists;  // processwatch::PIDExists
  // Whether an executable path is a WeGame uninstaller; default: none is
  // (start-up registers the store's check).
  std::function<bool(std::string_view)> is_wegame_uninstaller;
  // The stop's fresh listing and tree kill (processwatch::List, KillTree).
  platform::processwatch::ListFunc stop_list;
  std::function<Error(int)> stop_kill_tree;
  // This client's own executable (core/procself's), never inside a stopped folder.
  std::function<std::string()> own_executable;
  std::chrono::nanoseconds stop_timeout{0};      // 0: 10 s
  std::chrono::nanoseconds stop_retry_delay{0};  // 0: 5 s
  // The clock of the stop's retry and time-out (default the real one).
  core::clock::Clock* clock = nullptr;
};

LocalRuntimeHooks GetLocalRuntimeHooks();  // with the defaults filled in
void SetLocalRuntimeHooks(LocalRuntimeHooks hooks);

// Whether the monitor and the stop may act on `dir` (see the file comment).
bool LocalRuntimeDirIsSafe(std::string_view dir);

// The matching of one pass (exposed for tests and the benchmark).
std::vector<LocalRunningDetail> MatchLocalRuntimeGames(
    const std::vector<LocalRuntimeGame>& games,
    const std::vector<platform::processwatch::Process>& snapshot);

class LocalRuntimeMonitor {
 public:
  LocalRuntimeMonitor(Manager& mgr, std::chrono::nanoseconds interval);
  ~LocalRuntimeMonitor();
  LocalRuntimeMonitor(const LocalRuntimeMonitor&) = delete;
  LocalRuntimeMonitor& operator=(const LocalRuntimeMonitor&) = delete;

  // Starts the loop (nothing when it runs): one pass "start", then one
  // "ticker" every interval until Stop or `stop_ctx` ends.
  void Start(const Context& stop_ctx);
  // Ends the loop and waits for it.
  void Stop();
  // One pass now.
  Error Refresh(const Context& ctx, std::string_view reason);
  std::vector<LocalRunningDetail> RunningDetails() const;

  // The stop of `app_id`: whether this monitor's kind of game handled it, and
  // the error.
  Result<bool> StopGame(const Context& ctx, std::uint64_t app_id);

 private:
  Result<std::vector<LocalRuntimeGame>> ListGames();
  Error SyncStatuses(const Context& ctx, const std::vector<LocalRuntimeGame>& games,
                     const std::vector<LocalRunningDetail>& details);
  // One stop attempt: (stopped, kill failed with processes remaining, error).
  struct StopResult {
    bool stopped = false;
    bool kill_failed_with_remaining = false;
    Error err;
  };
  StopResult StopOnce(const Context& ctx, std::uint64_t app_id, const std::string& dir);
  // Stopped?, error.
  std::pair<bool, Error> RunStopWithTimeout(const Context& ctx, std::uint64_t app_id,
                                            const std::string& dir);

  Manager& mgr_;
  const std::chrono::nanoseconds interval_;
  mutable std::shared_mutex mu_;
  std::vector<LocalRunningDetail> latest_;  // guarded by mu_
  std::mutex loop_mu_;
  context::CancelFunc cancel_;                // guarded by loop_mu_
  std::shared_ptr<core::tasks::State> done_;  // guarded by loop_mu_
};

// The process-wide monitor over the default manager: the first call installs
// the process watcher's health reporter and the monitor, and returns; a task
// then starts the process monitor (its first listing of the system's
// processes; a failure is logged) and the loop, unless `stop_ctx` has ended.
// Later calls, and calls after the stop, do nothing. The stop stops the loop
// and the process monitor without waiting for that task; a task still in its
// first listing then stops the process monitor itself and starts no loop.
void StartLocalRuntimeMonitor(const Context& stop_ctx);
void StopLocalRuntimeMonitor();
namespace internal {
// Waits until the task begun by StartLocalRuntimeMonitor has ended (true at
// once without one); false when `timeout` passed first. For tests.
bool WaitForMonitorStartTask(std::chrono::nanoseconds timeout);
}  // namespace internal
// The process-wide monitor's running details; empty without one.
std::vector<LocalRunningDetail> LocalRuntimeRunningDetails();
// One running local-source game as the running-details query reports it:
// the decimal app id, the source text ("local_install_scan"), the matched
// process, and the binding's provider (the query's report filter asks the
// play registry by it).
struct LocalRuntimeRunningGame {
  std::string GameID;
  std::string Source;
  int PID = 0;
  std::string ProcessName;
  LocalInstallProvider Provider =
      LocalInstallProvider::PCGame_LocalInstall_Provider_LOCAL_INSTALL_PROVIDER_UNSPECIFIED;
  std::uint64_t AppID = 0;
};
// The process-wide monitor's running games in its order (ascending app id);
// nullopt while no monitor exists.
std::optional<std::vector<LocalRuntimeRunningGame>> LocalRuntimeRunningGames();
// The same entries from a list of running details.
std::vector<LocalRuntimeRunningGame> ToRunningGames(const std::vector<LocalRunningDetail>& details);
// One pass of the process-wide monitor now; nothing without one.
Error RefreshLocalRuntimeNow(const Context& ctx, std::string_view reason);
// The process-wide monitor's stop; not handled without one.
Result<bool> StopLocalRuntimeGame(const Context& ctx, std::uint64_t app_id);

}  // namespace lumora::gamemgr::pcgamemgr
