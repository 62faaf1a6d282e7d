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
// The engine's records (engine_log.h) go to the console and the engine log
// file only: main.log and the error reports leave them out.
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

// The tee InitLogging installs: a console writer at DEBUG, the file writer of
// NewDirWriter, when NewSentry gives one the error-report writer (these two
// without the engine's records), and when EngineLogOrNull gives one the engine
// log writer; the tee itself at DEBUG. Touches no global logger state.
std::shared_ptr<TeeWriter> NewOutput(OutputOptions options = {});

// Level from LUMORA_LOG_LEVEL, NewOutput() with the engine log folder from
// LUMORA_LOG_DIR as the global output, then DEBUG
// "logging initialized" with the field "level" (the level's name). Once.
void InitLogging();

namespace internal {
// InitLogging with the given options (tests run it in child processes).
void InitLoggingWith(OutputOptions options);
}  // namespace internal

}  // namespace lumora::core::logging_sinks
