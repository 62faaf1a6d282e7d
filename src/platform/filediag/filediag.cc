/*
 * Reduces an error chain to one flat record of operation, path and error number. ExtractErrorInfo
 * finds the path or link error and lets FillErrno add the number and its text; Diagnose copies
 * that record into a Diagnosis and marks the process lookup as skipped.
 */
#include "platform/filediag/filediag.h"

namespace lumora::platform::filediag {

namespace {

std::string LinkErrorText(const std::string& op, const std::string& old_path,
                          const std::string& new_path, const Error& cause) {
  return op + " " + old_path + " " + new_path + ": " + cause.message();
}

// The error number of `inner`, else of the whole chain.
void FillErrno(ErrorInfo& info, const Error& inner, const Error& whole) {
  // Zero means that no number was found. The error's own cause comes first, so a number elsewhere
  // in the chain cannot displace it.
  int number = errors::ErrnoOf(inner);
  if (number == 0) number = errors::ErrnoOf(whole);
  if (number == 0) return;
  info.win32_error_code = static_cast<std::uint32_t>(number);
  info.win32_error_text = errors::FromErrno(number).message();
}

}  // namespace

// The base is initialised before the members, so the message is built while the strings are still
// intact and only then are they moved. The cause is the sole entry in the base's list, which is
// what lets cause() take the front one.
LinkError::LinkError(std::string op, std::string old_path, std::string new_path, Error cause)
    : errors::ErrorInfo(LinkErrorText(op, old_path, new_path, cause), {cause}),
      op_(std::move(op)),
      old_path_(std::move(old_path)),
      new_path_(std::move(new_path)) {}

Error LinkErrorFromErrno(std::string op, std::string old_path, std::string new_path, int number) {
  return Error(std::make_shared<LinkError>(std::move(op), std::move(old_path), std::move(new_path),
                                           errors::FromErrno(number)));
}

std::pair<ErrorInfo, bool> ExtractErrorInfo(const Error& err) {
  ErrorInfo info;
  if (const auto* pe = errors::As<errors::PathError>(err)) {
    info.operation = pe->op();
    info.path = pe->path();
    FillErrno(info, pe->cause(), err);
    return {std::move(info), true};
  }
  if (const auto* le = errors::As<LinkError>(err)) {
    info.operation = le->op();
    // A symlink error with old path "/a/old" and an empty new path reports "/a/old".
    info.path = le->new_path().empty() ? le->old_path() : le->new_path();
    FillErrno(info, le->cause(), err);
    return {std::move(info), true};
  }
  return {std::move(info), false};
}

Diagnosis Diagnose(const Error& err, int /*max_processes*/) {
  Diagnosis d;
  auto [info, ok] = ExtractErrorInfo(err);
  if (ok) {
    // Assigns just the inherited part; the lookup fields keep their defaults.
    static_cast<ErrorInfo&>(d) = std::move(info);
    d.has_file_error = true;
  }
  d.lookup_status = "skipped";
  return d;
}

}  // namespace lumora::platform::filediag
