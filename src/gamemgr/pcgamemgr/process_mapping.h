// Process mapping: the process descriptors that the platform's server
// publishes for the installed managed PC games (which executable name, code
// signer and window title identify a game's own process), and the running
// games derived from them.
//
// `MappingClient` keeps the descriptor cache: its refresh task fetches the
// descriptors of every installed game together (GET
// "/pc-game/v1/process-mapping", at most 10 s) at once and up to twice more
// 2 s apart while that fails (WARN "initial fetch failed, retrying"), then
// every 300 s from the start of that phase (WARN "periodic refresh failed").
// A failed fetch keeps the cache; so does a fetch whose game list could not
// be read (that counts as a failure, not as an empty library). A fetch for no
// installed game empties the cache without asking the server.
//
// `MappingDetector` derives the running games every 30 s from the playing
// games of the PC game manager and a scan of processes against the cache:
// a playing game without descriptors is "job" (its wrapper pid), one whose
// described process was found "job_mapped" (that process), one whose
// described process was not found is left out; a game found by the scan that
// is not playing is "scan".
//
// On this platform the scan has no system source: it reads only the
// developer snapshot file. The developer files (LUMORA_MAIN_MOCK_INSTALLED_
// PC_GAMES_FILE, _PROCESS_MAPPING_FILE, _PLAYING_GAMES_FILE and
// _PROCESS_SNAPSHOT_FILE, JSON) count whenever LUMORA_MAIN_DEBUG holds
// something other than white space, in every build; otherwise they are
// ignored.
//
// Time is read from the deps' clock. The module runs in region cn only:
// `InitProcessMapping` (start-up) makes and starts the process-wide client
// and detector once; `StopProcessMapping` (shutdown) stops them.
//
// Threads: every member from any thread. Readers get copies; no lock is held
// while the server is called or the playing games are read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/tasks/state.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"

namespace apis::clientapi::pcgame {
class ProcessMappingRequest;
class ProcessMappingResponse;
}  // namespace apis::clientapi::pcgame

namespace lumora::gamemgr::pcgamemgr {

struct MappingEntry {
  std::string ProcessName, SignerName, WindowTitle;
};

struct MappedProcessInfo {
  int PID = 0;
  std::string ProcessName, SignerName, WindowTitle;
};

struct MappingScanResult {
  std::string AppID;  // decimal
  std::string Source = "scan";
  MappedProcessInfo Process;
};

struct MappedRunningDetail {
  std::string GameID;  // decimal
  std::string Source;  // "job", "job_mapped" or "scan"
  MappedProcessInfo Process;
};

using MappingTable = std::map<std::string, std::vector<MappingEntry>>;

struct ProcessMappingDeps {
  core::clock::Clock* clock = nullptr;  // default: the real clock
  // The server call; default: the client API's PcGame.ProcessMapping.
  std::function<Result<apis::clientapi::pcgame::ProcessMappingResponse>(
      const Context&, const apis::clientapi::pcgame::ProcessMappingRequest&)>
      fetch;
  records::game_repo::Store* store = nullptr;  // default: the process-wide store
  // The playing games; default: those of the process-wide manager.
  std::function<std::vector<PlayingGame>()> playing;
  // The environment; default: getenv.
  std::function<std::optional<std::string>(const char*)> getenv;
};

// Whether the developer inputs count: LUMORA_MAIN_DEBUG holds something
// other than white space.
bool ProcessMappingMockEnabled(const ProcessMappingDeps& deps);

// The decimal ids of the installed managed PC games (status other than
// NOT_INSTALLED), from the developer file when one is configured. Game
// records that cannot be listed give no ids (logged), so the fetch empties
// the cache.
Result<std::vector<std::string>> InstalledPCGameIDs(const ProcessMappingDeps& deps);

// Whether a process matches an entry besides its name: the signer (trimmed,
// case folded) when the entry has one, the window title (contained, case
// folded) when the entry has one.
bool ProcessMatchesEntry(const MappedProcessInfo& p, const MappingEntry& e);

// The scan of `processes` against `mappings`: one result per app id, the
// first matching process in list order.
std::vector<MappingScanResult> ScanProcesses(const MappingTable& mappings,
                                             const std::vector<MappedProcessInfo>& processes);

// One background loop that may run again after it ended: Start runs `body`
// on a task of its own unless one runs, Stop cancels the task's context, and
// Close (also run on destruction) stops it and waits for every task started.
class RestartableLoop {
 public:
  RestartableLoop() = default;
  ~RestartableLoop() { Close(); }
  RestartableLoop(const RestartableLoop&) = delete;
  RestartableLoop& operator=(const RestartableLoop&) = delete;

  void Start(const char* name, std::function<void(const Context&)> body);
  // Signals the task to end; returns at once.
  void Stop();
  void Close();
  bool Running() const;

 private:
  mutable std::mutex mu_;
  context::CancelFunc stop_;                                // guarded by mu_
  bool running_ = false;                                    // guarded by mu_
  std::uint64_t generation_ = 0;                            // guarded by mu_
  std::vector<std::shared_ptr<core::tasks::State>> tasks_;  // ended when closed
};

class MappingClient {
 public:
  explicit MappingClient(ProcessMappingDeps deps = {});
  ~MappingClient();
  MappingClient(const MappingClient&) = delete;
  MappingClient& operator=(const MappingClient&) = delete;

  using IDsFunc = std::function<Result<std::vector<std::string>>()>;
  // Starts the refresh task (nothing without `ids` or while one runs).
  void Start(IDsFunc ids);
  // Signals the task to end; returns at once.
  void Stop();
  bool Running() const;

  std::vector<MappingEntry> GetMappings(const std::string& app_id) const;
  MappingTable AllMappings() const;

  // One fetch for `ids` (the cache is replaced on success only).
  Error Refresh(const std::vector<std::string>& ids);
  // The fetch with an unexpected failure caught ("refresh panicked: ...").
  Error RefreshSafely(const std::vector<std::string>& ids);

  const ProcessMappingDeps& Deps() const { return deps_; }
  // The time of the next periodic fetch once the periodic phase has begun
  // (for tests).
  std::optional<core::clock::TimePoint> NextPeriodicFetch() const;

 private:
  void Loop(const Context& stop, const IDsFunc& ids);

  ProcessMappingDeps deps_;
  mutable std::shared_mutex mu_;
  MappingTable mappings_;                                // guarded by mu_
  std::optional<core::clock::TimePoint> next_periodic_;  // guarded by mu_
  RestartableLoop loop_;                                 // last: its task uses the members above
};

class MappingDetector {
 public:
  explicit MappingDetector(MappingClient& client);
  ~MappingDetector();
  MappingDetector(const MappingDetector&) = delete;
  MappingDetector& operator=(const MappingDetector&) = delete;

  void Start();
  void Stop();
  bool Running() const;
  // The last detection; empty before the first.
  std::vector<MappedRunningDetail> GetRunningDetails() const;
  // One detection now.
  void Detect();
  // How many detections have finished (for tests).
  std::uint64_t Detections() const { return detections_.load(); }

 private:
  MappingClient& client_;
  mutable std::shared_mutex mu_;
  std::optional<std::vector<MappedRunningDetail>> latest_;  // guarded by mu_
  std::atomic<std::uint64_t> detections_{0};
  RestartableLoop loop_;  // last: its task uses the members above
};

// The playing games to detect against (the developer file's when configured).
std::vector<PlayingGame> PlayingGamesForDetection(const ProcessMappingDeps& deps);
// The process scan: the developer snapshot file's processes against the
// client's cache; nothing without that file.
std::vector<MappingScanResult> ScanSystemProcesses(const MappingClient& client);
// The merge of the playing games and the scan (see the file comment).
std::vector<MappedRunningDetail> MergeRunningDetails(const MappingClient* client,
                                                     const std::vector<PlayingGame>& playing,
                                                     const std::vector<MappingScanResult>& scan);

// The process-wide client and detector: made and started once (developer
// mapping input is primed synchronously first); null before and outside
// region cn.
void InitProcessMapping(ProcessMappingDeps deps = {});
MappingClient* GlobalMappingClient();
MappingDetector* GlobalMappingDetector();
void StopProcessMapping();

}  // namespace lumora::gamemgr::pcgamemgr
