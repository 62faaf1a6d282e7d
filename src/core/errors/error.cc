/*
 * Builds the immutable records behind Error and searches their chains. Constructors such as Wrap
 * and Join compose the whole text up front and keep the causes beside it, so message needs no walk
 * later. The searches go through Walk and see the outermost record first.
 */
#include "core/errors/error.h"

#include <cstring>

#include "core/stacktrace/stacktrace.h"

namespace lumora::core::errors {

Error New(std::string text) { return Error(std::make_shared<ErrorInfo>(std::move(text))); }

// Deliberately never freed: the reference that keeps it is itself a constant
// of the process, so the record stays reachable (no leak report) and outlives
// every static destructor.
const Error& Sentinel(std::string text) { return *new Error(New(std::move(text))); }
const Error& Sentinel(Error err) { return *new Error(std::move(err)); }

Error Wrap(Error cause, std::string_view prefix) {
  if (!cause) return cause;
  // Taken before cause is moved into the new record. Formatted, not message, is used, so a kind
  // with its own formatted form shows it here.
  const std::string formatted = cause.info()->Formatted();
  std::string text;
  text.reserve(prefix.size() + 2 + formatted.size());
  text.append(prefix).append(": ").append(formatted);
  return Error(std::make_shared<ErrorInfo>(std::move(text), std::vector<Error>{std::move(cause)}));
}

// Unlike Wrap, a null cause still gives an error, one without causes.
Error WithCause(std::string text, Error cause) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error(std::make_shared<ErrorInfo>(std::move(text), std::move(causes)));
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return nullptr;
  // Handing back the same record keeps its identity, so comparing it with a sentinel still works.
  if (errs.size() == 1) return std::move(errs.front());
  std::string text;
  for (const Error& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  return Error(std::make_shared<ErrorInfo>(std::move(text), std::move(errs)));
}

bool Is(const Error& err, const Error& target) {
  // A null target stands for success and matches only a null err.
  if (!target) return !err;
  return Walk(err, [&](const Error& e) { return e == target; });
}

const stacktrace::StackTrace* FindStack(const Error& err) {
  const stacktrace::StackTrace* found = nullptr;
  Walk(err, [&](const Error& e) {
    // Overwritten at each record, so it is null again if the last one visited carries no stack.
    found = e.info()->stack();
    return found != nullptr;
  });
  return found;
}

namespace {
std::string SystemText(int number) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  const char* text = ::strerror_r(number, buf, sizeof buf);
  return text ? std::string(text) : fmt::format("errno {}", number);
}
}  // namespace

SysError::SysError(int number) : ErrorInfo(SystemText(number)), number_(number) {}

// The base is built before the members, so the text copies op and path before they are moved from.
// For "open", "/x" and errno 2 it reads "open /x: No such file or directory".
PathError::PathError(std::string op, std::string path, Error cause)
    : ErrorInfo(op + " " + path + ": " + cause.message(), {cause}),
      op_(std::move(op)),
      path_(std::move(path)) {}

Error FromErrno(int number) { return Error(std::make_shared<SysError>(number)); }

Error FromErrorCode(const std::error_code& ec) {
  if (!ec) return nullptr;
  // Values of these two categories are taken as errno numbers; any other code keeps only its
  // message, so ErrnoOf gives 0 for it.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return FromErrno(ec.value());
  }
  return New(ec.message());
}

Error PathErrorFromErrno(std::string op, std::string path, int number) {
  return Error(std::make_shared<PathError>(std::move(op), std::move(path), FromErrno(number)));
}

int ErrnoOf(const Error& err) {
  // Looks through wraps: for a PathErrorFromErrno with number 2, the PathError does not match, its
  // cause does, and the result is 2.
  const SysError* se = As<SysError>(err);
  return se ? se->number() : 0;
}

}  // namespace lumora::core::errors
