// The install engine's own leveled logger, apart from the application's main
// log (core/logging).
//
// Every engine package logs through the process-wide engine logger (the free
// functions below) or through a named logger made from it once:
//
//   namespace { const logging::Logger& Log() {
//     static const logging::Logger l = logging::Named("downloader"); return l; } }
//   Log().Infow("chunk fetched", "id", id, "bytes", n);
//   logging::Warnf("filedeleter stop retrying ...: {}", path);
//
// The names in use are "composer" (install pipeline), "downloader"
// (content-server client) and "downloader.singlefile" (single-file downloads).
//
// Configuration happens once, on the first use of the engine logger (in
// practice while the library loads, before any engine code runs): its level
// comes from LUMORA_LOG_LEVEL (ParseLevel: "debug", "info", "warn"/"warning",
// "error", "fatal" in any case; anything else INFO) and, when LUMORA_LOG_DIR is
// not empty, its output is a tee of a directory writer ("composers.log" in
// that directory, rotating; writers.h) and the standard writer, in that order.
// When the directory cannot be used, one line
//   "initialize logging failed: cannot create log directory <dir>: <cause>, using stdout"
// goes to standard error and the standard writer alone is used. Nothing
// reconfigures the logger later except SetLevel/SetOutput.
//
// A call builds one `Log` record: a process-wide sequence id (1 for the first
// record), the level, the local time, the message, the fields (key-value form
// only), the caller (base name of the source file, ":" and the line) and the
// logger's name. A record below the logger's level goes nowhere (its message is
// not even formatted); otherwise it is handed to the logger's output. A FATAL
// record is written, the output is closed and the process ends with status 1.
// The printf-style forms use fmt syntax ("{}"), checked at compile time.
//
// Key-value form: alternating keys and values; an odd list gets the value
// "MISSING_VALUE" for its last key; keys are turned into text; a later equal key
// replaces an earlier one.
//
// Threads: any thread may log at any time; levels are atomic; a logger's
// output may be replaced while others log. Logging never fails its caller and
// never throws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors/error.h"
#include "core/logging/logging.h"

namespace lumora::composer::logging {

// DEBUG 0, INFO 1, WARN 2, ERROR 3, FATAL 4: the levels of the core logger.
using Level = core::logging::Level;
using core::logging::ParseLevel;
// "DEBUG" ... "FATAL"; any other value "LEVEL(n)".
inline std::string LevelString(Level level) { return core::logging::LevelName(level); }

using Value = core::logging::Value;
using Fields = core::logging::Fields;
using core::logging::FormatFor;
using core::logging::Message;
using core::logging::SourceLocation;

// One record.
struct Log {
  std::int64_t id = 0;
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  std::string message;
  Fields fields;       // empty when the call had none
  std::string caller;  // "pipeline.cc:120", or "unknown:0"
  std::string name;    // the logger's name; empty for the engine logger
};

// The text line both the standard and the directory writer write:
//   "2026-01-05 09:07:03.042 [WARN] pipeline.cc:120: message k=v k2=v2\n"
// Fields follow in ascending key order, each as " key=value" (value in its
// default text form, core/logging/text.h). Name and id are not written.
std::string FormatLine(const Log& record);

// Where records go. Every writer drops records below its own level.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Error Close() = 0;
  virtual Level level() const = 0;
  virtual void SetLevel(Level level) = 0;
  virtual std::string String() const = 0;
  virtual void Write(const Log& record) = 0;
};

namespace internal {
struct LoggerState;
}

class Logger {
 public:
  // A logger with the given name, level and output (null output: nothing is
  // written). Copies share the logger.
  Logger(std::string name, Level level, std::shared_ptr<Writer> out);

  Level level() const;
  void SetLevel(Level level) const;
  bool IsDebug() const { return level() == Level::kDebug; }
  void SetOutput(std::shared_ptr<Writer> out) const;
  std::shared_ptr<Writer> Output() const;
  const std::string& name() const;

  void Debug(Message m) const { Plain(Level::kDebug, m); }
  void Info(Message m) const { Plain(Level::kInfo, m); }
  void Warn(Message m) const { Plain(Level::kWarn, m); }
  void Error(Message m) const { Plain(Level::kError, m); }
  [[noreturn]] void Fatal(Message m) const;

  template <typename... A>
  void Debugf(FormatFor<A...> f, A&&... a) const {
    Printf(Level::kDebug, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Infof(FormatFor<A...> f, A&&... a) const {
    Printf(Level::kInfo, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Warnf(FormatFor<A...> f, A&&... a) const {
    Printf(Level::kWarn, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Errorf(FormatFor<A...> f, A&&... a) const {
    Printf(Level::kError, f, std::forward<A>(a)...);
  }
  template <typename... A>
  [[noreturn]] void Fatalf(FormatFor<A...> f, A&&... a) const {
    Emit(Level::kFatal, fmt::format(f.format, std::forward<A>(a)...), {}, f.where);
    __builtin_unreachable();
  }

  template <typename... KV>
  void Debugw(Message m, KV&&... kv) const {
    KeyValue(Level::kDebug, m, std::forward<KV>(kv)...);
  }
  template <typename... KV>
  void Infow(Message m, KV&&... kv) const {
    KeyValue(Level::kInfo, m, std::forward<KV>(kv)...);
  }
  template <typename... KV>
  void Warnw(Message m, KV&&... kv) const {
    KeyValue(Level::kWarn, m, std::forward<KV>(kv)...);
  }
  template <typename... KV>
  void Errorw(Message m, KV&&... kv) const {
    KeyValue(Level::kError, m, std::forward<KV>(kv)...);
  }
  template <typename... KV>
  [[noreturn]] void Fatalw(Message m, KV&&... kv) const {
    Emit(Level::kFatal, std::string(m.text),
         core::logging::internal::KeyValues(std::forward<KV>(kv)...), m.where);
    __builtin_unreachable();
  }

  // The shared end of every method: takes the id and time, filters by level,
  // writes; for FATAL closes the output and ends the process.
  void Emit(Level level, std::string message, Fields fields, SourceLocation where) const;

 private:
  // Counts a filtered record (it still takes its id) and tells whether to go on.
  bool Enabled(Level level) const;
  void Plain(Level level, const Message& m) const {
    if (Enabled(level)) Emit(level, std::string(m.text), {}, m.where);
  }
  template <typename... A>
  void Printf(Level level, const core::logging::Format<A...>& f, A&&... a) const {
    if (Enabled(level)) Emit(level, fmt::format(f.format, std::forward<A>(a)...), {}, f.where);
  }
  template <typename... KV>
  void KeyValue(Level level, const Message& m, KV&&... kv) const {
    if (Enabled(level)) {
      Emit(level, std::string(m.text), core::logging::internal::KeyValues(std::forward<KV>(kv)...),
           m.where);
    }
  }

  std::shared_ptr<internal::LoggerState> state_;
};

// The engine logger (configured from the environment on first use).
const Logger& Global();
// A logger with that name and the engine logger's level and output at this
// moment (later changes of the engine logger do not reach it).
Logger Named(std::string_view name);
void SetLevel(Level level);
void SetOutput(std::shared_ptr<Writer> out);

inline void Debug(Message m) { Global().Debug(m); }
inline void Info(Message m) { Global().Info(m); }
inline void Warn(Message m) { Global().Warn(m); }
inline void Error(Message m) { Global().Error(m); }
template <typename... A>
void Debugf(FormatFor<A...> f, A&&... a) {
  Global().Debugf<A...>(f, std::forward<A>(a)...);
}
template <typename... A>
void Infof(FormatFor<A...> f, A&&... a) {
  Global().Infof<A...>(f, std::forward<A>(a)...);
}
template <typename... A>
void Warnf(FormatFor<A...> f, A&&... a) {
  Global().Warnf<A...>(f, std::forward<A>(a)...);
}
template <typename... A>
void Errorf(FormatFor<A...> f, A&&... a) {
  Global().Errorf<A...>(f, std::forward<A>(a)...);
}
template <typename... KV>
void Debugw(Message m, KV&&... kv) {
  Global().Debugw(m, std::forward<KV>(kv)...);
}
template <typename... KV>
void Infow(Message m, KV&&... kv) {
  Global().Infow(m, std::forward<KV>(kv)...);
}
template <typename... KV>
void Warnw(Message m, KV&&... kv) {
  Global().Warnw(m, std::forward<KV>(kv)...);
}
template <typename... KV>
void Errorw(Message m, KV&&... kv) {
  Global().Errorw(m, std::forward<KV>(kv)...);
}

// The configuration of the engine logger from the two variables' values.
struct Configuration {
  Level level = Level::kInfo;
  std::shared_ptr<Writer> output;  // never null
  errors::Error error;             // why the directory is not used, or null
};
Configuration Configure(std::string_view level_text, std::string_view log_dir);

}  // namespace lumora::composer::logging
