// The pieces of starting a child program that execx and execfd share: the
// close-on-exec report pipe through which a child that cannot exec tells
// why, the child's own set-up between fork and exec (async-signal-safe calls
// only), and reading a wait status.
//
// A report is a (stage, number) pair of ints; the stages are the caller's.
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

// The wait status as an error: null for exit status 0, "exit status <n>",
// "signal: <name>".
Error StatusError(int status);

// waitpid without WNOHANG, retried on EINTR; -1 on failure.
int WaitBlocking(pid_t pid);

}  // namespace lumora::platform::childexec
