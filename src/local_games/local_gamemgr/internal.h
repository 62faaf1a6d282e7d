// What the library's files share: the runtime state with its locks, the
// record locks and the helpers of the operations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/logging.h"
#include "local_games/local_gamemgr/local_gamemgr.h"

namespace lumora::local_games::local_gamemgr::detail {

// What the runtime monitor saw of one game.
struct RuntimeState {
  bool running = false;
  int pid = 0;
  std::string process_name;
  std::string source;
};

// The runtime side's state: the hooks in force, the library's own launches
// and their launch marks, the open play sessions, the monitor's view of the
// games, the record locks and the monitor. One object of the module
// (`TheRuntime()`), made on first use and never destroyed, because exit
// waiters and stop attempts may still run when the process ends. Its tables
// are reached only through the calls below, each of which takes the one lock
// of the tables it touches for the call alone and calls out to nothing while
// it holds it (no hook, push, record read or wait).
//
// Locks. Each lock guards only the tables listed under it. `refresh_mu_` is
// held across a whole refresh of the monitor (`RefreshLock()`; its hooks,
// record reads and pushes included), and the others are taken inside it. A
// game's record lock (`RecordLock`) is held across that game's record read and
// save, and `session_mu_` may be taken inside it. Of the other locks none is
// held together with another.
class Runtime {
 public:
  // Hooks (hooks_mu_): the set in force, made from the defaults on first use.
  std::shared_ptr<const Hooks> CurrentHooks();
  void SetHooks(std::shared_ptr<const Hooks> hooks);

  // The library's own launches and launch marks (playing_mu_).
  bool HasOwnLaunch(const std::string& id);
  // Whether `id`'s launch mark is still ahead of `now` (a passed one is dropped).
  bool TrackingActive(const std::string& id, std::uint64_t now);
  void MarkTracking(const std::string& id, std::uint64_t deadline);
  void ClearTracking(const std::string& id);
  // Records `launch` as `id`'s own launch, over any earlier one.
  void SetLaunch(const std::string& id, std::shared_ptr<const Launch> launch);
  // Records `launch` unless `id` has one already.
  void KeepLaunch(const std::string& id, std::shared_ptr<const Launch> launch);
  // Forgets `id`'s launch when it is still `launch`.
  void EndLaunch(const std::string& id, const std::shared_ptr<const Launch>& launch);
  // Takes `id`'s launch out (null when none).
  std::shared_ptr<const Launch> TakeLaunch(const std::string& id);
  // Forgets `id`'s launch and launch mark.
  void ForgetLaunch(const std::string& id);

  // Play sessions (session_mu_): start times by game id.
  bool HasSession(const std::string& id);
  // Opens `id`'s session at `now`; false when the library is finishing or a
  // session is open already.
  bool OpenSession(const std::string& id, std::uint64_t now);
  // Closes `id`'s session when it is still the one opened at `start`.
  void DropSession(const std::string& id, std::uint64_t start);
  // Closes `id`'s session: its start time, 0 when none was open.
  std::uint64_t TakeSession(const std::string& id);
  // The games with an open session.
  std::vector<std::string> OpenSessions();

  // Whether the library is finishing its sessions (at the stop).
  bool Finishing() const { return finishing_.load(); }
  void SetFinishing(bool finishing) { finishing_.store(finishing); }

  // The monitor's view of the games (states_mu_).
  bool StateRunning(const std::string& id);
  int ScannedPID(const std::string& id);
  void SetState(const std::string& id, std::optional<RuntimeState> state);
  // Whether a game the view has running is missing from `next`.
  bool AnyMissingFrom(const std::map<std::string, RuntimeState>& next);
  // Puts `next` in place of the view; the view before.
  std::map<std::string, RuntimeState> ReplaceStates(std::map<std::string, RuntimeState> next);

  // The lock that serialises the record changes of one game id (locks_mu_).
  std::shared_ptr<std::mutex> RecordLock(const std::string& id);

  // Exit waiters and stop attempts running.
  void BackgroundStarted() { background_.fetch_add(1); }
  void BackgroundEnded() { background_.fetch_sub(1); }
  std::size_t Background() const { return background_.load(); }

  // The monitor (monitor_mu_).
  std::shared_ptr<RuntimeMonitor> Monitor();
  // Installs the monitor that `make` returns (called under the lock) unless
  // one runs; whether it did.
  bool InstallMonitor(const std::function<std::shared_ptr<RuntimeMonitor>()>& make);
  std::shared_ptr<RuntimeMonitor> TakeMonitor();
  // One refresh of the monitor at a time.
  std::unique_lock<std::mutex> RefreshLock() { return std::unique_lock(refresh_mu_); }

  // Tests: every table but the hooks and the record locks emptied, not finishing.
  void Clear();

 private:
  std::mutex hooks_mu_;
  std::shared_ptr<const Hooks> hooks_;  // guarded by hooks_mu_; replaced whole, never changed

  std::mutex playing_mu_;
  std::map<std::string, std::shared_ptr<const Launch>> playing_;  // guarded by playing_mu_
  std::map<std::string, std::uint64_t> tracking_;  // launch mark deadlines; guarded by playing_mu_

  std::mutex session_mu_;
  std::map<std::string, std::uint64_t> sessions_;  // start times; guarded by session_mu_

  std::atomic<bool> finishing_{false};  // the library is finishing its sessions

  std::shared_mutex states_mu_;
  std::map<std::string, RuntimeState> states_;  // guarded by states_mu_

  std::mutex locks_mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> record_locks_;  // guarded by locks_mu_

  std::atomic<std::size_t> background_{0};

  std::mutex monitor_mu_;
  std::shared_ptr<RuntimeMonitor> monitor_;  // guarded by monitor_mu_
  std::mutex refresh_mu_;                    // one refresh at a time
};
Runtime& TheRuntime();

logging::Logger Log();             // "service.local_gamemgr", at the global level now
std::shared_ptr<const Hooks> H();  // the hooks in force
std::uint64_t NowUnix();

// The lock that serialises the record changes of one game id (trimmed).
std::shared_ptr<std::mutex> RecordLock(std::string_view id);

// "invalid arguments: <text>", coded as invalid arguments.
Error Invalid(std::string_view text);
std::string ProviderName(Provider p);

// The running test: the monitor's state, else an own launch.
bool Running(std::string_view id);
LocalGame ToLocalGame(const Record& r, bool running);
LocalGame ToLocalGame(const Record& r);
void Push(const Context& ctx, const LocalGame& game);

// Sessions. `SessionStart` re-reads the record under the game's lock and
// returns it as saved; it is returned unchanged (and nothing is saved) when
// a session is open already, the time is 0 or the library is finishing.
Result<Record> SessionStart(const Context& ctx, const std::string& id, std::uint64_t now);
bool HasSession(std::string_view id);
void SessionFinish(const Context& ctx, const std::string& id, std::uint64_t end);

// Launches and marks.
Error StartLocalExecutable(const Context& ctx, const std::string& id,
                           const std::string& install_dir, const std::string& exe,
                           const std::vector<std::string>& args);
void MarkLaunchTracking(const std::string& id);
void ClearLaunchTracking(const std::string& id);
void SetRunning(const std::string& id, bool running, int pid, std::string process_name,
                std::string source);
void StopTracking(const std::string& id);

// The stop of a game's runtime: stopped?, error.
Result<bool> StopRuntime(const Context& ctx, const Record& record);

}  // namespace lumora::local_games::local_gamemgr::detail
