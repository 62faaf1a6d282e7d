// Bringing a running game's windows to the front: the pids of its process
// tree, tried in order with the foreground helper (a program with osascript's
// arguments asking System Events to make the process frontmost; on this
// platform lumora-osascript, which activates the process's first top-level
// window). One attempt per pid, waiting for the helper's end without a time
// limit, on the request's own worker.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <set>

#include "core/api_errors/api_errors.h"
#include "core/logging/logging.h"
#include "core/textx/textx.h"
#include "gamemgr/pcgamemgr/internal/log.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "platform/childexec/childexec.h"
#include "platform/procx/procx.h"

namespace lumora::gamemgr::pcgamemgr {

namespace {

using internal::Log;

constexpr std::size_t kMaxHelperOutput = 64 * 1024;

// Comma-separated pids for the log lines, so {10, 12} gives "10,12"; an empty list gives an empty
// string.
std::string JoinPids(const std::vector<int>& pids) {
  std::string out;
  for (int p : pids) {
    if (!out.empty()) out += ',';
    out += std::to_string(p);
  }
  return out;
}

}  // namespace

#ifndef LUMORA_OSASCRIPT
#define LUMORA_OSASCRIPT "/usr/bin/osascript"
#endif

std::string DefaultActivateProgram() { return LUMORA_OSASCRIPT; }

// Runs the helper to its end and reports through the returned struct: spawn failures, nonzero
// exits and signals all land in err, while output keeps what the child wrote. It blocks the
// calling thread throughout.
HelperRun RunHelper(const std::string& program, const std::vector<std::string>& args) {
  HelperRun run;
  int fds[2];
  // Close-on-exec keeps a child spawned by another thread from inheriting the write end, which
  // would hold the pipe open and delay end of file below.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.err = errors::FromErrno(errno);
    return run;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The result is an error number, not -1 with errno. The parent's write end must be closed after
  // the spawn whatever the result, or the read loop would never see end of file.
  const int rc =
      platform::childexec::SpawnWithOutput(&pid, program.c_str(), argv.data(), fds[1], true);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    run.err = errors::Wrap(errors::FromErrno(rc), "fork/exec " + program);
    return run;
  }
  char buf[4096];
  // Drain the pipe before waiting: a helper blocked on a full pipe would never exit, and waitpid
  // would hang with it.
  while (true) {
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Past the cap the bytes are still read but dropped, so the helper can keep writing. The test
    // precedes the append, so output may overshoot by less than one buffer.
    if (run.output.size() < kMaxHelperOutput) {
      run.output.append(buf, static_cast<std::size_t>(got));
    }
  }
  ::close(fds[0]);
  int status = 0;
  // A signal can interrupt the wait; retrying makes sure the child is reaped and status is filled
  // in.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    run.exit_status = WEXITSTATUS(status);
    if (run.exit_status != 0) run.err = errors::Newf("exit status {}", run.exit_status);
  } else if (WIFSIGNALED(status)) {
    run.err = errors::Newf("signal: {}", WTERMSIG(status));
  }
  return run;
}

namespace {

// The wrapper pid and its descendants, depth first (see BringToForeground).
std::vector<int> CollectPIDs(int wrapper_pid) {
  // The empty list makes BringToForeground report that no process was found.
  if (wrapper_pid < 1) return {};
  Result<std::vector<platform::procx::Info>> list = platform::procx::List();
  // Without a process list the wrapper alone is still worth a try.
  if (!list) return {wrapper_pid};
  std::map<int, std::vector<int>> children;
  for (const auto& p : *list) children[p.PPID].push_back(p.PID);
  std::vector<int> out;
  std::set<int> seen;
  std::vector<int> stack{wrapper_pid};
  while (!stack.empty()) {
    const int top = stack.back();
    stack.pop_back();
    // The listing can contain a parent loop, such as a process that is its own parent; skipping
    // pids already seen ends the walk.
    if (!seen.insert(top).second) continue;
    out.push_back(top);
    auto it = children.find(top);
    if (it != children.end()) {
      // The last child pushed is visited first: if 10 has children 11 and 12, and 11 has 13, the
      // order is 10, 12, 11, 13.
      for (int c : it->second) stack.push_back(c);
    }
  }
  return out;
}

}  // namespace

Error Manager::BringToForeground(const Context&, std::uint64_t app_id) {
  PlayingGameEntryPtr entry = GetPlaying(app_id);
  if (!entry) {
    Log().Infow("game is not running", "app_id", app_id);
    return api_errors::NewWithCode(api_errors::kCodeUnknown,
                                   fmt::format("game {} is not running", app_id));
  }
  const std::vector<int> pids = CollectPIDs(entry->wrapper_pid);
  if (pids.empty()) {
    Log().Infow("no pid collected", "app_id", app_id, "wrapper_pid", entry->wrapper_pid);
    return api_errors::NewWithCode(api_errors::kCodeUnknown,
                                   fmt::format("no process found for game {}", app_id));
  }
  Error last;
  bool tried = false;
  bool ok = false;
  for (int pid : pids) {
    if (pid < 1) continue;
    tried = true;
    // The activate_pid hook, when set, replaces the helper run; otherwise the lambda is called on
    // the spot.
    last = play_ops_.activate_pid ? play_ops_.activate_pid(pid) : [&]() -> Error {
      HelperRun run =
          RunHelper(play_ops_.activate_program,
                    {"-e", fmt::format("tell application \"System Events\" to set frontmost "
                                       "of (first process whose unix id is {}) to true",
                                       pid)});
      if (!run.err) return Error();
      std::string out = core::textx::TrimmedSpace(run.output);
      // The helper's own message says more than its status, so the status is used only when the
      // output is blank, as in "activate pid 42 failed: exit status 1".
      return errors::Newf("activate pid {} failed: {}", pid, out.empty() ? run.err.message() : out);
    }();
    // An empty error means success. The first pid that activates ends the search, and earlier
    // failures are dropped.
    if (!last) {
      ok = true;
      break;
    }
  }
  if (!ok) {
    Error err = tried ? last : errors::New("no activatable gui process for game pids");
    Log().Infow("bring to foreground failed", "app_id", app_id, "pids", JoinPids(pids), "error",
                err.message());
    return err;
  }
  Log().Debugw("bring to foreground ok", "app_id", app_id, "pids", JoinPids(pids));
  return Error();
}

}  // namespace lumora::gamemgr::pcgamemgr
