/*
 * Carries a failure from the place that panics to a handler that needs an error value. Panic
 * captures a stack and throws it inside a PanicException; Recover rethrows the caught exception
 * and lets the handler types sort it. Recover adds a stack only where the error's chain has none.
 */
#include "core/api_errors/recover.h"

#include <utility>

#include "core/api_errors/api_errors.h"
#include "core/stacktrace/stacktrace.h"

namespace lumora::core::api_errors {

namespace {
constexpr const char kNilErrorText[] = "nil error";

// `err` itself when it already carries a stack, else `err` with `stack`.
errors::Error KeepOrAddStack(errors::Error err, stacktrace::StackTrace stack) {
  if (errors::FindStack(err) != nullptr) return err;
  return WithStack(std::move(err), std::move(stack));
}
}  // namespace

PanicException::PanicException(std::string text, stacktrace::StackTrace stack)
    : text_(std::move(text)), stack_(std::move(stack)) {}

PanicException::PanicException(errors::Error err, stacktrace::StackTrace stack)
    : err_(std::move(err)), stack_(std::move(stack)) {
  // Filled even for a null error, so what() has a text to return.
  text_ = err_ ? err_.message() : kNilErrorText;
}

// The stacks start at the caller of Panic (resp. Recover).
[[gnu::noinline]] void Panic(std::string text) {
  throw PanicException(std::move(text),
                       stacktrace::StackTrace::CaptureFrom(__builtin_return_address(0)));
}

[[gnu::noinline]] void Panic(errors::Error err) {
  // noinline keeps this a real frame, so the return address lies in the function that called
  // Panic.
  stacktrace::StackTrace stack = stacktrace::StackTrace::CaptureFrom(__builtin_return_address(0));
  // A null error goes through the text constructor, leaving error() null; Recover then yields
  // "panic: nil error".
  if (!err) throw PanicException(std::string(kNilErrorText), std::move(stack));
  throw PanicException(std::move(err), std::move(stack));
}

[[gnu::noinline]] errors::Error Recover(std::exception_ptr failure) {
  if (!failure) return nullptr;
  const void* const caller = __builtin_return_address(0);
  try {
    // PanicException derives from std::exception, so its handler must come before that one or the
    // captured stack would be lost.
    std::rethrow_exception(failure);
  } catch (const PanicException& p) {
    errors::Error err = p.error() ? p.error() : errors::New("panic: " + p.text());
    return KeepOrAddStack(std::move(err), p.stack());
  } catch (const errors::Error& e) {
    errors::Error err = e ? e : errors::New(std::string("panic: ") + kNilErrorText);
    if (errors::FindStack(err) != nullptr) return err;
    return WithStack(std::move(err), stacktrace::StackTrace::CaptureFrom(caller));
  } catch (const std::exception& e) {
    return WithStack(errors::New(std::string("panic: ") + e.what()),
                     stacktrace::StackTrace::CaptureFrom(caller));
  } catch (...) {
    return WithStack(errors::New("panic: unknown failure"),
                     stacktrace::StackTrace::CaptureFrom(caller));
  }
}

}  // namespace lumora::core::api_errors
