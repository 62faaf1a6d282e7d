#include "core/logging_sinks/tee_writer.h"

#include <chrono>
#include <optional>

#include "core/logging/background.h"
#include "core/logging/text.h"
#include "core/logging_sinks/secrets.h"

namespace lumora::core::logging_sinks {

TeeWriter::TeeWriter(std::vector<std::shared_ptr<logging::Writer>> writers, logging::Level level)
    : writers_([&] {
        std::vector<std::shared_ptr<logging::Writer>> w;
        for (auto& one : writers) {
          if (one) w.push_back(std::move(one));
        }
        return w;
      }()),
      level_(level) {}

void TeeWriter::Write(const logging::Log& record) {
  if (record.level < level()) return;
  const std::optional<logging::Log> masked = MaskSecrets(record);
  const logging::Log& r = masked ? *masked : record;
  // The stack is resolved here, on the writing thread and before the lock:
  // a record waits neither for another record's resolution nor holds up the
  // writers with its own; under the lock they only format the frames.
  const logging::ScopedResolvedStack resolved(r);
  std::lock_guard lock(mu_);
  for (const auto& w : writers_) w->Write(r);
}

Error TeeWriter::Flush() {
  // What waits for its stack is written before the writers close, at once:
  // frames not yet resolved go out as addresses.
  (void)logging::WriteWaitingUnresolved();
  std::lock_guard lock(flush_mu_);
  Error last;
  for (const auto& w : writers_) {
    if (Error err = w->Flush(); err) last = std::move(err);
  }
  return last;
}

std::string TeeWriter::String() const {
  std::string out = "tee:";
  bool first = true;
  for (const auto& w : writers_) {
    std::string s = w->String();
    if (s.empty()) continue;
    if (!first) out += ',';
    first = false;
    out += s;
  }
  return out;
}

}  // namespace lumora::core::logging_sinks
