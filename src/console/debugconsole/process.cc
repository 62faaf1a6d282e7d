// Process queries of the registry: the identity of a process (`ps`) and
// whether it listens on an address (`lsof`).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "console/debugconsole/debugconsole.h"
#include "console/debugconsole/internal/process.h"
#include "core/procself/procself.h"
#include "core/textx/textx.h"

// RunTool passes this to the spawned tool, which therefore runs with this process's environment.
extern char** environ;

namespace lumora::console::debugconsole {
namespace {

constexpr std::size_t kMaxOutput = 64 * 1024;
constexpr auto kToolLimit = std::chrono::seconds(5);

}  // namespace

// The output is read from a pipe until end of file, and only then is the exit status collected.
// `argv` must hold at least the program name, since argv[0] is used unchecked.
Result<std::string> internal::RunTool(const Context& ctx, const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps both ends out of other children started meanwhile; a stray copy of the
  // write end would hold back end of file. The copy that adddup2 makes on descriptor 1 lacks the
  // flag and survives the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(errors::FromErrno(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Blocked and ignored signals are inherited through exec, so the tool gets an empty mask and the
  // default SIGPIPE action whatever this process has set.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // posix_spawnp returns the error number itself, so `rc` is used here and not errno.
  if (rc != 0) {
    ::close(fds[0]);
    return Fail(errors::Wrap(errors::FromErrno(rc), "fork/exec " + argv[0]));
  }
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kToolLimit;
  bool killed = false;
  for (;;) {
    // Checked before each poll of at most 100 ms, so a cancelled context or the deadline is
    // noticed soon even while the tool is silent.
    if (ctx.Done() || std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Output past the cap is still read but dropped, so the tool does not block on a full pipe.
    // With 65000 bytes held and 4096 read, 536 are kept.
    if (out.size() < kMaxOutput)
      out.append(buf, std::min<std::size_t>(got, kMaxOutput - out.size()));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the status, which would otherwise report our own SIGKILL as "signal: 9".
  if (killed) return Fail(ctx.Err() ? ctx.Err() : errors::New(argv[0] + ": timed out"));
  if (WIFSIGNALED(status)) return Fail(errors::New(fmt::format("signal: {}", WTERMSIG(status))));
  if (WEXITSTATUS(status) != 0) {
    return Fail(errors::New(fmt::format("exit status {}", WEXITSTATUS(status))));
  }
  return out;
}

Result<ProcessIdentity> QueryProcessIdentity(const Context& ctx, int pid) {
  const std::string p = std::to_string(pid);
  ProcessIdentity id;
  Result<std::string> created = internal::RunTool(ctx, {"ps", "-p", p, "-o", "lstart="});
  if (!created || core::textx::TrimmedSpace(*created).empty()) {
    return Fail(errors::New("Console process is unavailable"));
  }
  id.created = core::textx::TrimmedSpace(*created);
  ASSIGN_OR_RETURN(std::string uid, internal::RunTool(ctx, {"ps", "-p", p, "-o", "uid="}));
  id.uid = core::textx::TrimmedSpace(uid);
  if (pid == ::getpid()) {
    ASSIGN_OR_RETURN(id.executable, core::procself::Executable());
    return id;
  }
  // `ps -o comm=` cuts names short here; the kernel's link names the file.
  char buf[PATH_MAX];
  const std::string link = "/proc/" + p + "/exe";
  // readlink adds no terminating null, so the length comes from `n`. If the link cannot be read,
  // the name falls back to `ps`.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n > 0) {
    id.executable.assign(buf, static_cast<std::size_t>(n));
    return id;
  }
  ASSIGN_OR_RETURN(std::string comm, internal::RunTool(ctx, {"ps", "-p", p, "-o", "comm="}));
  id.executable = core::textx::TrimmedSpace(comm);
  return id;
}

bool internal::OwnsListener(const Context& ctx, int pid, const std::string& address) {
  Result<std::string> out = RunTool(ctx, {"lsof", "-nP", "-a", "-p", std::to_string(pid),
                                          "-iTCP@" + address, "-sTCP:LISTEN", "-Ft"});
  // With -Ft, lsof prints the type as a line such as "tIPv4" or "tIPv6". A failed run counts as
  // not listening.
  return out && out->find("tIPv") != std::string::npos;
}

}  // namespace lumora::console::debugconsole
