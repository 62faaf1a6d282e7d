// Start targets offered to the user: the application bundles of the system's
// and the user's Applications folders, each validated, de-duplicated (paths
// that differ only in case are one candidate, their sources and match names
// merged) and named by its file name.
//
// Never offered: bundles that are symbolic links, uninstallers (a name that
// begins with "unins" or holds "uninstall" or "卸载"), the store launchers
// (Steam, WeGame, ...) and targets that fail validation. At most 200.
//
// `ListLocalPCGameExecutableCandidates` runs one scan at a time for the whole
// process, within a 4 s budget, and reuses a complete result for 300 s
// (`refresh` skips the cached result but still joins a scan that runs). A
// scan that runs out of budget gives its waiters the last cached list,
// however old, or an empty one, without an error, and what it returns late
// is never cached (nor is any partial result); a scan that still runs after
// its budget keeps later callers on that substitute for 30 s, then one newer
// scan may start beside it. A caller whose context ends stops waiting at
// once with the context's error; the scan goes on for the others.
//
// Times (the 300 s and 30 s and the budget) are read from the clock of the
// hooks, so tests drive them. Any thread; one mutex guards the cache and the
// flights, never held while a scan runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::gamemgr {

inline constexpr std::size_t kMaxLocalPCGameCandidates = 200;

struct LocalPCGameExecutableCandidate {
  std::string name;
  std::string executable_path;
  std::vector<std::string> launch_args;
  std::string type;
  std::vector<std::string> sources;
  std::vector<std::string> match_names;
  std::string icon_path;
  bool suspicious = false;
  std::string reason;
};

struct LocalPCGameCandidateScanResult {
  std::vector<LocalPCGameExecutableCandidate> candidates;
  Error err;
  bool partial = false;
};

// The cached single scan, sorted by lower-cased name.
Result<std::vector<LocalPCGameExecutableCandidate>> ListLocalPCGameExecutableCandidates(
    const Context& ctx, bool refresh);

// The default scan of the list: every bundle of the Applications folders.
LocalPCGameCandidateScanResult ScanLocalPCGameExecutableCandidates(const Context& ctx);
// The game-category scan: only bundles whose LSApplicationCategoryType is
// "public.app-category.games" or ends with "-games"; in the order found; no cache.
LocalPCGameCandidateScanResult ScanLocalGameListExecutableCandidates(const Context& ctx);

// The de-duplication key of a target and its launch arguments.
std::string LocalPCGameCandidateExecutableKey(std::string_view path,
                                              const std::vector<std::string>& args);
// The arguments trimmed, empty ones dropped.
std::vector<std::string> NormalizeLocalPCGameLaunchArgs(const std::vector<std::string>& args);
// True when the context was cancelled or its deadline passed.
bool LocalPCGameContextDone(const Context& ctx);

namespace internal {

struct CandidateHooks {
  // The Applications folders; default "/Applications" and "<home>/Applications".
  std::function<std::vector<std::string>()> applications_roots;
  // The scan of the list; default ScanLocalPCGameExecutableCandidates.
  std::function<LocalPCGameCandidateScanResult(const Context&)> scan;
  // The clock of the cache and of the budget; default the real clock.
  core::clock::Clock* clock = nullptr;
  // The budget of one scan; 0: 4 s.
  std::chrono::nanoseconds scan_budget{0};
};

CandidateHooks GetCandidateHooks();  // with the defaults filled in
void SetCandidateHooks(CandidateHooks hooks);
// Forgets the cached result and the flights (their tasks run on unobserved).
void ResetCandidateCache();

}  // namespace internal
}  // namespace lumora::gamemgr
