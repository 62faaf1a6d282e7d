// The running process's own executable path and folder, and its arguments.
//
// The back end runs inside its host's process, so this is the host
// application's executable. The path is determined once per process, on the
// first call, from the path the system reports for the process (on Linux the
// /proc/self/exe link; a " (deleted)" mark that the system adds after the file
// was replaced is dropped). A relative report is made absolute against the
// working directory that the process had when this library was loaded.
//
// When the system gives no path, the first call fails with the error "cannot
// find executable path" (its cause says why), and every later call returns the
// same error. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace lumora::core::procself {

// The absolute path of the running executable.
Result<std::string> Executable();

// The folder that holds the running executable.
Result<std::string> ExecutableDir();

// The process's command-line arguments as the system holds them, program path
// first (on Linux from /proc/self/cmdline). Empty when the system gives none.
std::vector<std::string> Arguments();

namespace internal {

// The absolute executable path from what the system reported and the initial
// working directory: the " (deleted)" mark dropped, a relative path joined to
// `initial_dir` and cleaned. An empty report, or a relative one without an
// absolute `initial_dir`, fails with "cannot find executable path".
Result<std::string> MakeExecutablePath(std::string reported, std::string_view initial_dir);

}  // namespace internal
}  // namespace lumora::core::procself
