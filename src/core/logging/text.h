// Text forms shared by every log writer: durations, field values, times and
// stack frames.
//
// All functions are pure (apart from reading the local time zone), never fail
// and may be called from any thread. They never log.
//
//   DurationText(1500ms)          -> "1.5s"
//   DurationText(123min + 30s)    -> "2h3m30s"
//   ValueText(Value(int64_t{-3})) -> "-3"
//   TimeText(now)                 -> "2026-01-05 09:07:03.042" (local time)
#pragma once

#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "core/stacktrace/stacktrace.h"

namespace lumora::core::logging {

// The compact duration form: "0s"; below one second the largest of ns, µs and
// ms that keeps a digit before the point ("250ms", "1.5µs"); from one second
// up hours and minutes when reached, then seconds with up to nine decimals
// ("45.2s", "2m3.5s", "1h0m0s"); a negative duration has a leading '-'.
// Trailing zeros of a fraction are dropped.
std::string DurationText(Duration d);

// A field value as text: a text as it is, integers in decimal, flags as
// "true"/"false", floating-point numbers in their shortest exact form
// ("1.5", "1e+06", "NaN", "+Inf"), durations as DurationText, an error as its
// message, a time as TimeText, and the empty value and a null error as "<nil>".
std::string ValueText(const Value& value);

// Local time with milliseconds, 24-hour clock, zero-padded:
// "2026-01-05 09:07:03.042".
std::string TimeText(SystemTime time);

// The frame texts of a stack, call site first (the stack holds the outermost
// call first), each as stacktrace::FrameText of the resolved frame.
std::vector<std::string> StackTexts(const stacktrace::StackTrace& stack);
// The same for a record: from the frames a ScopedResolvedStack of this
// thread resolved for it, else resolving its stack now.
std::vector<std::string> StackTexts(const Log& record);

// Resolves a record's stack when made (nothing when it has none), and lets
// StackTexts(record) on this thread use the result until it is destroyed.
// The log tee makes one before it takes its lock, so that its writers format
// stacks under the lock without resolving anything there. Not copyable; one
// at a time per thread (a nested one replaces the outer one while it lives).
class ScopedResolvedStack {
 public:
  explicit ScopedResolvedStack(const Log& record);
  ~ScopedResolvedStack();
  ScopedResolvedStack(const ScopedResolvedStack&) = delete;
  ScopedResolvedStack& operator=(const ScopedResolvedStack&) = delete;

  // The frames resolved, outermost first (empty without a stack).
  const std::vector<stacktrace::ResolvedFrame>& frames() const { return resolved_; }
  // Whether these are the frames of `stack`.
  bool Holds(const stacktrace::StackTrace& stack) const;

 private:
  std::vector<stacktrace::Frame> stack_;
  std::vector<stacktrace::ResolvedFrame> resolved_;
  ScopedResolvedStack* outer_;
};

}  // namespace lumora::core::logging
