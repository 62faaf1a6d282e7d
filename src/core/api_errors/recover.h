// Turning an unexpected failure into an error value.
//
// Code that meets a state it cannot go on from calls `Panic`, which throws a
// `PanicException` carrying the text or error and the stack of the place that
// called Panic. The top of a task (the task starter, the start driver, the
// request pipelines of the local servers) catches everything and converts the
// caught exception with `Recover`:
//
//   try {
//     body();
//   } catch (...) {
//     errors::Error err = api_errors::Recover(std::current_exception());
//     ...
//   }
//
// `Recover` gives, for the caught value:
//   - a `PanicException` carrying an error, or a thrown `errors::Error`: that
//     error;
//   - a `PanicException` carrying a text: an error "panic: <text>";
//   - any other std::exception: "panic: <what()>";
//   - anything else: "panic: unknown failure".
// When that error, or an error it wraps, already carries a stack
// (errors::FindStack), it is returned unchanged, the very same record.
// Otherwise it is wrapped in a `WithStackTrace` whose stack is the failure
// site's: for a `PanicException` the stack captured where Panic was called
// (its last frame is the function that called Panic). For every other
// exception the stack is the catching site's (the function that called
// Recover and its callers), because the frames of the throw are unwound by the
// time a handler runs and the throw machinery is not interposed.
//
// A null exception_ptr (nothing was caught) gives null. A failure never gives
// a null error: Panic with a null error carries the text "nil error".
//
// Panic may be called from any thread; the exception must be caught on the
// same thread, at the latest at the top of the task, and never crosses a
// module's interface. Recover is free of shared state.
#pragma once

#include <exception>
#include <string>

#include "core/errors/error.h"
#include "core/stacktrace/stacktrace.h"

namespace lumora::core::api_errors {

// The exception thrown by `Panic`. Carries either an error (never null) or a
// text, and the stack captured at the throw.
class PanicException final : public std::exception {
 public:
  PanicException(std::string text, stacktrace::StackTrace stack);
  PanicException(errors::Error err, stacktrace::StackTrace stack);

  // The error given to Panic, or null when Panic was given a text.
  const errors::Error& error() const noexcept { return err_; }
  // The text given to Panic, or the error's text.
  const std::string& text() const noexcept { return text_; }
  // The stack of the place that called Panic, outermost call first.
  const stacktrace::StackTrace& stack() const noexcept { return stack_; }

  const char* what() const noexcept override { return text_.c_str(); }

 private:
  errors::Error err_;
  std::string text_;
  stacktrace::StackTrace stack_;
};

// Throws a PanicException with `text` and the caller's stack.
[[noreturn]] void Panic(std::string text);
// Throws a PanicException with `err` and the caller's stack. A null `err` is
// taken as the text "nil error".
[[noreturn]] void Panic(errors::Error err);

// The error for a caught failure (see above). Call it from inside the handler
// or with a stored exception_ptr.
errors::Error Recover(std::exception_ptr failure);

}  // namespace lumora::core::api_errors
