// Structured descriptions of failed file operations, for error reports and
// telemetry.
//
// `ExtractErrorInfo` looks through an error's chain for a path error
// (errors::PathError: an operation, a path and a cause) and, only when there
// is none, for a link error (`LinkError` below: an operation, an old and a
// new path and a cause). It takes the operation and the path (for a link
// error the new path, or the old one when the new one is empty) and the first
// system error number found in that error's own cause, else anywhere in the
// whole chain; `win32_error_code` then holds the number (errno on this
// platform) and `win32_error_text` the system's text for it, and both stay
// empty (0 and "") when there is none. The flag is true for either kind of
// error; any other error gives an empty record and false.
//
// `Diagnose` adds what a lookup of the processes holding the file would
// find; this platform has no such lookup, so its status is always "skipped"
// and no processes are listed.
//
// Pure functions of their arguments; any thread. Never logs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/error.h"

namespace lumora::platform::filediag {

// A failed operation on two paths (rename, link, symlink):
// "<op> <old path> <new path>: <cause>".
class LinkError final : public errors::ErrorInfo {
 public:
  LinkError(std::string op, std::string old_path, std::string new_path, Error cause);
  const std::string& op() const noexcept { return op_; }
  const std::string& old_path() const noexcept { return old_path_; }
  const std::string& new_path() const noexcept { return new_path_; }
  const Error& cause() const noexcept { return causes().front(); }

 private:
  std::string op_;
  std::string old_path_;
  std::string new_path_;
};

// A `LinkError` whose cause is the error number's errors::SysError.
Error LinkErrorFromErrno(std::string op, std::string old_path, std::string new_path, int number);

struct ErrorInfo {
  std::string operation;  // as the file layer names it: "open", "rename", ...
  std::string path;
  std::uint32_t win32_error_code = 0;  // errno here
  std::string win32_error_text;        // the system's text for it

  friend bool operator==(const ErrorInfo&, const ErrorInfo&) = default;
};

// A process that holds a file; never filled on this platform.
struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string process_name;
  std::string image_path;
  std::string application_type;

  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

struct Diagnosis : ErrorInfo {
  bool has_file_error = false;
  std::string lookup_status;
  std::string lookup_error;
  std::vector<ProcessInfo> processes;
};

// The file-operation details in `err`, and whether it is a file-operation
// error at all (see the header comment).
std::pair<ErrorInfo, bool> ExtractErrorInfo(const Error& err);

// The details of `err` with the process lookup's outcome; `max_processes` is
// not used on this platform.
Diagnosis Diagnose(const Error& err, int max_processes);

}  // namespace lumora::platform::filediag
