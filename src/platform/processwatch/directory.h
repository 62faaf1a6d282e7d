// Stopping the processes that run from a directory, and the path tests it
// rests on.
//
// A `DirectoryManager` finds the processes whose executable lies inside a
// directory (never this process itself), tells whether any runs, and stops
// them: it kills the process trees rooted among them, then checks (at once and
// every poll interval) until none is left, a kill failed, or the give-up time
// passed. Only directories that `DirectoryIsSafe` accepts are acted on: the
// root, relative paths, top-level system directories ("/usr",
// "/Applications", ...), volume roots and the user's home directory itself
// are refused with ErrUnsafeDirectory, because stopping "everything under"
// them would end unrelated programs.
//
// A manager holds only its settings; one manager serves concurrent calls, each
// on the caller's thread. Nothing here logs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "platform/processwatch/monitor.h"

namespace lumora::platform::processwatch {

inline const Error& ErrUnsafeDirectory = errors::Sentinel("unsafe process directory");
inline const Error& ErrProcessesRemain = errors::Sentinel("processes remain in directory");

// Processes still ran inside `directory` when the stop gave up. Unwraps to
// ErrProcessesRemain; `kill_error` says whether a kill had failed.
class DirectoryStopError final : public errors::ErrorInfo {
 public:
  DirectoryStopError(std::string directory, Error kill_error);
  const std::string& directory() const { return directory_; }
  const Error& kill_error() const { return kill_error_; }

 private:
  std::string directory_;
  Error kill_error_;
};

using RefreshFunc = std::function<Error(const Context&)>;
using KillTreeFunc = std::function<Error(int pid)>;

class DirectoryManager {
 public:
  // Null `list` is List, null `kill_tree` is procx::KillTree; `refresh` may be
  // null. Polls every delay/10 and gives up after delay/2 (1 ms at least).
  DirectoryManager(ListFunc list, RefreshFunc refresh, KillTreeFunc kill_tree,
                   std::chrono::nanoseconds stop_retry_delay);
  // The fields set directly (for the default manager and tests).
  DirectoryManager(ListFunc list, RefreshFunc refresh, KillTreeFunc kill_tree,
                   std::function<int()> own_pid, std::chrono::nanoseconds poll_interval,
                   std::chrono::nanoseconds stop_timeout);

  Result<std::vector<Process>> ProcessesInDirectory(const Context& ctx,
                                                    std::string_view directory) const;
  Result<std::map<std::string, bool>> RunningInDirectories(
      const Context& ctx, const std::vector<std::string>& directories) const;
  Error StopProcessesInDirectory(const Context& ctx, std::string_view directory) const;

 private:
  ListFunc list_;
  RefreshFunc refresh_;
  KillTreeFunc kill_tree_;
  std::function<int()> own_pid_;
  std::chrono::nanoseconds poll_interval_;
  std::chrono::nanoseconds stop_timeout_;
};

DirectoryManager NewDirectoryManager(ListFunc list, RefreshFunc refresh, KillTreeFunc kill_tree,
                                     std::chrono::nanoseconds stop_retry_delay);

// The default manager: List, no refresh, procx::KillTree, polling every
// 100 ms, giving up after 5 s.
const DirectoryManager& DefaultDirectoryManager();

Error KillTree(int pid);
std::vector<Process> FilterProcessesInDirectory(const std::vector<Process>& processes,
                                                std::string_view directory, int own_pid);
std::vector<int> RootPIDs(const std::vector<Process>& processes);
bool ExecutableInDirectory(std::string_view exe, std::string_view directory);
bool ExecutablePathsEqual(std::string_view a, std::string_view b);
bool DirectoryIsSafe(std::string_view directory);
bool LooksLikeWindowsPath(std::string_view path);

namespace internal {
std::string NormalizeWindowsPath(std::string_view path);
std::string CleanSlashPath(std::string_view path);
}  // namespace internal

}  // namespace lumora::platform::processwatch
