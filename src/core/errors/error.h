// Errors are values.
//
// An `Error` is one shared pointer to an immutable record; a null pointer means
// success and costs nothing. Every function that can fail returns an `Error` or a
// `Result<T>`; exceptions never cross a module's interface (they are caught at
// task tops by `api_errors::Recover`).
//
// A record has a text, optional causes (one for a wrap, several for a join) and
// a dynamic type. Records of other kinds derive from `ErrorInfo` (the coded
// error of api_errors, the stack-carrying wrapper, `PathError`, `SysError`);
// `As<T>` finds the first record of a kind in the chain, `Is` finds a given
// record (a sentinel) by identity, never by text.
//
// Formatting: an error formatted into text ("{}" of fmt) or wrapped by
// `Wrap`/`Wrapf` appears as its record's `Formatted` text, which is its own
// text unless the record's kind gives a formatted form of its own.
//
//   Error Open(...) {
//     if (fd < 0) return errors::PathErrorFromErrno("open", path, errno);
//     ...
//   }
//   if (Error err = db.Init(); err) return errors::Wrap(err, "failed to initialize boltdb");
//   if (errors::Is(err, ErrNotFound)) { ... }
//   if (auto* pe = errors::As<errors::PathError>(err)) { ... pe->op() ... }
//
// Sentinels are namespace-scope references made with `errors::Sentinel` once:
//   inline const Error& ErrNotFound = errors::Sentinel("not found");
// A sentinel is never destroyed, so a background thread that still runs while
// the process exits can return, copy and compare it safely. Like any
// dynamically initialised constant it must not be used from another
// constant's initialiser.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace lumora::core::stacktrace {
class StackTrace;
}

namespace lumora::core::errors {

class ErrorInfo;

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;
  Error(std::nullptr_t) noexcept {}  // NOLINT: `return nullptr;` reads as success
  explicit Error(std::shared_ptr<const ErrorInfo> info) noexcept : info_(std::move(info)) {}

  // True when this is a failure.
  explicit operator bool() const noexcept { return info_ != nullptr; }
  bool ok() const noexcept { return info_ == nullptr; }

  // The whole text, causes included ("failed to initialize boltdb: not found").
  // Empty for success.
  const std::string& message() const noexcept;

  // The record; null for success.
  const ErrorInfo* info() const noexcept { return info_.get(); }
  const std::shared_ptr<const ErrorInfo>& shared() const noexcept { return info_; }

  // Identity: the same record, not the same text.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.info_ == b.info_; }

 private:
  std::shared_ptr<const ErrorInfo> info_;
};

// The base of every error record. Immutable after construction.
class ErrorInfo {
 public:
  ErrorInfo(std::string text, std::vector<Error> causes = {})
      : text_(std::move(text)), causes_(std::move(causes)) {}
  virtual ~ErrorInfo() = default;
  ErrorInfo(const ErrorInfo&) = delete;
  ErrorInfo& operator=(const ErrorInfo&) = delete;

  const std::string& text() const noexcept { return text_; }
  // The wrapped errors: none, one (a wrap) or several (a join).
  const std::vector<Error>& causes() const noexcept { return causes_; }
  // A stack carried by this record itself, or null.
  virtual const stacktrace::StackTrace* stack() const noexcept { return nullptr; }
  // The form in which the error is formatted into other texts (fmt's "{}",
  // the prefix of a wrap): its text, unless a kind says otherwise.
  virtual std::string Formatted() const { return text_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

inline const std::string& Error::message() const noexcept {
  static const std::string kEmpty;
  return info_ ? info_->text() : kEmpty;
}

// A new error with the given text and no cause.
Error New(std::string text);

// A process-wide sentinel: an error with the given text (or the given error)
// that lives until the process ends and is never destroyed, not even by the
// exit's destructors. For namespace-scope and function-static constants only.
const Error& Sentinel(std::string text);
const Error& Sentinel(Error err);

// A new error from a format (fmt syntax) and values.
template <typename... Args>
Error Newf(fmt::format_string<Args...> format, Args&&... args) {
  return New(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps `cause` with a prefix: the text is "<prefix>: <cause text>". A null cause
// gives null, so `return errors::Wrap(Step(), "step");` passes success through.
Error Wrap(Error cause, std::string_view prefix);

template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  if (!cause) return cause;
  return Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// An error with its own text that wraps `cause` without repeating the cause's
// text (like a wrap whose text is given whole).
Error WithCause(std::string text, Error cause);

// Joins several errors into one; null entries are dropped. No entries (or only
// nulls) give null, one entry is returned as it is. The text is the texts joined
// by line feeds.
Error Join(std::vector<Error> errs);

// Visits the chain depth first: the error itself, then each cause in order,
// through every wrapping layer. The visitor returns true to stop.
template <typename Visitor>
bool Walk(const Error& err, Visitor&& visit) {
  if (!err) return false;
  if (visit(err)) return true;
  for (const Error& cause : err.info()->causes()) {
    if (Walk(cause, visit)) return true;
  }
  return false;
}

// True when `target` is `err` or one of the errors it wraps (identity).
bool Is(const Error& err, const Error& target);

// The first record of type T in the chain, or null.
template <typename T>
const T* As(const Error& err) {
  const T* found = nullptr;
  Walk(err, [&](const Error& e) {
    found = dynamic_cast<const T*>(e.info());
    return found != nullptr;
  });
  return found;
}

// The first stack carried in the chain, or null.
const stacktrace::StackTrace* FindStack(const Error& err);

// An operating-system error number with its system text ("No such file or
// directory").
class SysError final : public ErrorInfo {
 public:
  explicit SysError(int number);
  int number() const noexcept { return number_; }

 private:
  int number_;
};

// A failed operation on a path: "<op> <path>: <cause>".
class PathError final : public ErrorInfo {
 public:
  PathError(std::string op, std::string path, Error cause);
  const std::string& op() const noexcept { return op_; }
  const std::string& path() const noexcept { return path_; }
  const Error& cause() const noexcept { return causes().front(); }

 private:
  std::string op_;
  std::string path_;
};

// A `SysError` for an error number.
Error FromErrno(int number);
// A `SysError` for an error code of the system category (others become plain
// errors with the code's message).
Error FromErrorCode(const std::error_code& ec);
// A `PathError` whose cause is the error number's `SysError`.
Error PathErrorFromErrno(std::string op, std::string path, int number);

// The system error number in the chain, or 0.
int ErrnoOf(const Error& err);

}  // namespace lumora::core::errors

namespace lumora {

using core::errors::Error;
namespace errors = core::errors;

// A value or an error. The error of a failed Result is never null.
template <typename T>
using Result = tl::expected<T, Error>;

// `return Fail(err);` in a function that returns Result<T>.
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

namespace internal {
// Converts to whatever the enclosing function returns: Error or Result<T>.
struct PropagatedError {
  Error err;
  operator Error() && { return std::move(err); }  // NOLINT
  template <typename T>
  operator Result<T>() && {  // NOLINT
    return tl::unexpected<Error>(std::move(err));
  }
};
}  // namespace internal

}  // namespace lumora

template <>
struct fmt::formatter<lumora::core::errors::Error> : fmt::formatter<std::string_view> {
  auto format(const lumora::core::errors::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? e.info()->Formatted() : "<nil>", ctx);
  }
};

#define LUMORA_CONCAT_INNER_(a, b) a##b
#define LUMORA_CONCAT_(a, b) LUMORA_CONCAT_INNER_(a, b)

// Returns the error of an expression that yields an Error, when it is one.
#define RETURN_IF_ERROR(expr)                                             \
  do {                                                                    \
    if (::lumora::Error lumora_err_ = (expr); lumora_err_) {              \
      return ::lumora::internal::PropagatedError{std::move(lumora_err_)}; \
    }                                                                     \
  } while (0)

// Declares or assigns `lhs` from a Result<T> expression, or returns its error.
// Works in functions returning Error and in functions returning Result<U>.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(LUMORA_CONCAT_(lumora_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                                              \
  auto tmp = (expr);                                                                        \
  if (!tmp.has_value()) return ::lumora::internal::PropagatedError{std::move(tmp).error()}; \
  lhs = std::move(tmp).value()
