// The file writer: one JSON object per line (json_log.h) in a rotating log
// file ("main.log", 20 MiB per file, 3 older files kept; rotating_file.h).
//
// The file is opened on the first write. `Flush` closes it and drops the
// rotating file for good: later records are no longer written by this writer
// (the other writers of the tee go on). Write failures lose the record for
// this writer only and are not reported. Secret fields are masked
// (secrets.h) even when the writer is used outside the tee.
//
// Thread-safe: one lock guards the rotating file against concurrent writes
// and Flush. The JSON line is built before the lock is taken.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/logging/logging.h"
#include "core/logging_sinks/rotating_file.h"

namespace lumora::core::logging_sinks {

class DirWriter final : public logging::Writer {
 public:
  // `path` is the log file. Its folder is not made here (the rotating file
  // makes it on open).
  explicit DirWriter(std::string path, RotationOptions rotation = {},
                     logging::Level level = logging::Level::kDebug);

  Error Flush() override;
  logging::Level level() const override { return level_.Load(); }
  void SetLevel(logging::Level level) override { level_.Store(level); }
  // "directory:" and the log file's folder.
  std::string String() const override { return "directory:" + dirname_; }
  void Write(const logging::Log& record) override;

 private:
  logging::AtomicLevel level_;
  std::string dirname_;
  std::mutex mu_;
  std::unique_ptr<RotatingFile> rotator_;  // guarded by mu_; null once flushed
};

// A file writer at DEBUG for `path` with the standard rotation. Makes the
// folder of `path` and its missing parents first (mode 0755; a failure is
// ignored: the writes then fail and are ignored in turn).
std::shared_ptr<DirWriter> NewDirWriter(const std::string& path);

}  // namespace lumora::core::logging_sinks
