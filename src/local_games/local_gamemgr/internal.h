// What the library's files share: the process-wide runtime state, the record
// locks and the helpers of the operations.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/logging/logging.h"
#include "local_games/local_gamemgr/local_gamemgr.h"

namespace lumora::local_games::local_gamemgr::detail {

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
