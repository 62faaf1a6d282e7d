/*
 * Turns log calls into records, hands them to a writer, and sets up the process-wide logger from
 * two environment variables. The logging methods pass their level check first; Emit then stamps id
 * and time, checks the level again and writes. Copies of a Logger share one LoggerState, while
 * Named creates a separate state that starts with the global logger's level and output.
 */
#include "composer/logging/logging.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "composer/logging/writers.h"
#include "core/logging/text.h"

namespace lumora::composer::logging {

namespace internal {
// The name never changes and the level is atomic, so both are read without the lock. Only the
// output pointer needs out_mu.
struct LoggerState {
  LoggerState(std::string n, Level l, std::shared_ptr<Writer> o)
      : name(std::move(n)), level(l), out(std::move(o)) {}
  const std::string name;
  core::logging::AtomicLevel level;
  mutable std::mutex out_mu;
  std::shared_ptr<Writer> out;  // guarded by out_mu
};
}  // namespace internal

namespace {

// The last id handed out, shared by all loggers. fetch_add returns the old value, so Emit adds 1
// and the first id is 1.
std::atomic<std::int64_t> g_next_id{0};

std::string CallerText(const SourceLocation& where) {
  if (where.file == nullptr || where.file[0] == '\0' || where.line <= 0) return "unknown:0";
  const char* slash = std::strrchr(where.file, '/');
  return fmt::format("{}:{}", slash != nullptr ? slash + 1 : where.file, where.line);
}

// getenv returns null for an unset variable, which must not reach a string_view. Unset and empty
// thus count as the same.
const char* EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

Logger MakeGlobal() {
  Configuration c = Configure(EnvOrEmpty("LUMORA_LOG_LEVEL"), EnvOrEmpty("LUMORA_LOG_DIR"));
  if (c.error) {
    const std::string line =
        fmt::format("initialize logging failed: {}, using stdout\n", c.error.message());
    // Goes straight to stderr, because Global() is still being initialized here and logging
    // through it would re-enter that initialization.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return Logger("", c.level, std::move(c.output));
}

}  // namespace

std::string FormatLine(const Log& record) {
  std::string out;
  out.reserve(128 + record.message.size());
  out += core::logging::TimeText(record.time);
  out += " [";
  out += LevelString(record.level);
  out += "] ";
  out += record.caller;
  out += ": ";
  out += record.message;
  for (const auto& [key, value] : record.fields) {
    out += ' ';
    out += key;
    out += '=';
    out += core::logging::ValueText(value);
  }
  out += '\n';
  return out;
}

Logger::Logger(std::string name, Level level, std::shared_ptr<Writer> out)
    : state_(std::make_shared<internal::LoggerState>(std::move(name), level, std::move(out))) {}

Level Logger::level() const { return state_->level.Load(); }
void Logger::SetLevel(Level level) const { state_->level.Store(level); }
const std::string& Logger::name() const { return state_->name; }

void Logger::SetOutput(std::shared_ptr<Writer> out) const {
  std::lock_guard lock(state_->out_mu);
  state_->out = std::move(out);
}

// Returns a copy, so Emit writes without holding the lock and a writer replaced meanwhile stays
// alive until that write is done.
std::shared_ptr<Writer> Logger::Output() const {
  std::lock_guard lock(state_->out_mu);
  return state_->out;
}

bool Logger::Enabled(Level level) const {
  if (level >= Level::kFatal || level >= this->level()) return true;
  g_next_id.fetch_add(1, std::memory_order_relaxed);  // a filtered record still takes its id
  return false;
}

void Logger::Emit(Level level, std::string message, Fields fields, SourceLocation where) const {
  Log record;
  record.caller = CallerText(where);
  record.id = g_next_id.fetch_add(1, std::memory_order_relaxed) + 1;
  record.time = std::chrono::system_clock::now();
  // The level may have been raised since Enabled ran. The id is already taken, so the record is
  // counted once either way.
  if (level < this->level() && level < Level::kFatal) return;
  record.level = level;
  record.message = std::move(message);
  record.fields = std::move(fields);
  record.name = state_->name;
  std::shared_ptr<Writer> out = Output();
  if (out != nullptr) out->Write(record);
  if (level >= Level::kFatal) {
    // _Exit runs no destructors or exit handlers, so the output has to be closed here.
    if (out != nullptr) (void)out->Close();
    std::_Exit(1);
  }
}

void Logger::Fatal(Message m) const {
  Emit(Level::kFatal, std::string(m.text), {}, m.where);
  // Emit is not declared noreturn; this call keeps Fatal's own promise not to return.
  std::_Exit(1);
}

const Logger& Global() {
  // Never deleted, so destructors of static objects can still log at exit.
  static const Logger* const global = new Logger(MakeGlobal());  // lives for the process
  return *global;
}

Logger Named(std::string_view name) {
  const Logger& g = Global();
  return Logger(std::string(name), g.level(), g.Output());
}

void SetLevel(Level level) { Global().SetLevel(level); }
void SetOutput(std::shared_ptr<Writer> out) { Global().SetOutput(std::move(out)); }

Configuration Configure(std::string_view level_text, std::string_view log_dir) {
  Configuration c;
  c.level = ParseLevel(level_text);
  if (log_dir.empty()) {
    c.output = NewStdoutWriter();
    return c;
  }
  Result<std::shared_ptr<DirWriter>> dir = NewDirWriter(std::string(log_dir));
  // A directory that cannot be used is not fatal: the level stays, output falls back to stdout,
  // and the reason travels in c.error.
  if (!dir.has_value()) {
    c.error = errors::Wrapf(dir.error(), "cannot create log directory {}", log_dir);
    c.output = NewStdoutWriter();
    return c;
  }
  c.output = NewTeeWriter({*dir, NewStdoutWriter()});
  return c;
}

}  // namespace lumora::composer::logging
