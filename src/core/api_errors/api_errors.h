// Coded errors: errors with a numeric code that the user interface acts on.
//
// `CodedError` is an error record with a code and a message; its text is the
// message alone and it wraps nothing. Modules that want the user interface to
// tell one failure from another make them with `NewWithCode`, naming the code
// by its constant in codes.h (included here), never by its number.
//
// `GetCode` maps any error (also none) to a code, by one fixed order:
//   1. no error: 1;
//   2. a `CodedError` in the chain: the code of the first one found;
//   3. a download error of download_errors.h in the chain (by identity), tried
//      in this order: cache file not found 1003, download timed out 1005, DNS
//      resolve failed 1004, request failed 1002, unexpected HTTP status 1001,
//      connection reset 1006, failed to read response 1007, response too large
//      1008;
//   4. the system error ENOSPC in the chain: 2006;
//   5. EROFS, EACCES or EIO in the chain: 2005;
//   6. an `errors::PathError` in the chain (the first one): its cause ENOENT
//      2000; EACCES or EPERM 2005; else by its op: "read" 2002, "write" 2003,
//      "mkdir" 2004, "open" and every other op 2001;
//   7. anything else: 1.
// "In the chain" means the error itself or any error it wraps, through every
// wrapping layer and every member of a join. An error of no known kind has the
// same code as no error; tell success from failure by the error, not the code.
//
// `WithStackTrace` wraps an error and adds the stack of the place where the
// error was made (outermost call first, at most stacktrace::kMaxFrames frames).
// Its text is the wrapped error's text unchanged; `errors::FindStack` and the
// logger's WARN-and-up records use its stack in place of the call site's.
//
//   return api_errors::NewWithCode(kCodeNotFound, "account not found");
//   return api_errors::Newf("unexpected state {}", state);   // code 1, with stack
//   reply.code = api_errors::GetCode(err);
//
// Call `Newf` qualified (`api_errors::Newf`): `errors::Newf` has the same
// shape and an unqualified call with an Error argument is ambiguous.
//
// Every function here is free of shared state, never fails and never logs; any
// thread may call them.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

#include "core/api_errors/codes.h"
#include "core/errors/error.h"
#include "core/stacktrace/stacktrace.h"

namespace lumora::core::api_errors {

// An error with a code and a message. Immutable.
class CodedError final : public errors::ErrorInfo {
 public:
  CodedError(Code code, std::string message) : ErrorInfo(std::move(message)), code_(code) {}
  Code code() const noexcept { return code_; }
  const std::string& message() const noexcept { return text(); }

 private:
  Code code_;
};

// An error that wraps another and carries the stack of the place where it was
// made. Immutable; the wrapped error is never null.
class WithStackTrace final : public errors::ErrorInfo {
 public:
  WithStackTrace(errors::Error err, stacktrace::StackTrace stack)
      : ErrorInfo(err.message(), {err}), stack_(std::move(stack)) {}
  const errors::Error& err() const noexcept { return causes().front(); }
  const stacktrace::StackTrace& stack_trace() const noexcept { return stack_; }
  const stacktrace::StackTrace* stack() const noexcept override { return &stack_; }

 private:
  stacktrace::StackTrace stack_;
};

// A new coded error whose text is `message`.
errors::Error NewWithCode(Code code, std::string message);

// The one "invalid arguments" error (kCodeInvalidArguments) of every module that refuses a
// caller's input; modules that name it themselves refer to this one, so
// errors::Is matches across them.
extern const errors::Error& ErrInvalidArguments;

// Wraps `err` in a `WithStackTrace` with `stack`; a null `err` gives null.
errors::Error WithStack(errors::Error err, stacktrace::StackTrace stack);

namespace internal {
// A code-1 error wrapped with the stack of the caller of its caller.
errors::Error NewWithCallerStack(std::string message);
}  // namespace internal

// A code-1 error whose message is the format (fmt syntax) filled with the
// values, wrapped in a `WithStackTrace` whose last (innermost) frame is the
// function that called Newf. Always inlined so that the stack starts at the
// caller and not here.
template <typename... Args>
[[gnu::always_inline]] inline errors::Error Newf(fmt::format_string<Args...> format,
                                                 Args&&... args) {
  return internal::NewWithCallerStack(fmt::format(format, std::forward<Args>(args)...));
}

// The code of an error (see the order above). Never fails.
Code GetCode(const errors::Error& err);

}  // namespace lumora::core::api_errors

namespace lumora {
namespace api_errors = core::api_errors;
}  // namespace lumora
