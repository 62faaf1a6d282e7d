// For tests of engine code: capture what the engine log writes.
//
//   logging::testing::ScopedCapture log;          // engine logger -> capture, at DEBUG
//   ... code under test ...
//   EXPECT_EQ(log->Count("WARN filedeleter stop retrying"), 1u);
//
// `CaptureWriter` keeps each record it is handed as "LEVEL message" (fields
// left out). `ScopedCapture` makes one the engine logger's output and sets the
// level while it lives, and puts the old output and level back at the end.
// Loggers made by Named() before the capture keep their own output. Both are
// safe to use from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "composer/logging/logging.h"

namespace lumora::composer::logging::testing {

class CaptureWriter final : public Writer {
 public:
  errors::Error Close() override { return nullptr; }
  Level level() const override { return Level::kDebug; }
  void SetLevel(Level) override {}
  std::string String() const override { return "capture"; }
  void Write(const Log& record) override {
    std::lock_guard lock(mu_);
    lines_.push_back(LevelString(record.level) + " " + record.message);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // How many lines contain `part`.
  std::size_t Count(const std::string& part) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const std::string& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ScopedCapture {
 public:
  explicit ScopedCapture(Level level = Level::kDebug)
      : saved_(Global().Output()), saved_level_(Global().level()) {
    SetOutput(writer_);
    SetLevel(level);
  }
  ~ScopedCapture() {
    SetOutput(saved_);
    SetLevel(saved_level_);
  }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureWriter* operator->() const { return writer_.get(); }
  CaptureWriter& writer() const { return *writer_; }

 private:
  std::shared_ptr<CaptureWriter> writer_ = std::make_shared<CaptureWriter>();
  std::shared_ptr<Writer> saved_;
  Level saved_level_;
};

}  // namespace lumora::composer::logging::testing
