// What an install-flow page script answers: one step's `Result` (status,
// the action the client must take next and its parameters, a retry delay,
// the continuation state to pass back, tracking fields, and the script's
// failure), its failure as an error (`Error`), and readers of its parameter
// maps.
//
// `Decode` reads the script's JSON answer: every key may be absent, unknown
// keys are ignored, a key of the wrong kind fails the decoding. Plain data
// and pure functions: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "stores/cdptracking/fields.h"

namespace lumora::stores::cdpinstallflow {

using cdptracking::Fields;

struct Result {
  std::string Status{};  // "completed", "waiting", "failed", "not_applicable", ...
  std::string Action{};  // with "action_required", e.g. "activate_window"
  Fields ActionParams{};
  std::int64_t RetryAfterMS = 0;
  Fields ContinuationContext{};
  Fields TrackingParams{};
  std::string Reason{};
  std::string FailureCode{};
  std::string FailureMessage{};
};

// The script's failure: its code and message. The text is the trimmed
// message, else "install flow failed (<code>)", else "install flow failed".
class Error final : public core::errors::ErrorInfo {
 public:
  Error(std::string code, std::string message);
  const std::string& Code() const { return code_; }
  const std::string& Message() const { return message_; }
  static std::string Text(std::string_view code, std::string_view message);

 private:
  std::string code_;
  std::string message_;
};

// "decode install flow result: <cause>" when the answer is not such a
// record.
::lumora::Result<Result> Decode(std::string_view json);

// An `Error` of the trimmed failure code and the first non-empty of the
// trimmed failure message, reason and fallback; a plain "install flow failed"
// when both are empty.
::lumora::Error Failure(const Result& r, std::string_view fallback);
// A plain error whose text is the trimmed reason, else the trimmed fallback.
::lumora::Error Reason(const Result& r, std::string_view fallback);

// The trimmed text under `key`, else empty.
std::string StringParam(const Fields& params, std::string_view key);
// An integer as it is, a float truncated toward zero, a text read as a
// decimal integer; anything else 0.
std::int64_t IntParam(const Fields& params, std::string_view key);
// The flag under `key`, else false.
bool BoolParam(const Fields& params, std::string_view key);

}  // namespace lumora::stores::cdpinstallflow
