// The wiring of the log sinks for this product: called once when the back end
// is loaded, before it starts, it makes the tee of the console, the file,
// (outside development builds) the error-report writer and (when a folder is
// named) the install engine's log file the global logger's output, and sets
// the global level from the environment.
//
//   LUMORA_LOG_LEVEL   "debug", "info", "warn"/"warning", "error", "fatal"
//                      (any case); unset, empty or anything else: INFO
//   LUMORA_LOG_DIR     the folder of the engine's "composers.log"
//                      (engine_log.h); unset or empty: no engine log file
//
// The engine's records (engine_log.h) never reach the main tee: the global
// output hands them to the engine's own output (the engine log file, when a
// folder is named, and the console in the engine's line), so main.log and the
// error reports leave them out.
//
// The log file is MainLogFile of the directory layout (<home>/Library/Logs/
// <product>/main.log, mode 0600 in a folder of mode 0700). When the home
// directory is unknown there is no rooted path for it, and the file writer
// writes nothing (rather than into the working directory); the console and
// the error reports still work.
//
// InitLogging runs its work once per process; later calls do nothing. Call it
// from the deliverables' load path before anything else logs; it must not run
// while another thread logs (it replaces the global output). It never fails
// and never throws.
#pragma once

#include <memory>
#include <string>

#include "core/logging_sinks/sentry_writer.h"
#include "core/logging_sinks/tee_writer.h"

namespace lumora::core::logging_sinks {

struct OutputOptions {
  // The log file; empty: MainLogFile of the layout.
  std::string main_log_file;
  // For the error-report writer; see NewSentry.
  SentryOptions sentry;
  // The folder of the engine log file; empty: none (see EngineLogOrNull).
  std::string engine_log_dir;
};

// The global output InitLogging installs: the engine's records (IsEngineRecord)
// go to `engine()`, every other record to `main()`. Flush flushes the main tee,
// then the engine's output, and returns the last error; the level and String
// are the main tee's (SetLevel sets both).
class ProductOutput final : public logging::Writer {
 public:
  ProductOutput(std::shared_ptr<TeeWriter> main, std::shared_ptr<TeeWriter> engine)
      : main_(std::move(main)), engine_(std::move(engine)) {}
  Error Flush() override;
  logging::Level level() const override { return main_->level(); }
  void SetLevel(logging::Level level) override;
  std::string String() const override { return main_->String(); }
  void Write(const logging::Log& record) override;

  const std::shared_ptr<TeeWriter>& main() const { return main_; }
  const std::shared_ptr<TeeWriter>& engine() const { return engine_; }

 private:
  const std::shared_ptr<TeeWriter> main_;
  const std::shared_ptr<TeeWriter> engine_;
};

// The main tee: the console writer at DEBUG, the file writer of NewDirWriter
// and, when NewSentry gives one, the error-report writer; the tee itself at
// DEBUG. The engine's output: a tee at DEBUG of the engine log writer, when
// EngineLogOrNull gives one, and the console in the engine's line
// (EngineAwareConsole). Touches no global logger state.
std::shared_ptr<ProductOutput> NewOutput(OutputOptions options = {});

// Level from LUMORA_LOG_LEVEL, NewOutput() with the engine log folder from
// LUMORA_LOG_DIR as the global output, then DEBUG
// "logging initialized" with the field "level" (the level's name). Once.
void InitLogging();

namespace internal {
// InitLogging with the given options (tests run it in child processes).
void InitLoggingWith(OutputOptions options);
}  // namespace internal

}  // namespace lumora::core::logging_sinks
