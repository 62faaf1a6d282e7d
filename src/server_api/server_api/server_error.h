// The one error type of a failed typed platform call.
//
// A `ServerError` is either the platform's refusal, decoded from the answer's
// error envelope {"success":false,"now":..,"data":{"code","msg","error",
// "error_metadata"}}, or a local failure (encoding, sending, reading,
// decoding) wrapped with the method it concerned. Callers find it anywhere in
// an error chain with `AsServerError` (errors::As<ServerError>) and read the
// kind (`type`, an apis.error.Type number), business code, HTTP status (0: no
// server answer stands behind it), message and metadata.
//
// Texts: the error text is "<KIND>: <msg>" with the kind's schema value name
// ("INVALID_TIME: clock skew"); `Format` is "API error <path> <KIND>:<msg>"
// with a method, "API error <KIND>:<msg>" without (no space after the colon),
// and is the form in which the error is formatted ("{}") or wrapped.
// `Code` is 2 for access_denied, else 1. The stack is captured where the error
// is made, starting in the caller's code; the logger prints it for warnings
// and errors that carry the error. A local failure's cause is kept, so chain
// tests reach it.
//
// Immutable once made; pass it between threads freely. The builders never
// fail.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/api_errors/api_errors.h"
#include "core/errors/error.h"
#include "core/stacktrace/stacktrace.h"

namespace lumora::schema {
struct MethodDesc;
}

namespace lumora::server_api {

using MethodDesc = schema::MethodDesc;

// apis.error.Type values the client itself tests.
inline constexpr std::int32_t kServerErrorKind = 0;   // server_error
inline constexpr std::int32_t kAccessDeniedKind = 3;  // access_denied
inline constexpr std::int32_t kInvalidTimeKind = 7;   // invalid_time

class ServerError final : public errors::ErrorInfo {
 public:
  ServerError(Error cause, std::shared_ptr<const MethodDesc> method, int status_code,
              std::int32_t business_code, std::string msg, std::int32_t type,
              std::map<std::string, std::string> metadata, core::stacktrace::StackTrace stack);

  const std::shared_ptr<const MethodDesc>& method() const { return method_; }
  int status_code() const { return status_code_; }
  std::int32_t business_code() const { return business_code_; }
  const std::string& msg() const { return msg_; }
  std::int32_t type() const { return type_; }
  const std::map<std::string, std::string>& metadata() const { return metadata_; }
  // The wrapped local error; null for a decoded refusal.
  Error cause() const { return causes().empty() ? Error() : causes().front(); }

  std::string Format() const;
  std::string Formatted() const override { return Format(); }
  const std::string& UserMessage() const { return msg_; }
  api_errors::Code Code() const {
    return type_ == kAccessDeniedKind ? api_errors::kCodeUnauthorized : api_errors::kCodeUnknown;
  }
  const core::stacktrace::StackTrace* stack() const noexcept override { return &stack_; }

 private:
  std::shared_ptr<const MethodDesc> method_;
  int status_code_;
  std::int32_t business_code_;
  std::string msg_;
  std::int32_t type_;
  std::map<std::string, std::string> metadata_;
  core::stacktrace::StackTrace stack_;
};

// The first ServerError in the chain, or null.
inline const ServerError* AsServerError(const Error& err) { return errors::As<ServerError>(err); }

// Null for no error; the first ServerError found in the chain (the same
// record, not a copy); else a new one with no method, status 0 and the error
// as cause.
Error ToError(const Error& err);
// The decoding of a non-200 answer (a non-zero "now" also sets the server
// clock offset). A body that does not decode gives kind server_error with the
// decoder's message and the status kept.
Error ToErrorFromAnswer(std::shared_ptr<const MethodDesc> method, int status,
                        std::string_view body);
// Wraps a local error: kind server_error, its text as message.
Error NewAPIError(std::shared_ptr<const MethodDesc> method, int status, const Error& err);

// The schema value name of a kind ("INVALID_TIME"; the number for an unnamed
// one).
std::string KindName(std::int32_t type);

}  // namespace lumora::server_api
