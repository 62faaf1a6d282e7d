// The install engine's log file: the second file sink, beside main.log.
//
// The engine logs through the core's logging under names that begin with
// "composer": the name itself or "composer." and a part ("composer.pipeline",
// "composer.downloader.singlefile"); IsEngineRecord tells them apart. The
// back end's global output (ProductOutput, logging_auto_init.h) hands them to
// the engine's own output, never to the main tee of main.log and the error
// reports: the engine log writer writes them one text line each, in
// "composers.log" of the folder LUMORA_LOG_DIR names:
//
//   2026-01-05 09:07:03.042 [WARN] pipeline.cc:120: message k=v k2=v2
//
// that is the local time with milliseconds, the level in brackets, the base
// name of the caller's source file, ':' and the line ("unknown:0" without a
// call site), ": " and the message, then " error=<text>" and " cost=<duration>"
// when the logger carries them and " key=value" for each field in ascending
// key order (values in their text form, core/logging/text.h); no logger name,
// id or stack. The console (EngineAwareConsole) writes the engine's records in
// this same line, every other record in the console writer's own line. The file rotates through the
// rotating file of this folder: a new one once the next line would take it past 20 MiB, 3 older
// ones kept under local-time names such as "composers-2026-01-05T09-07-03.042.log", no age limit,
// no compression.
//
// The level is the global level (LUMORA_LOG_LEVEL, as for every record).
// Where it is wired: NewOutput (logging_auto_init.h) adds the writer when its
// options name an engine log folder, and InitLogging takes that folder from
// LUMORA_LOG_DIR; programs that carry only the engine (lumora-composer) call
// InitEngineLogging instead. When the folder cannot be used, one line
//   "initialize logging failed: cannot create log directory <dir>: <cause>, using stdout"
// goes to standard error and the records go to the console only.
//
// Everything here is safe to use from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/logging/logging.h"
#include "core/logging/std_writer.h"

namespace lumora::core::logging_sinks {

class RotatingFile;

inline constexpr char kEngineLoggerName[] = "composer";
inline constexpr char kEngineLogFileName[] = "composers.log";

// True for a record of the logger "composer" or of a logger under it
// ("composer.<part>").
bool IsEngineRecord(const logging::Log& record);

// The engine log's text line for a record, line feed included (see above).
std::string EngineLogLine(const logging::Log& record);

// Appends the engine's records (IsEngineRecord; all others are passed over)
// at or above its level (DEBUG at first) to "composers.log" in its folder.
// Appends are serialised by its mutex; write failures are ignored. `Flush`
// closes the file for good (later records are dropped) and returns the close
// error; a second Flush returns nothing. "directory:<dir>".
class EngineLogWriter final : public logging::Writer {
 public:
  ~EngineLogWriter() override;
  Error Flush() override;
  logging::Level level() const override { return level_.Load(); }
  void SetLevel(logging::Level level) override { level_.Store(level); }
  std::string String() const override { return "directory:" + dir_; }
  void Write(const logging::Log& record) override;

 private:
  friend Result<std::shared_ptr<EngineLogWriter>> NewEngineLogWriter(const std::string& dir);
  EngineLogWriter(std::string dir, std::unique_ptr<RotatingFile> file);

  logging::AtomicLevel level_{logging::Level::kDebug};
  const std::string dir_;
  std::mutex mu_;
  std::unique_ptr<RotatingFile> file_;  // guarded by mu_; null once closed
};

// Makes `dir` with its missing parents (mode 0755 less the umask), then checks
// it: fails with "cannot create log directory: <cause>" when it cannot be
// examined and with "log directory is not a directory: <dir>" when it is
// something else. The log file itself is opened on the first record.
Result<std::shared_ptr<EngineLogWriter>> NewEngineLogWriter(const std::string& dir);

// The engine log writer for `dir`, or null when `dir` is empty or cannot be
// used; in the second case the one line above goes to standard error.
std::shared_ptr<EngineLogWriter> EngineLogOrNull(const std::string& dir);

// The console: the engine's records as their engine log line (above), every
// other record through the console writer (core/logging/std_writer.h); DEBUG,
// INFO and WARN to standard output, ERROR and FATAL to standard error, one
// write each. "std", like the console writer.
class EngineAwareConsole final : public logging::Writer {
 public:
  // `trim` is given to the writer of the other records (logging::StdWriter).
  explicit EngineAwareConsole(logging::Level level = logging::Level::kDebug,
                              logging::StdWriter::TrimPaths trim = nullptr);
  // Writes to the given descriptors (tests use pipes); they are not owned.
  EngineAwareConsole(int out_fd, int err_fd, logging::Level level = logging::Level::kDebug,
                     logging::StdWriter::TrimPaths trim = nullptr);
  Error Flush() override { return nullptr; }
  logging::Level level() const override { return level_.Load(); }
  void SetLevel(logging::Level level) override { level_.Store(level); }
  std::string String() const override { return "std"; }
  void Write(const logging::Log& record) override;

 private:
  logging::AtomicLevel level_;
  const int out_fd_;
  const int err_fd_;
  logging::StdWriter others_;
};

// The logging of a program that carries only the engine, from the values of
// LUMORA_LOG_LEVEL and LUMORA_LOG_DIR: the level (logging::ParseLevel) and,
// when the folder is given and usable, a tee of the engine log writer and the
// console writer, in that order, else the console writer alone ("std").
struct EngineLogConfiguration {
  logging::Level level = logging::Level::kInfo;
  std::shared_ptr<logging::Writer> output;  // never null
  Error error;                              // why the folder is not used, or null
};
EngineLogConfiguration ConfigureEngineLog(std::string_view level_text, std::string_view log_dir);

// ConfigureEngineLog from the environment made the global level and output;
// when the folder is not usable the one line above goes to standard error
// first. Once per process; call it before anything else logs.
void InitEngineLogging();

}  // namespace lumora::core::logging_sinks
