// What the game SDK service's feature modules share about the SDK server API:
// the `Error` that reaches a game (a code and a message), its four fixed
// values, the decoding of the API's answer envelope, the code -> RequestResult
// table, the native SDK's region number, and the log masking of the API's
// texts.
//
// Answer envelope {"now", "success", "data"} (`ParseLumServerResponse`), read
// whatever the HTTP status was:
//   - not such a JSON object (an HTML page, an empty body): ERROR "failed to
//     unmarshal LumServerResponse" {err, data = the body, masked}, result
//     InternalServerError (8);
//   - success true: "data" decoded into the response by its schema's JSON
//     names (unknown keys ignored; null gives an empty message); an absent
//     "data" or a value of the wrong type: ERROR "failed to unmarshal
//     LumServerResponse.Data" {type, err, data}, result 8;
//   - success false: "data" read as {code, msg, error, error_description}
//     (absent or malformed: the same ERROR with type "LumServerErrorResponse",
//     result 8; null: code 1 with an empty message); the result is an SdkError
//     with "msg" as message and the code of its kind ("error"), exactly, case
//     included: access_denied 2, invalid_request 5, forbidden 6,
//     user_is_deactivated 7, server_error 8, sdk_error / invalid_time /
//     replay_attacks 9, network_error 10, not_found 11, insufficient_scope 12,
//     business_code_error the record's own "code", anything else 1.
// "now" never moves the process clock offset.
//
// Log masking (`MaskBodyForLog`, `MaskQueryForLog`): the server API client's
// redaction (credentials, tokens, secrets, session and user ids, e-mail
// addresses, phone numbers), and on top of it open ids and union ids (JSON
// members and query keys whose name holds "openid", "open_id", "unionid" or
// "union_id", any case) and, inside the X-UA query value, its user ("VID")
// and device ("UID") values.
//
// Everything here is pure apart from the ERROR logs; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace google::protobuf {
class Message;
}
namespace lumsdk {
class Error;
}

namespace lumora::lumsdk::common {

// A failure as the game sees it: the SDK schema's Error {code, message}.
class SdkError final : public errors::ErrorInfo {
 public:
  SdkError(std::int64_t code, std::string message) : ErrorInfo(std::move(message)), code_(code) {}
  std::int64_t code() const noexcept { return code_; }
  const std::string& message() const noexcept { return text(); }

 private:
  std::int64_t code_;
};

Error NewSdkError(std::int64_t code, std::string message);

// The fixed values, shared by every caller (compare with errors::Is).
inline const Error& UnauthorizedError = errors::Sentinel(NewSdkError(2, "unauthorized"));
inline const Error& InternalServerError = errors::Sentinel(NewSdkError(8, "internal server error"));
inline const Error& InternalSdkError = errors::Sentinel(NewSdkError(9, "internal sdk error"));
inline const Error& NetworkError = errors::Sentinel(NewSdkError(10, "network error"));

// The code of the first SdkError in the chain; 8 (internal server error) for
// an error of another kind; 0 for none.
std::int64_t SdkCode(const Error& err);
// The message the game gets: the SdkError's message, else the error's text.
std::string SdkMessage(const Error& err);

// `out` becomes the game's Error of `err`: SdkCode and SdkMessage.
void FillSdkError(const Error& err, ::lumsdk::Error* out);
// The game's Error of `err`, as FillSdkError fills it.
::lumsdk::Error ToSdkError(const Error& err);

// A time limit of the game's background calls that a test may replace.
class CallLimit {
 public:
  explicit CallLimit(std::chrono::nanoseconds standard) : standard_(standard) {}
  std::chrono::nanoseconds Get() const {
    std::lock_guard lock(mu_);
    return replaced_.value_or(standard_);
  }
  // nullopt brings the standard limit back.
  void Replace(std::optional<std::chrono::nanoseconds> limit) {
    std::lock_guard lock(mu_);
    replaced_ = limit;
  }

 private:
  mutable std::mutex mu_;
  const std::chrono::nanoseconds standard_;
  std::optional<std::chrono::nanoseconds> replaced_;
};

// The RequestResult number for an Error code: 2 -> 6 (not logged in),
// 5 -> 4 (invalid argument), 6 -> 9 (forbidden), 8 and 9 -> 5 (SDK failed),
// 10 -> 8 (network error), any other -> 7 (unknown error).
int RequestResultForCode(std::int64_t code);

// Decodes an answer envelope into `response` (cleared first). Null or an
// SdkError.
Error ParseLumServerResponse(std::string_view body, google::protobuf::Message* response);
template <class Response>
Result<std::unique_ptr<Response>> ParseLumServerResponse(std::string_view body) {
  auto response = std::make_unique<Response>();
  if (Error err = ParseLumServerResponse(body, response.get()); err) return Fail(err);
  return response;
}

// The native SDK's region number: production cn 0, production global 1,
// staging cn 2, staging global 3 (by the build's server and region).
int LumSdkCppRegion();

std::string MaskBodyForLog(std::string_view body);
std::string MaskQueryForLog(std::string_view query);

}  // namespace lumora::lumsdk::common
