// The pieces of starting a child program that execx, execfd and the
// emulator's child starts share: the close-on-exec report pipe through which
// a child that cannot exec tells why, the child's own set-up between fork and
// exec (async-signal-safe calls only), and reading a wait status; and the
// posix_spawn of a helper whose output a pipe collects (the patch tool's,
// the foreground helper's).
//
// A report is a (stage, number) pair of ints; the stages are the caller's.
//
// No shared state: any thread. The set-up between fork and exec runs in the
// child only.
#pragma once

#include <sys/types.h>

#include "core/errors/error.h"

namespace lumora::platform::childexec {

struct ChildReport {
  int stage;
  int number;
};

// A close-on-exec pipe whose ends lie above the standard descriptors, so that
// setting up the child's 0, 1 and 2 never replaces a pipe end.
Error MakeReportPipe(int fds[2]);

// In the child: writes the report and exits with status 127.
[[noreturn]] void ReportAndExit(int fd, int stage, int number);

// In the child: no blocked signals and the default SIGPIPE action.
void ResetSignals();

// In the child: standard input and output from and to /dev/null, standard
// error to `err_fd` (< 0: /dev/null too). False with errno set on failure.
bool StdioToDevNull(int err_fd);

// In the child: a process group of its own, then ResetSignals, standard
// input from /dev/null (left as it is when /dev/null does not open) and
// standard output and error to `out_fd` (< 0: left as they are).
void OwnGroupWithOutput(int out_fd);
// The same in the parent's process group.
void WithOutput(int out_fd);

// In the parent, once its copy of the write end is closed: the child's
// report, the read retried on EINTR. True when a whole report came (the child
// failed before its exec); false when the pipe closed (the exec succeeded).
bool ReadReport(int fd, ChildReport* report);

// posix_spawn of the program at `path` with `argv` (null-terminated) and
// this process's environment, in a process group of its own, with standard
// input from /dev/null and standard output and error to `out_fd`;
// `unblock_signals`: the child starts with no blocked signals. posix_spawn's
// result: 0, else an errno.
int SpawnWithOutput(pid_t* pid, const char* path, char* const argv[], int out_fd,
                    bool unblock_signals);

// The wait status as an error: null for exit status 0, "exit status <n>",
// "signal: <name>".
Error StatusError(int status);

// waitpid without WNOHANG, retried on EINTR; -1 on failure.
int WaitBlocking(pid_t pid);

}  // namespace lumora::platform::childexec
