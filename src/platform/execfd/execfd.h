// Running a program from an open file descriptor, so that the file that was
// checked is the file that runs: no path is looked up again between the check
// and the start.
//
//   Result<int> ro = ReopenReadOnly(write_fd);   // same file, read-only
//   close(write_fd);                             // a writer blocks the start
//   ... check the bytes read through *ro ...
//   RunResult r = Run(ctx, *ro, {.args = {"/S"}, .dir = dir, .name = path});
//
// `Run` starts the program held by `fd` (a regular file opened for reading;
// scripts with a "#!" line work too) as a child in a process group of its
// own, with standard input empty, standard output discarded (or, with
// `output_too`, captured together with standard error) and standard error
// captured (the first `error_limit` bytes are kept, the rest read and
// dropped), working directory `dir` and this process's environment. It waits
// until the child has exited, or until `ctx` ends: then the child's whole
// process group is killed (SIGKILL) and reaped, and the result's error wraps
// the context's cause. `fd` is left open.
//
// RunResult: `code` is the exit status of a child that exited, -1 when it
// was ended by a signal, killed on `ctx`, or never started; `err` is null
// only for exit status 0 ("exit status 3", "signal: Killed", the start
// failure as a PathError "fork/exec <name>: ...", or "killed: <cause>").
//
// This is the Linux side (fexecve, /proc/self/fd). Threads: any thread; each
// call waits on its own child only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::platform::execfd {

struct RunOptions {
  std::vector<std::string> args;  // after the program's name
  std::string dir;                // working directory; "" keeps the current one
  std::string name;               // argv[0] and the name in start errors
  std::size_t error_limit = 1024;
  bool output_too = false;  // standard output into error_output as well
};

struct RunResult {
  int code = -1;
  std::string error_output;  // at most error_limit bytes
  Error err;
};

RunResult Run(const Context& ctx, int fd, const RunOptions& options);

// A new read-only, close-on-exec descriptor of the very file `fd` is open on
// (not a look-up of its name in a directory).
Result<int> ReopenReadOnly(int fd);

}  // namespace lumora::platform::execfd
