/*
 * Sets up child processes around fork, exec and wait, and launches helper programs with
 * posix_spawn. In the fork path the parent makes a report pipe, and the child arranges its signals
 * and standard descriptors before its exec. A failing child writes one report through the pipe; a
 * successful exec closes the write end instead, so ReadReport meets end of file. The raw status
 * from WaitBlocking goes to StatusError, which puts it into words.
 */
#include "platform/childexec/childexec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

extern char** environ;

namespace lumora::platform::childexec {

Error MakeReportPipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return errors::Wrap(errors::FromErrno(errno), "pipe");
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    // Numbers 0 to 2 turn up here when the process runs with a standard stream closed. The copy
    // gets the lowest free number from 3 up, with close-on-exec set again because a plain
    // duplicate would lose it.
    const int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    // Taken before close(), which may overwrite errno.
    const int saved = errno;
    close(fds[i]);
    fds[i] = moved;
    if (moved < 0) {
      // The other end, whether moved or not, is closed too, so a failure leaves no pipe descriptor
      // open.
      if (fds[1 - i] >= 0) close(fds[1 - i]);
      return errors::Wrap(errors::FromErrno(saved), "pipe");
    }
  }
  return nullptr;
}

void ReportAndExit(int fd, int stage, int number) {
  const ChildReport report{stage, number};
  const ssize_t ignored = write(fd, &report, sizeof report);
  (void)ignored;
  // Unlike exit(), this runs no atexit handlers and flushes no stdio buffers that fork copied from
  // the parent.
  _exit(127);
}

void ResetSignals() {
  sigset_t none;
  sigemptyset(&none);
  // A blocked-signal mask and ignored signals survive exec, so both are undone before the new
  // program starts.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
}

bool StdioToDevNull(int err_fd) {
  const int in = open("/dev/null", O_RDONLY);
  const int out = open("/dev/null", O_WRONLY);
  if (in < 0 || out < 0) return false;
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err_fd >= 0 ? err_fd : out, 2) < 0) {
    return false;
  }
  if (in > 2) close(in);
  if (out > 2) close(out);
  return true;
}

void OwnGroupWithOutput(int out_fd) {
  setpgid(0, 0);
  WithOutput(out_fd);
}

void WithOutput(int out_fd) {
  ResetSignals();
  const int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, 0);
  if (out_fd >= 0) {
    dup2(out_fd, 1);
    dup2(out_fd, 2);
  }
}

bool ReadReport(int fd, ChildReport* report) {
  ssize_t n;
  do {
    n = read(fd, report, sizeof *report);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof *report);
}

int SpawnWithOutput(pid_t* pid, const char* path, char* const argv[], int out_fd,
                    bool unblock_signals) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETPGROUP;
  if (unblock_signals) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    flags |= POSIX_SPAWN_SETSIGMASK;
  }
  // Group 0 means the child's own pid becomes its group id; the value counts only because
  // POSIX_SPAWN_SETPGROUP is in the flags.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, flags);
  const int rc = posix_spawn(pid, path, &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

Error StatusError(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    return code == 0 ? nullptr : errors::Newf("exit status {}", code);
  }
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    return errors::Newf("signal: {}", name ? name : std::to_string(WTERMSIG(status)));
  }
  return errors::Newf("unexpected wait status {}", status);
}

int WaitBlocking(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace lumora::platform::childexec
