// What the library's files share: the runtime state with its locks, the
// record locks and the helpers of the operations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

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
// waiters and stop attempts may still run when the process ends.
//
// Locks. Each lock guards only the tables listed under it. `refresh_mu` is
// held across a whole refresh of the monitor (its hooks, record reads and
// pushes included), and the others are taken inside it. A game's record lock
// (`RecordLock`) is held across that game's record read and save, and
// `session_mu` may be taken inside it. Of the other locks none is held
// together with another, nor across a hook, a push, a record read or a wait.
struct Runtime {
  std::mutex hooks_mu;
  std::shared_ptr<const Hooks> hooks;  // guarded by hooks_mu; replaced whole, never changed

  std::mutex playing_mu;
  std::map<std::string, std::shared_ptr<const Launch>> playing;  // guarded by playing_mu
  std::map<std::string, std::uint64_t> tracking;  // launch mark deadlines; guarded by playing_mu

  std::mutex session_mu;
  std::map<std::string, std::uint64_t> sessions;  // start times; guarded by session_mu

  std::atomic<bool> finishing{false};  // the library is finishing its sessions

  std::shared_mutex states_mu;
  std::map<std::string, RuntimeState> states;  // guarded by states_mu

  std::mutex locks_mu;
  std::map<std::string, std::weak_ptr<std::mutex>> record_locks;  // guarded by locks_mu

  std::atomic<std::size_t> background{0};  // exit waiters and stop attempts running

  std::mutex monitor_mu;
  std::shared_ptr<RuntimeMonitor> monitor;  // guarded by monitor_mu
  std::mutex refresh_mu;                    // one refresh at a time
};
Runtime& TheRuntime();

logging::Logger Log();  // "service.local_gamemgr", at the global level now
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
