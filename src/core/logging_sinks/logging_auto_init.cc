/*
 * Builds the process's log output and installs it once. A record written to ProductOutput goes to
 * one of two tees, chosen by IsEngineRecord, while level changes and flushes reach both.
 * InitLogging takes the engine folder from the environment and hands over to InitLoggingWith,
 * which sets the global level, then the output, then background stacks, and last logs a record of
 * its own.
 */
#include "core/logging_sinks/logging_auto_init.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/logging/background.h"
#include "core/logging/logging.h"
#include "core/logging/std_writer.h"
#include "core/logging_sinks/dir_writer.h"
#include "core/logging_sinks/engine_log.h"
#include "core/logging_sinks/json_log.h"
#include "core/platformpath/platformpath.h"

namespace lumora::core::logging_sinks {
namespace {

std::string MainLogFile() {
  Result<platformpath::Paths> paths = platformpath::CurrentChecked();
  if (!paths) return {};  // no rooted path: the file writer refuses to write
  return paths->MainLogFile;
}

}  // namespace

Error ProductOutput::Flush() {
  // Both flushes run before either error is looked at, so a failing main tee does not keep the
  // engine's from flushing; if both fail, the engine's error is returned.
  Error main = main_->Flush();
  Error engine = engine_->Flush();
  return engine ? engine : main;
}

void ProductOutput::SetLevel(logging::Level level) {
  main_->SetLevel(level);
  engine_->SetLevel(level);
}

void ProductOutput::Write(const logging::Log& record) {
  if (IsEngineRecord(record)) {
    engine_->Write(record);
  } else {
    main_->Write(record);
  }
}

std::shared_ptr<ProductOutput> NewOutput(OutputOptions options) {
  std::vector<std::shared_ptr<logging::Writer>> writers;
  writers.push_back(std::make_shared<logging::StdWriter>(logging::Level::kDebug, &TrimBuildPaths));
  writers.push_back(
      NewDirWriter(options.main_log_file.empty() ? MainLogFile() : options.main_log_file));
  if (std::shared_ptr<SentryWriter> sentry = NewSentry(std::move(options.sentry))) {
    writers.push_back(std::move(sentry));
  }
  std::vector<std::shared_ptr<logging::Writer>> engine;
  if (std::shared_ptr<EngineLogWriter> file = EngineLogOrNull(options.engine_log_dir)) {
    engine.push_back(std::move(file));
  }
  // Added with or without a log file, so the engine's tee has a writer even when no folder is
  // named.
  engine.push_back(std::make_shared<EngineAwareConsole>(logging::Level::kDebug));
  return std::make_shared<ProductOutput>(
      std::make_shared<TeeWriter>(std::move(writers), logging::Level::kDebug),
      std::make_shared<TeeWriter>(std::move(engine), logging::Level::kDebug));
}

namespace internal {

void InitLoggingWith(OutputOptions options) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // An exception leaving the lambda would leave the once_flag unset and the next call would run
    // the setup again; caught here, a failed attempt counts as done.
    try {
      const char* env = std::getenv("LUMORA_LOG_LEVEL");
      const logging::Level level =
          env != nullptr && *env != '\0' ? logging::ParseLevel(env) : logging::Level::kInfo;
      logging::Global().SetLevel(level);
      logging::Global().SetOutput(NewOutput(std::move(options)));
      // A new stack is resolved on a logging thread, never on the caller's.
      logging::SetBackgroundStacks(true);
      logging::Debugw("logging initialized", "level", logging::LevelName(level));
    } catch (...) {
      // Out of memory at load time: the console writer stays the output.
      static constexpr char kText[] = "logging initialisation failed\n";
      (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
    }
  });
}

}  // namespace internal

void InitLogging() {
  OutputOptions options;
  // getenv gives null for an unset variable, which must not be assigned to a std::string.
  if (const char* dir = std::getenv("LUMORA_LOG_DIR")) options.engine_log_dir = dir;
  internal::InitLoggingWith(std::move(options));
}

}  // namespace lumora::core::logging_sinks
