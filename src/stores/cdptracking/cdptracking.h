// Telemetry of the DevTools operations that drive the stores' own pages.
//
// An `Operation` records the stages of one multi-stage operation ("install",
// "start_client", "open_downloads") and, at its first `Result`, sends one
// event "<platform>CdpOperationFailed" when a stage failed or the result is
// a failure; a success without a failed stage sends nothing, a later
// `Result` nothing at all. A `ProgressReporter` counts the periodic progress
// probes of one platform and sends "<platform>CdpProgressFailed" for the
// first failure and then at most once a minute for the next distinct one.
//
// Every free text that leaves through the events (error texts, details,
// caller texts) is redacted (addresses, data URLs, credentials and sensitive
// key-value pairs become markers) and shortened; field maps given to `Stage`
// and `Result` are sent as they are. Caller-supplied tracking parameters are
// checked (`AddTrackingParams`) and go under "tracking_params".
//
// `Operation` and `ProgressReporter` are handles: copies share one record,
// and a default-constructed handle is absent: every call on it does nothing.
// Nothing here fails; events go to the APM queue (apm.h), which never blocks.
// Any thread: each record has its own mutex, and events are built and sent
// outside it. Time comes from the clock given at creation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "core/clock/clock.h"
#include "core/errors/error.h"
#include "stores/cdptracking/fields.h"

namespace lumora::stores::cdptracking {

struct ErrorInfo {
  std::string Source{};  // "cdp" or "main"
  std::string Stage{};
  std::string Code{};
  std::string Detail{};
  std::string PlatformCode{};
  bool Retryable = false;
  bool Timeout = false;
  bool Canceled = false;
};

class Operation {
 public:
  Operation() = default;  // absent

  explicit operator bool() const { return state_ != nullptr; }

  void AddTrackingParams(const Fields& params) const;
  // Records "failed" and "timeout" stages; other statuses change nothing.
  void Stage(std::string_view stage, std::string_view status, const Fields& fields = {},
             const Error& err = nullptr, const ErrorInfo& info = {}) const;
  // "success", "canceled" and "skipped" count as success.
  void Result(std::string_view state, const Fields& fields = {}, const Error& err = nullptr,
              const ErrorInfo& info = {}) const;

  struct Failure {
    Error error;
    ErrorInfo info;
    bool found = false;
  };
  Failure LastFailure() const;

 private:
  struct State;
  friend Operation NewOperation(std::string_view, std::string_view, const Fields&,
                                core::clock::Clock&);
  std::shared_ptr<State> state_;
};

Operation NewOperation(std::string_view platform, std::string_view operation,
                       const Fields& initial = {}, core::clock::Clock& clock = core::clock::Real());

struct ProgressObservation {
  std::string State{};  // "available" when the probe read the page
  std::string ScriptPurpose{};
  std::string ScriptSource{};
  std::string ScriptSHA256{};
  std::string TargetType{};
  std::int64_t ActiveDownloadCount = 0;
  std::chrono::nanoseconds Duration{0};
  Error Err{};  // the probe's error
  ErrorInfo Info{};
  bool FallbackUsed = false;
  Error FallbackError{};
};

class ProgressReporter {
 public:
  ProgressReporter() = default;  // absent
  explicit ProgressReporter(std::string_view platform,
                            core::clock::Clock& clock = core::clock::Real());

  void Observe(const ProgressObservation& observation) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

namespace internal {
std::string SanitizeTechnicalText(std::string_view text);
std::string Truncate(std::string_view text, std::size_t code_points);
Fields CompactFields(const Fields& fields);
Fields ErrorFields(const Error& err, const ErrorInfo& info);
bool IsTrackingParamKey(std::string_view key);
bool IsReservedTrackingParamKey(std::string_view key);
}  // namespace internal

}  // namespace lumora::stores::cdptracking
