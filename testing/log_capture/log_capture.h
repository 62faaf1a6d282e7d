// For tests: capture what a part of the code logs through the global logger.
//
//   log_capture::ScopedCapture log("composer");   // records of "composer" and "composer.*"
//   ... code under test ...
//   EXPECT_EQ(log->Count("WARN filedeleter stop retrying"), 1u);
//
// `CaptureWriter` keeps each record it is handed whose logger name is the
// given one or lies under it ("<name>.<part>"; an empty name takes every
// record) as "LEVEL message" (fields left out) and whole (`Records`). `ScopedCapture` makes one the
// global logger's output and sets the global level while it lives, and puts
// the old output and level back at the end. Loggers that log through the
// global output and level at each call (logging::Named made at the call) are
// captured at that level; a logger made earlier keeps the level it was made
// with. Both are safe to use from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/logging/logging.h"

namespace lumora::log_capture {

class CaptureWriter final : public logging::Writer {
 public:
  explicit CaptureWriter(std::string name = "") : name_(std::move(name)) {}

  Error Flush() override { return nullptr; }
  logging::Level level() const override { return logging::Level::kDebug; }
  void SetLevel(logging::Level) override {}
  std::string String() const override { return "capture"; }
  void Write(const logging::Log& record) override {
    if (!Takes(record.name)) return;
    std::lock_guard lock(mu_);
    lines_.push_back(logging::LevelName(record.level) + " " + record.message);
    records_.push_back(record);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The records themselves, with their fields.
  std::vector<logging::Log> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // How many lines contain `part`.
  std::size_t Count(const std::string& part) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const std::string& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  bool Takes(const std::string& name) const {
    if (name_.empty()) return true;
    if (name.compare(0, name_.size(), name_) != 0) return false;
    return name.size() == name_.size() || name[name_.size()] == '.';
  }

  const std::string name_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<logging::Log> records_;
};

class ScopedCapture {
 public:
  explicit ScopedCapture(std::string name = "", logging::Level level = logging::Level::kDebug)
      : writer_(std::make_shared<CaptureWriter>(std::move(name))),
        saved_(logging::Global().Output()),
        saved_level_(logging::Global().level()) {
    logging::Global().SetOutput(writer_);
    logging::Global().SetLevel(level);
  }
  ~ScopedCapture() {
    logging::Global().SetOutput(saved_);
    logging::Global().SetLevel(saved_level_);
  }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureWriter* operator->() const { return writer_.get(); }
  CaptureWriter& writer() const { return *writer_; }

 private:
  std::shared_ptr<CaptureWriter> writer_;
  std::shared_ptr<logging::Writer> saved_;
  logging::Level saved_level_;
};

}  // namespace lumora::log_capture
