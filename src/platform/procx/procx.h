// The machine's processes: listing, finding by executable, ending a process
// with its descendants, and capturing a set of processes for a forced close.
//
// Listings come from /proc. A process's executable is the target of
// /proc/PID/exe when it can be read, otherwise the absolute path at the start
// of its command line, otherwise empty. A command line longer than
// kMaxCmdlineBytes is cut there, so one huge command line never fails a
// listing. Processes that vanish between a listing and a later step are
// tolerated everywhere.
//
// The forced-close capture (`ObserveForceCloseTargets`) records every process
// whose executable lies under one of the given directories, with all its
// descendants, each pinned by its start time, so that a process id reused
// meanwhile is neither killed nor mistaken for a captured process. The
// returned targets are owned by the caller; each has its own lock, and
// `Kill`, `Exited` and `Close` take turns on it (`Kill` waits up to 500 ms for
// the processes to go). After `Close` the targets refuse `Kill` and `Exited`.
//
// Every function is safe to call from any thread. Nothing here logs; all
// failures are error values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::platform::procx {

// Command lines are cut to this many bytes.
inline constexpr std::size_t kMaxCmdlineBytes = 64 * 1024;

struct Info {
  int PID = 0;
  int PPID = 0;
  std::string Exe;                // absolute path, or empty
  std::string Cmdline;            // the arguments joined by blanks
  std::vector<std::string> Args;  // not filled here
};

struct ProcessDetail {
  int PID = 0;
  std::string ProcessName;
  std::string SignerName;
  bool HasWindow = false;
  std::string WindowTitle;
  double MemoryMB = 0;
  double Reserved = 0;
};

inline const Error& ErrForceKillTreeIncomplete =
    errors::Sentinel("force-close process tree did not fully exit");

// Every process of the machine.
Result<std::vector<Info>> List();

// Processes whose executable's base name equals `name` (trimmed), ignoring
// case; "empty executable name" for a blank name.
Result<std::vector<Info>> FindByExeName(std::string_view name);

// Processes whose executable path contains `text`, or, failing that, whose
// command line contains it: a plain, case-sensitive substring test of each
// non-empty field (not a path-prefix test), so a process that merely mentions
// a directory on its command line matches it too.
Result<std::vector<Info>> FindByExePrefix(std::string_view prefix);

// SIGKILL to `pid` and all its descendants (parent first). Ids below 1 do
// nothing. ESRCH is ignored; the first other error is returned after every id
// has been signalled.
Error KillTree(int pid);

// SIGKILL to one process; ids of 0 or below do nothing. ESRCH is returned.
Error Kill(int pid);

// The PID and the process name; never fails.
ProcessDetail QueryProcessDetail(int pid);

class ExitObserver {
 public:
  virtual ~ExitObserver() = default;
  virtual void Close() = 0;
  // Whether every captured process has exited.
  virtual Result<bool> Exited() = 0;
};

class ForceCloseTargets : public ExitObserver {
 public:
  virtual Error Kill(const Context& ctx) = 0;
};

// Captures the processes under `prefixes` (up to 3 attempts while the
// process table changes under the capture).
Result<std::shared_ptr<ForceCloseTargets>> ObserveForceCloseTargets(
    const std::vector<std::string>& prefixes);

// Merges captures into one (dropping exited and repeated processes), kept in
// tree order; targets of other kinds are carried over after it.
std::vector<std::shared_ptr<ForceCloseTargets>> ConsolidateForceCloseTargets(
    const std::vector<std::shared_ptr<ForceCloseTargets>>& targets);

// Whether a capture matched at least one process by path; false for targets
// of other kinds.
bool HasRootCandidates(const ForceCloseTargets& targets);

// The absolute executable at the start of a command line ("" when none): a
// leading double-quoted path is taken whole, otherwise the text up to the
// first blank or tab.
std::string ExeFromCmdline(std::string_view cmdline);

// A process table entry: its state letter ('R', 'S', 'Z' a zombie: ended but
// not reaped, ...) and its start time (wall clock; from the boot time of
// /proc/stat and the start ticks of /proc/PID/stat). ESRCH-like failures come
// as a PathError of the stat file.
struct ProcStat {
  char state = '?';
  std::chrono::system_clock::time_point start_time{};
};
Result<ProcStat> ReadProcStat(int pid);
// The parts of a /proc/PID/stat text: the state letter and the start ticks
// (field 22); false when the text does not read that way.
bool ParseProcStat(std::string_view text, char* state, unsigned long long* start_ticks);

// The whole-path prefix test (backslashes as "/", blanks trimmed, trailing
// "/" dropped; an empty side never matches; case-sensitive).
bool HasPathPrefix(std::string_view path, std::string_view prefix);

// Every root with all its listed descendants, each descendant before its
// parent, each process once.
std::vector<Info> TreeOrder(const std::vector<Info>& listing, const std::vector<int>& roots);

namespace internal {

// One captured process, with its operations; for tests that need processes
// the kernel would not produce on demand.
struct ObservedProcess {
  Info info;
  std::int64_t created = 0;
  std::function<Result<bool>()> exited;
  std::function<void()> close;
  std::function<Error()> kill;
};

std::shared_ptr<ForceCloseTargets> MakeObserver(std::vector<ObservedProcess> processes,
                                                bool root_candidates);

// Start time (ns since the epoch) and zombie flag of a live process; an
// empty result when it is gone.
struct ProcStat {
  int ppid = 0;
  char state = 0;
  std::int64_t start_ns = 0;
};
Result<std::optional<ProcStat>> ReadProcStat(int pid);

}  // namespace internal
}  // namespace lumora::platform::procx
