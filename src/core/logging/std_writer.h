// The console writer: one text line per record on the process's standard
// output (DEBUG, INFO, WARN) or standard error (ERROR, FATAL).
//
//   2026-01-05 09:07:03.042 [WARN] src/core/app/app.cc:412 - app.shutdown: msg | error=e k=v
//
// followed, when the record has a stack, by " stacktrace:" on a line of its
// own and, for each frame, three blanks and the frame's text (function, a line
// feed, a tab, file:line) and a line feed.
//
// After the level and before the message come the caller and " - " and the
// logger name and ": ", each only when not empty. The pairs follow " | ": the
// error, the cost, then the fields in ascending byte order of their keys. The
// stack block lists frames call site first. Each record is written with one
// write(2) call (more only when the descriptor takes part of it), so that
// lines of concurrent writers never interleave on a pipe or terminal.
//
// Source paths (the caller and every frame text) pass the writer's path
// trimming when it has one; the tee of the back end gives it the log sinks'
// removal of the repository prefix and host (logging_sinks/json_log.h).
//
// Thread-safe; holds no lock. The descriptors are not owned (not closed).
// Write failures lose the record and are not reported. Flush does nothing.
#pragma once

#include <string>
#include <string_view>

#include "core/logging/logging.h"

namespace lumora::core::logging {

class StdWriter final : public Writer {
 public:
  // What a source path is written as (null: as it is).
  using TrimPaths = std::string (*)(std::string_view path);

  // Writes to file descriptors 1 and 2.
  explicit StdWriter(Level level = Level::kDebug, TrimPaths trim = nullptr);
  // Writes to the given descriptors (tests use pipes).
  StdWriter(int out_fd, int err_fd, Level level = Level::kDebug, TrimPaths trim = nullptr);

  errors::Error Flush() override { return nullptr; }
  Level level() const override { return level_.Load(); }
  void SetLevel(Level level) override { level_.Store(level); }
  std::string String() const override { return "std"; }
  void Write(const Log& record) override;

  // The text Write writes for a record (line feed and stack block included).
  static std::string Format(const Log& record, TrimPaths trim = nullptr);

 private:
  AtomicLevel level_;
  int out_fd_;
  int err_fd_;
  TrimPaths trim_;
};

}  // namespace lumora::core::logging
