/*
 * Runs a program given as an open descriptor in a forked child and waits for it while collecting
 * its error output. Run makes all descriptors and arguments before the fork; ExecChild then sets
 * up the child and calls fexecve. A setup failure comes back through a close-on-exec pipe, where
 * end of file without a report means that the program started. After that, a poll loop watches the
 * child's end, its output and the context, and the wait status becomes the result.
 */
#include "platform/execfd/execfd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/childexec/childexec.h"

extern char** environ;

namespace lumora::platform::execfd {
namespace {

// Sent with the errno, so that the parent can tell which step failed and name the right path in
// the error.
enum Stage : int { kStageStdio = 1, kStageChdir = 2, kStageExec = 3 };
using ChildFailure = childexec::ChildReport;
using childexec::ReportAndExit;
using childexec::StatusError;
using childexec::WaitBlocking;

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  // Setting -1 makes a second call harmless; otherwise the destructor could close a number that
  // has since been given to another file.
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// A close-on-exec pipe whose ends lie above the standard descriptors.
Error Pipe(Fd& r, Fd& w) {
  int fds[2];
  RETURN_IF_ERROR(childexec::MakeReportPipe(fds));
  r.fd = fds[0];
  w.fd = fds[1];
  return nullptr;
}

// Runs in the forked child: only async-signal-safe calls.
[[noreturn]] void ExecChild(int program_fd, char* const* argv, const char* dir, int err_fd,
                            bool output_too, int report_fd) {
  childexec::ResetSignals();
  // A process group of its own lets Run kill the child together with the processes it started.
  setpgid(0, 0);
  if (!childexec::StdioToDevNull(err_fd)) ReportAndExit(report_fd, kStageStdio, errno);
  // Standard output then shares the pipe with the error output, so both count toward the same
  // limit.
  if (output_too && dup2(err_fd, 1) < 0) ReportAndExit(report_fd, kStageStdio, errno);
  if (dir[0] != '\0' && chdir(dir) != 0) ReportAndExit(report_fd, kStageChdir, errno);
  // Kept open across the exec: the interpreter of a script reads the file
  // through /dev/fd/<n>.
  fcntl(program_fd, F_SETFD, 0);
  // Returns only on failure. On success the exec closes the report pipe, and the parent reads end
  // of file.
  fexecve(program_fd, argv, environ);
  ReportAndExit(report_fd, kStageExec, errno);
}

// Blocks until a whole report or end of file arrives. True means that the child failed before the
// program ran. The raw struct can be copied because both ends are the same program after a fork.
bool ReadFailure(int fd, ChildFailure* failure) {
  auto* out = reinterpret_cast<char*>(failure);
  std::size_t got = 0;
  while (got < sizeof *failure) {
    const ssize_t n = read(fd, out + got, sizeof *failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof *failure;
}

// Keeps the first `limit` bytes read.
void Drain(int fd, std::string& out, std::size_t limit, bool* eof) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // EAGAIN: nothing more for now
    if (n == 0) {
      *eof = true;
      return;
    }
    // Bytes over the limit are still read and dropped, so the child does not block on a full pipe.
    // With a limit of 5000, two full reads append 4096 and then 904 bytes.
    if (out.size() < limit) {
      out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), limit - out.size()));
    }
  }
}

}  // namespace

// Opening through /proc gives a new open file with its own offset and access mode, which dup would
// share with `fd`. The caller owns the returned descriptor.
Result<int> ReopenReadOnly(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int ro = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ro < 0) return Fail(errors::PathErrorFromErrno("open", path, errno));
  return ro;
}

RunResult Run(const Context& ctx, int fd, const RunOptions& options) {
  RunResult result;
  const std::string name = options.name.empty() ? "/dev/fd/" + std::to_string(fd) : options.name;
  if (ctx.Done()) {
    result.err = errors::Wrap(ctx.Cause(), "killed");
    return result;
  }
  // Everything the child needs, made before fork.
  Fd program;
  // The child redirects descriptors 0 to 2, so the program is duplicated to 3 or above. The
  // caller's `fd` stays open and is not touched.
  program.fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (program.fd < 0) {
    result.err = errors::PathErrorFromErrno("fork/exec", name, errno);
    return result;
  }
  std::vector<std::string> strings;
  strings.push_back(name);
  strings.insert(strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // Pointers are taken only after the last insertion, since growth of `strings` would move the
  // texts. The child may not allocate after the fork, so the list must be finished here.
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string dir = options.dir;

  Fd err_r, err_w, report_r, report_w, wake_r, wake_w;
  for (auto [r, w] :
       {std::pair<Fd*, Fd*>{&err_r, &err_w}, {&report_r, &report_w}, {&wake_r, &wake_w}}) {
    if (Error e = Pipe(*r, *w)) {
      result.err = e;
      return result;
    }
  }
  const pid_t pid = fork();
  if (pid < 0) {
    result.err = errors::Wrap(errors::FromErrno(errno), "fork");
    return result;
  }
  if (pid == 0)
    ExecChild(program.fd, argv.data(), dir.c_str(), err_w.fd, options.output_too, report_w.fd);
  setpgid(pid, pid);  // also from this side, whichever runs first
  // The parent must drop its write ends, or the reads below would never see end of file and
  // ReadFailure would block for as long as the program runs.
  err_w.Reset();
  report_w.Reset();
  program.Reset();

  ChildFailure failure{};
  const bool failed = ReadFailure(report_r.fd, &failure);
  report_r.Reset();
  if (failed) {
    // The child exits after its report; waiting for it here keeps it from staying behind as a
    // zombie.
    WaitBlocking(pid);
    switch (failure.stage) {
      case kStageChdir:
        result.err = errors::PathErrorFromErrno("chdir", dir, failure.number);
        break;
      case kStageStdio:
        result.err = errors::PathErrorFromErrno("open", "/dev/null", failure.number);
        break;
      default: result.err = errors::PathErrorFromErrno("fork/exec", name, failure.number);
    }
    return result;
  }

  // Wait for the child's end, its error output, or the context.
  fcntl(err_r.fd, F_SETFL, O_NONBLOCK);
  // The descriptor becomes readable when the child ends. If the kernel lacks the call, it holds -1
  // and the loop polls every 50 ms.
  Fd exit_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  const int wake_fd = wake_w.fd;
  // One byte in the wake pipe makes poll return when the context ends. The callback holds only the
  // descriptor number, so the pipe must outlive the registration.
  context::Registration on_done = ctx.OnDone([wake_fd] {
    const char b = 1;
    const ssize_t ignored = write(wake_fd, &b, 1);
    (void)ignored;
  });
  bool err_eof = false;
  bool killed = false;
  int status = 0;
  for (;;) {
    // The loop ends with the child and not with the pipe's end of file, so a descendant that keeps
    // the pipe open does not delay the result.
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {wake_r.fd, POLLIN, 0};
    if (exit_fd.fd >= 0) fds[n++] = {exit_fd.fd, POLLIN, 0};
    // After end of file the pipe would make poll return at once each time, so it is left out.
    if (!err_eof) fds[n++] = {err_r.fd, POLLIN, 0};
    // Without a process descriptor the child's end is noticed by polling.
    const int timeout_ms = exit_fd.fd >= 0 ? -1 : 50;
    if (poll(fds, n, timeout_ms) < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    if (!err_eof) Drain(err_r.fd, result.error_output, options.error_limit, &err_eof);
    if (ctx.Done()) {
      // The negative number addresses the whole process group; the second call reaches the child
      // itself even if the group could not be signalled.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      killed = true;
      status = WaitBlocking(pid);
      break;
    }
  }
  on_done.Reset();
  // Picks up what the child wrote between the last drain and its end. The pipe is non-blocking, so
  // a descendant still holding it cannot stall this.
  if (!err_eof) Drain(err_r.fd, result.error_output, options.error_limit, &err_eof);
  if (killed) {
    result.err = errors::Wrap(ctx.Cause(), "killed");
    return result;
  }
  if (status == -1) {
    result.err = errors::Wrap(errors::FromErrno(errno), "wait");
    return result;
  }
  // A program that exits with 3 gives code 3; one ended by a signal has no exit code and gives -1.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.err = StatusError(status);
  return result;
}

}  // namespace lumora::platform::execfd
