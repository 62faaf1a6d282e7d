// The one logging facility of the back end.
//
// Modules make a named logger once, when they are set up, and log through it:
//
//   namespace { const logging::Logger& Log() { static const auto l =
//   logging::Named("app.shutdown"); return l; } } Log().Infow("stop step done", "step", name,
//   "cost", elapsed); Log().WithError(err).Errorf("serve {} failed", socket);
//
// Short one-off messages go through the free functions, which log through the
// global logger (`logging::Info("main started")`).
//
// A call builds one record (`Log`). Every record, whatever its level, is kept in
// a ring of the last 1000 records that the debug console shows (`RecentRecords`).
// Only a record at or above the logger's level is handed to a `Writer`; for the
// others the caller text and the record id are not computed at the call (the
// ring fills them in when it is first read). With `EmitDeferred` a filtered
// record's message and fields are made then too. Records from WARN up, written
// or filtered, carry a stack: the attached error's own stack when it has one,
// else the call site's return addresses, named only when the frames are read
// (by a writer, or a reader of the ring). A FATAL record is
// never filtered; it is written, the output is flushed and the process ends
// with status 1 (std::_Exit: no other clean-up runs).
//
// The printf-style methods use fmt's syntax ("{}"), checked at compile time.
// Loggers are cheap to copy and safe to share between threads; a logger never
// changes after it is made except for its level and (global logger, at wiring
// time only) its output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/errors/error.h"
#include "core/stacktrace/stacktrace.h"

// The level methods and free functions below are always inlined, in every
// build mode: the frame that calls into logging.cc is then the caller's own, so
// the captured stack ends at the call site whatever the optimisation level.
#define LUMORA_LOG_INLINE [[gnu::always_inline]] inline

namespace lumora::core::logging {

// ---------------------------------------------------------------- levels

enum class Level : std::int32_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };

// "DEBUG", "INFO", "WARN", "ERROR", "FATAL"; any other value "LEVEL(n)".
std::string LevelName(Level level);
// Lower-cased text: "debug", "info", "warn"/"warning", "error", "fatal"; anything
// else (the empty text too) gives INFO. Never fails.
Level ParseLevel(std::string_view text);

// A level read and written atomically.
class AtomicLevel {
 public:
  explicit AtomicLevel(Level level = Level::kInfo) : v_(static_cast<std::int32_t>(level)) {}
  AtomicLevel(const AtomicLevel& o) : v_(o.v_.load(std::memory_order_relaxed)) {}
  Level Load() const { return static_cast<Level>(v_.load(std::memory_order_relaxed)); }
  void Store(Level level) { v_.store(static_cast<std::int32_t>(level), std::memory_order_relaxed); }

 private:
  std::atomic<std::int32_t> v_;
};

// ---------------------------------------------------------------- fields

using SystemTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// One field value. Values of other types are turned into text when the field is
// made (fmt's "{}" form), so a record never refers to a caller's object.
using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                           Duration, SystemTime, errors::Error>;

template <typename T>
Value MakeValue(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    return std::forward<T>(v);
  } else if constexpr (std::is_same_v<D, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return Value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_enum_v<D>) {
    return Value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return Value(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<D, errors::Error>) {
    return Value(std::forward<T>(v));
  } else if constexpr (std::is_same_v<D, SystemTime>) {
    return Value(v);
  } else if constexpr (requires { std::chrono::duration_cast<Duration>(v); }) {
    return Value(std::chrono::duration_cast<Duration>(v));
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return Value();
  } else {
    return Value(fmt::format("{}", v));
  }
}

// Fields sorted by key.
using Fields = std::map<std::string, Value, std::less<>>;

// ---------------------------------------------------------------- records

// One log record. Writers receive it by const reference; it is shared,
// read-only, between the ring and the writers once built.
struct Log {
  std::string id;  // random version-4 UUID (lower case, hyphens)
  Level level = Level::kInfo;
  SystemTime time;  // local time of the call
  std::string message;
  Fields fields;                       // the call's fields merged with the logger's
  std::string name;                    // the logger's name
  errors::Error error;                 // the logger's attached error
  Duration cost{0};                    // time since the logger's cost start; 0 without one
  std::string caller;                  // "src/core/app/app.cc:412", or "unknown:0"
  stacktrace::StackTrace stack_trace;  // empty below WARN; outermost call first
};

// The message and call fields of a record, made only when they are needed
// (Logger::EmitDeferred): at the call when the record is written, else when
// the ring is first read, on the reading thread. Shared read-only with the
// ring until the record has been completed or has left it, so it must not
// change after the call; Fill never logs.
class DeferredText {
 public:
  virtual ~DeferredText() = default;
  virtual void Fill(std::string& message, Fields& fields) const = 0;
};

// Where records go. Implementations serialise what they must; Write never
// reports failure and never calls back into logging.
class Writer {
 public:
  virtual ~Writer() = default;
  // Pushes out or closes what the writer holds.
  virtual errors::Error Flush() = 0;
  virtual Level level() const = 0;
  virtual void SetLevel(Level level) = 0;
  // A short description ("std", "tee:std,directory:/x").
  virtual std::string String() const = 0;
  // Writes the record when its level is at or above the writer's own.
  virtual void Write(const Log& record) = 0;
};

// A call site. SourceLocation is not usable with every compiler we
// build with, so the builtins that it is made of are used directly.
// `file` must live as long as the process (a string literal, as Current gives):
// the ring turns it into the caller text only when it is read.
struct SourceLocation {
  static constexpr SourceLocation Current(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE()) noexcept {
    return SourceLocation{file, line};
  }
  const char* file = "";
  int line = 0;
};

// One option of a plain level call.
struct LogOption {
  std::string caller;  // replaces the captured call site when not empty
};
// The call site text to use instead of the captured one.
LogOption WithCaller(std::string caller);

// A message together with the call site; made implicitly from any text at the
// call of a level method.
struct Message {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view> Message(
      const S& text, SourceLocation where = SourceLocation::Current())  // NOLINT
      : text(text), where(where) {}
  std::string_view text;
  SourceLocation where;
};

// A compile-time checked format together with the call site.
template <typename... Args>
struct Format {
  template <typename S>
  consteval Format(const S& format,  // NOLINT
                   SourceLocation where = SourceLocation::Current())
      : format(format), where(where) {}
  fmt::format_string<Args...> format;
  SourceLocation where;
};
template <typename... Args>
using FormatFor = Format<std::type_identity_t<Args>...>;

namespace internal {
struct LoggerState;
// Turns a key-value list into fields (odd lists end in "MISSING_VALUE").
template <typename... KV>
Fields KeyValues(KV&&... kv);
}  // namespace internal

// ---------------------------------------------------------------- loggers

class Logger {
 public:
  // An unnamed logger at INFO writing to the global output.
  Logger();
  // Copies share the logger (and its level); a move copies too, so that a
  // moved-from logger stays usable.
  Logger(const Logger&) = default;
  Logger& operator=(const Logger&) = default;

  // A child: "parent.child", or "child" when this logger has no name.
  Logger Named(std::string_view child) const;
  Logger WithError(errors::Error err) const;
  Logger WithCost(std::chrono::steady_clock::time_point start) const;
  // Own fields plus the given ones; a given field replaces an own one.
  Logger WithFields(Fields fields) const;
  Logger Clone() const;

  // The logger's own output; null means "the global output at each call".
  void SetOutput(std::shared_ptr<Writer> out) const;
  std::shared_ptr<Writer> Output() const;

  // The logger's level: the one it was made with (its parent's, or the global
  // level of that moment) until SetLevel changes it. A later change of the
  // global level does not reach loggers that exist already.
  Level level() const;
  void SetLevel(Level level) const;
  bool IsDebug() const { return level() == Level::kDebug; }
  const std::string& name() const;

  // Plain form.
  LUMORA_LOG_INLINE void Debug(Message m, std::initializer_list<LogOption> opts = {}) const {
    Plain(Level::kDebug, m, opts);
  }
  LUMORA_LOG_INLINE void Info(Message m, std::initializer_list<LogOption> opts = {}) const {
    Plain(Level::kInfo, m, opts);
  }
  LUMORA_LOG_INLINE void Warn(Message m, std::initializer_list<LogOption> opts = {}) const {
    Plain(Level::kWarn, m, opts);
  }
  LUMORA_LOG_INLINE void Error(Message m, std::initializer_list<LogOption> opts = {}) const {
    Plain(Level::kError, m, opts);
  }
  [[noreturn]] void Fatal(Message m, std::initializer_list<LogOption> opts = {}) const;

  // printf style (fmt syntax).
  template <typename... Args>
  LUMORA_LOG_INLINE void Debugf(FormatFor<Args...> f, Args&&... args) const {
    Printf(Level::kDebug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  LUMORA_LOG_INLINE void Infof(FormatFor<Args...> f, Args&&... args) const {
    Printf(Level::kInfo, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  LUMORA_LOG_INLINE void Warnf(FormatFor<Args...> f, Args&&... args) const {
    Printf(Level::kWarn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  LUMORA_LOG_INLINE void Errorf(FormatFor<Args...> f, Args&&... args) const {
    Printf(Level::kError, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  [[noreturn]] LUMORA_LOG_INLINE void Fatalf(FormatFor<Args...> f, Args&&... args) const {
    Printf(Level::kFatal, f, std::forward<Args>(args)...);
    __builtin_unreachable();
  }

  // Key-value form: alternating keys and values.
  template <typename... KV>
  LUMORA_LOG_INLINE void Debugw(Message m, KV&&... kv) const {
    KeyValue(Level::kDebug, m, std::forward<KV>(kv)...);
  }
  template <typename... KV>
  LUMORA_LOG_INLINE void Infow(Message m, KV&&... kv) const {
    KeyValue(Level::kInfo, m, std::forward<KV>(kv)...);
  }
  template <typename... KV>
  LUMORA_LOG_INLINE void Warnw(Message m, KV&&... kv) const {
    KeyValue(Level::kWarn, m, std::forward<KV>(kv)...);
  }
  template <typename... KV>
  LUMORA_LOG_INLINE void Errorw(Message m, KV&&... kv) const {
    KeyValue(Level::kError, m, std::forward<KV>(kv)...);
  }
  template <typename... KV>
  [[noreturn]] LUMORA_LOG_INLINE void Fatalw(Message m, KV&&... kv) const {
    KeyValue(Level::kFatal, m, std::forward<KV>(kv)...);
    __builtin_unreachable();
  }

  // The shared core of every level method: builds the record, keeps it in the
  // ring, and writes it when the level passes. The stack of a WARN and higher
  // record (when the attached error carries none) ends at the caller of Emit.
  // FATAL is never filtered; after writing and flushing it ends the process.
  // `where.file` must be a string literal (see SourceLocation).
  void Emit(Level level, std::string message, Fields call_fields, SourceLocation where,
            std::string_view caller_override = {}) const;
  // Emit with the message and the call fields made by `text` (see
  // DeferredText): a filtered record costs neither its formatting nor its
  // fields until the ring is read. The record is the same as Emit's with what
  // Fill gives.
  void EmitDeferred(Level level, std::shared_ptr<const DeferredText> text,
                    SourceLocation where) const;

 private:
  explicit Logger(std::shared_ptr<internal::LoggerState> state) : state_(std::move(state)) {}
  friend Logger Named(std::string_view);
  friend Logger& Global();
  friend Logger WithError(errors::Error);
  friend Logger WithCost(std::chrono::steady_clock::time_point);
  friend Logger WithFields(Fields);

  void Plain(Level level, const Message& m, std::initializer_list<LogOption> opts) const;
  template <typename... Args>
  LUMORA_LOG_INLINE void Printf(Level level, const Format<Args...>& f, Args&&... args) const {
    // The message is formatted even for a filtered record: the ring keeps it.
    Emit(level, fmt::format(f.format, std::forward<Args>(args)...), {}, f.where);
  }
  template <typename... KV>
  LUMORA_LOG_INLINE void KeyValue(Level level, const Message& m, KV&&... kv) const {
    Emit(level, std::string(m.text), internal::KeyValues(std::forward<KV>(kv)...), m.where);
  }

  std::shared_ptr<internal::LoggerState> state_;
};

// The process-wide logger (level INFO, unnamed, output: a console writer at
// DEBUG until the log sinks are wired).
Logger& Global();

// A logger with the given name at the global level of this moment, writing to
// the global output at the time of each call. A later change of the global
// level does not change it: modules make their loggers once, when they are
// set up.
Logger Named(std::string_view name);
// Fresh unnamed loggers at the global level of this moment with only the
// given error, cost start or fields.
Logger WithError(errors::Error err);
Logger WithCost(std::chrono::steady_clock::time_point start);
Logger WithFields(Fields fields);

// Free level functions through the global logger.
LUMORA_LOG_INLINE void Debug(Message m, std::initializer_list<LogOption> o = {}) {
  Global().Debug(m, o);
}
LUMORA_LOG_INLINE void Info(Message m, std::initializer_list<LogOption> o = {}) {
  Global().Info(m, o);
}
LUMORA_LOG_INLINE void Warn(Message m, std::initializer_list<LogOption> o = {}) {
  Global().Warn(m, o);
}
LUMORA_LOG_INLINE void Error(Message m, std::initializer_list<LogOption> o = {}) {
  Global().Error(m, o);
}
[[noreturn]] LUMORA_LOG_INLINE void Fatal(Message m, std::initializer_list<LogOption> o = {}) {
  Global().Fatal(m, o);
}
template <typename... A>
LUMORA_LOG_INLINE void Debugf(FormatFor<A...> f, A&&... a) {
  Global().Debugf<A...>(f, std::forward<A>(a)...);
}
template <typename... A>
LUMORA_LOG_INLINE void Infof(FormatFor<A...> f, A&&... a) {
  Global().Infof<A...>(f, std::forward<A>(a)...);
}
template <typename... A>
LUMORA_LOG_INLINE void Warnf(FormatFor<A...> f, A&&... a) {
  Global().Warnf<A...>(f, std::forward<A>(a)...);
}
template <typename... A>
LUMORA_LOG_INLINE void Errorf(FormatFor<A...> f, A&&... a) {
  Global().Errorf<A...>(f, std::forward<A>(a)...);
}
template <typename... A>
[[noreturn]] LUMORA_LOG_INLINE void Fatalf(FormatFor<A...> f, A&&... a) {
  Global().Fatalf<A...>(f, std::forward<A>(a)...);
}
template <typename... KV>
LUMORA_LOG_INLINE void Debugw(Message m, KV&&... kv) {
  Global().Debugw(m, std::forward<KV>(kv)...);
}
template <typename... KV>
LUMORA_LOG_INLINE void Infow(Message m, KV&&... kv) {
  Global().Infow(m, std::forward<KV>(kv)...);
}
template <typename... KV>
LUMORA_LOG_INLINE void Warnw(Message m, KV&&... kv) {
  Global().Warnw(m, std::forward<KV>(kv)...);
}
template <typename... KV>
LUMORA_LOG_INLINE void Errorw(Message m, KV&&... kv) {
  Global().Errorw(m, std::forward<KV>(kv)...);
}
template <typename... KV>
[[noreturn]] LUMORA_LOG_INLINE void Fatalw(Message m, KV&&... kv) {
  Global().Fatalw(m, std::forward<KV>(kv)...);
}

// ---------------------------------------------------------------- ring

inline constexpr std::size_t kRingSize = 1000;
// A copy of the records in the ring, oldest first (complete: id and caller set).
std::vector<Log> RecentRecords();

// ---------------------------------------------------------------- identity

// The identity that error reports carry. Thread-safe.
class UserInfo {
 public:
  std::string ID() const;
  std::string DeviceUUID() const;
  void SetID(std::string id);
  void SetDeviceUUID(std::string uuid);

 private:
  struct State;
  std::shared_ptr<State> state_ = MakeState();
  static std::shared_ptr<State> MakeState();
};
UserInfo& GetUserInfo();

// ---------------------------------------------------------------- details

namespace internal {

// Test seam: called on the logging thread each time a record's id, caller text
// or stack is computed (at the call for a written record, when the ring is
// read for a filtered one). Null, the default, turns it off.
enum class Computed { kId, kCaller, kStack };
using ComputedHook = void (*)(Computed what);
void SetComputedHookForTesting(ComputedHook hook);

std::string KeyText(std::string_view key);
template <typename K>
std::string KeyText(const K& key) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(std::string_view(key));
  } else {
    return fmt::format("{}", key);
  }
}

inline void AddPairs(Fields&) {}
template <typename K>
void AddPairs(Fields& f, K&& k) {
  f.insert_or_assign(KeyText(k), Value(std::string("MISSING_VALUE")));
}
template <typename K, typename V, typename... Rest>
void AddPairs(Fields& f, K&& k, V&& v, Rest&&... rest) {
  f.insert_or_assign(KeyText(k), MakeValue(std::forward<V>(v)));
  AddPairs(f, std::forward<Rest>(rest)...);
}

template <typename... KV>
Fields KeyValues(KV&&... kv) {
  Fields f;
  AddPairs(f, std::forward<KV>(kv)...);
  return f;
}

}  // namespace internal
}  // namespace lumora::core::logging

#undef LUMORA_LOG_INLINE

namespace lumora {
namespace logging = core::logging;
}
