// The outputs of the engine logger (logging.h).
//
// StdWriter: each record as one text line (FormatLine) written with one
// write(2) call, to standard output for DEBUG, INFO and WARN and to standard
// error for ERROR and FATAL. Holds no lock; "std".
//
// DirWriter: the line appended to "composers.log" in its directory through the
// rotating file of core/logging_sinks (a new file once the next line would
// take it past 20 MiB, 3 older files kept under local-time names such as
// "composers-2026-01-05T09-07-03.042.log", no age limit, no compression).
// Appends are serialised by its mutex; write failures are ignored. `Close`
// closes the file for good (later records are dropped) and returns the close
// error; a second Close returns nothing. "directory:<dir>".
//
// TeeWriter: hands each record to its writers in order under its mutex, so a
// record stays whole across them. `Close` closes every writer and returns the
// last error met. "tee:" and its writers' texts that are not empty, joined by
// ",".
//
// Every writer made here starts at DEBUG and drops records below its own
// level. All are safe to use from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "composer/logging/logging.h"

namespace lumora::core::logging_sinks {
class RotatingFile;
}

namespace lumora::composer::logging {

inline constexpr char kLogFileName[] = "composers.log";

class StdWriter final : public Writer {
 public:
  StdWriter() : StdWriter(1, 2) {}
  // Writes to the given descriptors instead (not owned).
  StdWriter(int out_fd, int err_fd) : out_fd_(out_fd), err_fd_(err_fd) {}

  errors::Error Close() override { return nullptr; }
  Level level() const override { return level_.Load(); }
  void SetLevel(Level level) override { level_.Store(level); }
  std::string String() const override { return "std"; }
  void Write(const Log& record) override;

 private:
  core::logging::AtomicLevel level_{Level::kDebug};
  int out_fd_;
  int err_fd_;
};

class DirWriter final : public Writer {
 public:
  ~DirWriter() override;
  errors::Error Close() override;
  Level level() const override { return level_.Load(); }
  void SetLevel(Level level) override { level_.Store(level); }
  std::string String() const override { return "directory:" + dir_; }
  void Write(const Log& record) override;

 private:
  friend Result<std::shared_ptr<DirWriter>> NewDirWriter(const std::string& dir);
  DirWriter(std::string dir, std::unique_ptr<core::logging_sinks::RotatingFile> file);

  core::logging::AtomicLevel level_{Level::kDebug};
  const std::string dir_;
  std::mutex mu_;
  std::unique_ptr<core::logging_sinks::RotatingFile> file_;  // guarded by mu_; null once closed
};

class TeeWriter final : public Writer {
 public:
  explicit TeeWriter(std::vector<std::shared_ptr<Writer>> writers) : writers_(std::move(writers)) {}
  errors::Error Close() override;
  Level level() const override { return level_.Load(); }
  void SetLevel(Level level) override { level_.Store(level); }
  std::string String() const override;
  void Write(const Log& record) override;

 private:
  core::logging::AtomicLevel level_{Level::kDebug};
  std::mutex mu_;
  const std::vector<std::shared_ptr<Writer>> writers_;
};

// Makes `dir` with its missing parents (mode 0755), then checks it: fails with
// "cannot create log directory: <cause>" when it cannot be examined and with
// "log directory is not a directory: <dir>" when it is something else. The log
// file itself is opened on the first record.
Result<std::shared_ptr<DirWriter>> NewDirWriter(const std::string& dir);
std::shared_ptr<StdWriter> NewStdoutWriter();
std::shared_ptr<TeeWriter> NewTeeWriter(std::vector<std::shared_ptr<Writer>> writers);

}  // namespace lumora::composer::logging
