// Running command-line tools for the updater (`ProcessRunning`,
// `ProcessRunner`, `ProcessResult`): the verifier, the opener and the
// elevation program are all run through it.
//
// `Run` starts the program at an absolute path with the arguments passed one
// by one (no shell), inheriting this process's environment, working directory
// and standard input; it drains the program's standard output and standard
// error through two pipes while it runs and returns once it has ended, with
// everything that the program wrote. It fails only when the program cannot be
// started ("fork/exec <path>: <reason>"). A program ended by a signal reports
// the signal's number as its status. Once the program has ended, its output
// is read for at most kOutputDrainAfterExit more: a process it left behind
// that still holds a pipe (a daemon, a sleeping grandchild) does not hold the
// run, and what it writes later is not read.
//
// Stateless; any thread; `Run` blocks the caller until the program has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace lumora::updater {

inline constexpr std::chrono::milliseconds kOutputDrainAfterExit{500};

struct ProcessResult {
  std::int32_t termination_status = 0;
  std::string standard_output;  // bytes
  std::string standard_error;   // bytes

  // Null when the status is 0; otherwise `commandFailed` with the action, the
  // status and the trimmed standard error (empty when it is not valid UTF-8).
  Error RequireSuccess(const std::string& action) const;
  // Standard output then standard error, each decoded as UTF-8 and left out
  // when it is not valid UTF-8, joined by "\n" and trimmed.
  std::string CombinedOutputText() const;
};

class ProcessRunning {
 public:
  virtual ~ProcessRunning() = default;
  virtual Result<ProcessResult> Run(const std::string& executable_path,
                                    const std::vector<std::string>& arguments) = 0;
};

class ProcessRunner final : public ProcessRunning {
 public:
  Result<ProcessResult> Run(const std::string& executable_path,
                            const std::vector<std::string>& arguments) override;
};

// Text helpers shared by the updater's parts.
namespace text {

bool IsValidUtf8(std::string_view bytes);
// The bytes decoded as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string DecodeUtf8Lossy(std::string_view bytes);
// Without white space and line breaks at either end.
std::string Trim(std::string_view s);

}  // namespace text
}  // namespace lumora::updater
