// The tee: the one output of the global logger, which hands every record to
// each of its writers in turn (console, file, error report).
//
// `Write` drops a record below the tee's own level, masks its secret fields
// (secrets.h), resolves its stack (the frames' names, on the writing thread
// and outside every lock of the writers) and then, under the tee's lock,
// calls `Write` of each writer in list order with the same record: records
// pass one at a time and every writer sees them in the same order. A
// writer's Write must therefore never log (it would wait for the lock its own
// thread holds) and must not wait for anything that logs; the error-report
// writer only queues the record.
//
// `Flush` first writes the records whose stacks a logging thread has not yet
// resolved, at once and with the unresolved frames as addresses
// (`logging::WriteWaitingUnresolved`, background.h): it never waits for a
// resolution, so the stop does not wait for debug information. It then flushes every
// writer in order and returns the last error any of them returned. It does
// not hold the write lock while doing so: the error-report writer's Flush
// waits for its sender, whose event building may log, and every writer
// already guards its own Flush against a concurrent Write. Concurrent Flush
// calls are serialised with a lock of their own.
//
// The writer list is fixed at construction. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging/logging.h"

namespace lumora::core::logging_sinks {

class TeeWriter final : public logging::Writer {
 public:
  explicit TeeWriter(std::vector<std::shared_ptr<logging::Writer>> writers,
                     logging::Level level = logging::Level::kDebug);

  Error Flush() override;
  logging::Level level() const override { return level_.Load(); }
  void SetLevel(logging::Level level) override { level_.Store(level); }
  // "tee:" and the non-empty String texts of the writers joined by ",".
  std::string String() const override;
  void Write(const logging::Log& record) override;

  const std::vector<std::shared_ptr<logging::Writer>>& writers() const { return writers_; }

 private:
  const std::vector<std::shared_ptr<logging::Writer>> writers_;
  logging::AtomicLevel level_;
  std::mutex mu_;        // held while the writers write
  std::mutex flush_mu_;  // held while the writers flush
};

}  // namespace lumora::core::logging_sinks
