/*
 * Turns server answers and local failures into ServerError records. The three builders end in
 * Make, which wraps the record in an Error. For an answer, the envelope is decoded first and its
 * data second; a failure at either stage becomes the cause of a server_error record.
 */
#include "server_api/server_api/server_error.h"

#include <fmt/format.h>

#include "apis/error/error.pb.h"
#include "schema/codec.h"
#include "schema/service_desc.h"
#include "server_api/server_api/internal/envelope.h"

namespace lumora::server_api {
namespace {

// The short text handed to ErrorInfo, with a space after the colon: "INVALID_TIME: m". Format
// joins the same parts without that space.
std::string TextOf(std::int32_t type, const std::string& msg) {
  return fmt::format("{}: {}", KindName(type), msg);
}

[[gnu::noinline]] Error Make(Error cause, std::shared_ptr<const MethodDesc> method, int status,
                             std::int32_t code, std::string msg, std::int32_t type,
                             std::map<std::string, std::string> metadata,
                             core::stacktrace::StackTrace stack) {
  return Error(std::make_shared<ServerError>(std::move(cause), std::move(method), status, code,
                                             std::move(msg), type, std::move(metadata),
                                             std::move(stack)));
}

}  // namespace

std::string KindName(std::int32_t type) {
  return schema::EnumValueName(*apis::error::Type_descriptor(), type);
}

// The base is initialised first, so TextOf reads msg before it is moved into msg_. A null cause
// yields an empty list, which cause() reports as no error.
ServerError::ServerError(Error cause, std::shared_ptr<const MethodDesc> method, int status_code,
                         std::int32_t business_code, std::string msg, std::int32_t type,
                         std::map<std::string, std::string> metadata,
                         core::stacktrace::StackTrace stack)
    : ErrorInfo(TextOf(type, msg), cause ? std::vector<Error>{cause} : std::vector<Error>{}),
      method_(std::move(method)),
      status_code_(status_code),
      business_code_(business_code),
      msg_(std::move(msg)),
      type_(type),
      metadata_(std::move(metadata)),
      stack_(std::move(stack)) {}

std::string ServerError::Format() const {
  if (method_) return fmt::format("API error {} {}:{}", method_->path, KindName(type_), msg_);
  return fmt::format("API error {}:{}", KindName(type_), msg_);
}

Error ToError(const Error& err) {
  // Null has to stay null: past this point an Error is returned in every case.
  if (!err) return nullptr;
  Error found;
  errors::Walk(err, [&](const Error& e) {
    if (dynamic_cast<const ServerError*>(e.info())) {
      found = e;
      return true;
    }
    return false;
  });
  if (found) return found;
  // The capture stays in the builder's own body, because there the return address lies in the
  // builder's caller. Inside Make it would point back into this function.
  return Make(err, nullptr, 0, 0, err.message(), kServerErrorKind, {},
              core::stacktrace::StackTrace::CaptureFrom(__builtin_return_address(0)));
}

Error NewAPIError(std::shared_ptr<const MethodDesc> method, int status, const Error& err) {
  return Make(err, std::move(method), status, 0, err ? err.message() : std::string(),
              kServerErrorKind, {},
              core::stacktrace::StackTrace::CaptureFrom(__builtin_return_address(0)));
}

Error ToErrorFromAnswer(std::shared_ptr<const MethodDesc> method, int status,
                        std::string_view body) {
  auto stack = core::stacktrace::StackTrace::CaptureFrom(__builtin_return_address(0));
  Result<internal::Envelope> env = internal::DecodeEnvelope(body);
  Error decode_err;
  apis::error::Error record;
  if (!env) {
    decode_err = env.error();
  } else {
    // Done before data is examined, so an answer whose data is missing or malformed still delivers
    // its server time.
    internal::ObserveEnvelopeTime(*env);
    if (!env->data) {
      // Absent data is a failure, whereas an explicit null leaves record at its defaults and ends
      // as a refusal without a cause.
      decode_err = errors::New("unexpected end of JSON input");
    } else if (!env->data_null) {
      decode_err = schema::DecodeJson(*env->data, &record);
    }
  }
  if (decode_err) {
    // decode_err is copied, not moved, since its message is read in the same call and argument
    // evaluation order is unspecified.
    return Make(decode_err, std::move(method), status, 0, decode_err.message(), kServerErrorKind,
                {}, std::move(stack));
  }
  std::map<std::string, std::string> metadata(record.error_metadata().begin(),
                                              record.error_metadata().end());
  return Make(nullptr, std::move(method), status, record.code(), record.msg(), record.error(),
              std::move(metadata), std::move(stack));
}

}  // namespace lumora::server_api
