/*
 * Turns failed page operations and progress probes into events for UploadAPMEvent. An operation's
 * record keeps common fields and the latest failed stage; the first result copies them under the
 * mutex, then merges them with error fields and the caller's fields outside it. The progress
 * reporter keeps running counts and one waiting observation, and sends only from within an Observe
 * call, as it has no timer. Both paths end in Send, which drops blank fields and adds the trigger
 * time; error texts are redacted and cut on the way.
 */
#include "stores/cdptracking/cdptracking.h"

#include <cxxabi.h>
#include <re2/re2.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <typeinfo>

#include "core/context/context.h"
#include "core/randx/randx.h"
#include "core/textx/textx.h"
#include "stores/cdptracking/apm.h"

namespace lumora::stores::cdptracking {
namespace {

using core::textx::AsciiLower;
using core::textx::TrimSpace;

constexpr std::size_t kDetailLimit = 1000;
constexpr std::size_t kTextLimit = 300;
constexpr auto kProgressEventGap = std::chrono::seconds(60);

struct Redaction {
  RE2 re;
  std::string marker;
};

// Built once, on first use, and never freed, so it stays valid for threads still running at exit.
// The patterns run in list order, each on the output of the one before.
const std::vector<std::unique_ptr<Redaction>>& Redactions() {
  static const auto* list = [] {
    auto* v = new std::vector<std::unique_ptr<Redaction>>();
    auto add = [&](const char* pattern, const char* marker) {
      // RE2 can be neither copied nor moved, so each entry is built in place on the heap and the
      // vector holds pointers.
      v->push_back(std::unique_ptr<Redaction>(new Redaction{RE2(pattern), marker}));
    };
    // Takes the address up to the next blank, quote or angle bracket, so a query such as ?code=abc
    // disappears with it.
    add(R"re((?i)\b[a-z][a-z0-9+.-]*://[^\s"'<>]+)re", "[redacted_url]");
    // Data URLs have no slashes after the colon, so the pattern above misses them.
    add(R"re((?i)\bdata:[^\s"'<>]+)re", "[redacted_data]");
    // Must run before the bare bearer pattern: otherwise "Authorization: Bearer x" would first
    // become "Authorization: [redacted_credential]", and this pattern, whose plain values stop at
    // "]", would leave a second bracket behind. The bearer|basic branch precedes the plain one so
    // that scheme and credential are both taken.
    add(R"re((?i)["']?authorization["']?(\s*[:=]\s*|\s+)("(\\.|[^"\\])*"|'(\\.|[^'\\])*'|(bearer|basic)\s+[^\s,;&}\]"'<>]+|[^\s,;&}\]"'<>]+))re",
        "[redacted_credential]");
    add(R"re((?i)\b(bearer|basic)\s+("(\\.|[^"\\])*"|'(\\.|[^'\\])*'|[a-z0-9._~+/\-=]+))re",
        "[redacted_credential]");
    // Blanks alone also separate a key from its value, so "code 404" is replaced just like
    // "code=404".
    add(R"re((?i)["']?(access[-_]?token|refresh[-_]?token|id[-_]?token|token|authorization[-_]?code|code|client[-_]?secret|set[-_]?cookie|cookie|account[-_]?id|epic[-_]?account[-_]?id|steam[-_]?(account[-_]?)?id|qr[-_]?code([-_]?(content|url))?|script([-_]?(source|content|code))?)["']?(\s*[:=]\s*|\s+)("(\\.|[^"\\])*"|'(\\.|[^'\\])*'|[^\s,;&}\]"'<>]+))re",
        "[redacted_sensitive]");
    return v;
  }();
  return *list;
}

// Redacts first and cuts second: a cut could remove the closing quote of a quoted credential, and
// the patterns would then no longer match it. The limit therefore counts the markers, not the text
// they replaced.
std::string Redact(std::string_view text, std::size_t limit) {
  return internal::Truncate(internal::SanitizeTechnicalText(text), limit);
}

// `err` must hold an error, since its info is dereferenced unchecked; ErrorFields tests it before
// calling. If demangling fails, the mangled name is returned.
std::string TypeName(const Error& err) {
  const core::errors::ErrorInfo* info = err.info();
  const char* mangled = typeid(*info).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled != nullptr ? demangled : mangled;
  // The demangler returns malloc memory, already copied into `out`; free accepts the null of a
  // failed call.
  std::free(demangled);
  return out;
}

std::string NowMillisText(core::clock::Clock& clock) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch())
          .count());
}

// `over` laid over `base`: a later entry replaces an earlier one.
void Merge(Fields& base, const Fields& over) {
  for (const auto& [k, v] : over) base.insert_or_assign(k, v);
}

// A non-empty text in `given` replaces the one in `base`, an empty one leaves it: a stage's Code
// "A" survives a result that gives only a Detail. The flags are or-ed, so a result can set but
// never clear them.
ErrorInfo MergeErrorInfo(ErrorInfo base, const ErrorInfo& given) {
  for (auto [dst, src] : {std::pair{&base.Source, &given.Source},
                          {&base.Stage, &given.Stage},
                          {&base.Code, &given.Code},
                          {&base.Detail, &given.Detail},
                          {&base.PlatformCode, &given.PlatformCode}}) {
    if (!src->empty()) *dst = *src;
  }
  base.Retryable = base.Retryable || given.Retryable;
  base.Timeout = base.Timeout || given.Timeout;
  base.Canceled = base.Canceled || given.Canceled;
  return base;
}

// The match is exact; another word, such as "blocked", counts as a failure.
bool IsSuccessState(std::string_view state) {
  return state == "success" || state == "canceled" || state == "skipped";
}

// The trigger time is read at sending and travels beside the field map, not in it. Compacting at
// this last step lets the callers fill in fields without testing them for blanks.
void Send(std::string_view name, Fields fields, core::clock::Clock& clock) {
  UploadAPMEvent(name, internal::CompactFields(fields),
                 {WithField("event_trigger_ts", NowMillisText(clock))});
}

std::int64_t Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

namespace internal {

std::string SanitizeTechnicalText(std::string_view text) {
  std::string out(text);
  for (const auto& r : Redactions()) {
    std::string rewrite;
    for (char c : r->marker) {
      // RE2 gives a backslash in the rewrite text a special meaning, so a marker's backslashes are
      // doubled to come out literally.
      if (c == '\\') rewrite += '\\';
      rewrite += c;
    }
    RE2::GlobalReplace(&out, r->re, rewrite);
  }
  return out;
}

// Cuts only in front of a byte that starts a character, so valid UTF-8 is never split. With four
// three-byte characters and a limit of 2, the count is 2 at byte 6 and the first six bytes are
// returned.
std::string Truncate(std::string_view text, std::size_t code_points) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation
    if (count == code_points) return std::string(text.substr(0, i));
    ++count;
  }
  return std::string(text);
}

// Looks at the top level only; text that is kept is not trimmed.
Fields CompactFields(const Fields& fields) {
  Fields out;
  for (const auto& [k, v] : fields) {
    if (v.absent()) continue;
    if (const std::string* t = v.text(); t != nullptr && TrimSpace(*t).empty()) continue;
    out.emplace(k, v);
  }
  return out;
}

Fields ErrorFields(const Error& err, const ErrorInfo& info) {
  Fields f;
  f["error_source"] = info.Source;
  f["error_stage"] = info.Stage;
  f["error_code"] = info.Code;
  f["error_detail"] = Redact(info.Detail, kDetailLimit);
  f["platform_error_code"] = info.PlatformCode;
  // With no error and no text in `info`, the three flags are left out, so the event does not claim
  // "not retryable" for a failure nothing is known about.
  if (err || !info.Source.empty() || !info.Stage.empty() || !info.Code.empty() ||
      !info.Detail.empty() || !info.PlatformCode.empty()) {
    f["retryable"] = std::int64_t{info.Retryable ? 1 : 0};
    // Either the caller's flag or a deadline error found in `err` is enough; cancellation works
    // the same way.
    f["is_timeout"] =
        std::int64_t{info.Timeout || errors::Is(err, context::ErrDeadlineExceeded) ? 1 : 0};
    f["is_canceled"] = std::int64_t{info.Canceled || errors::Is(err, context::ErrCanceled) ? 1 : 0};
  }
  if (err) {
    f["error_message"] = Redact(err.message(), kTextLimit);
    f["exception_name"] = TypeName(err);
  }
  return CompactFields(f);
}

// Accepts 1 to 64 ASCII bytes; a digit may not come first, so "a1" passes and "1abc" fails at its
// first byte.
bool IsTrackingParamKey(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || c == '_' || c == '-' || c == '.' || (digit && i > 0)) continue;
    return false;
  }
  return true;
}

// The list is in lower case, so the key is lowered first and "OPERATION_ID" is caught too.
bool IsReservedTrackingParamKey(std::string_view key) {
  static const char* const kReserved[] = {
      "user_id",       "event_id",       "platform",         "operation",    "retryable",
      "error_code",    "is_timeout",     "duration_ms",      "error_stage",  "is_canceled",
      "operation_id",  "result_state",   "error_detail",     "error_source", "error_message",
      "failure_stage", "exception_name", "root_operation_id"};
  const std::string lower = AsciiLower(key);
  for (const char* r : kReserved) {
    if (lower == r) return true;
  }
  return false;
}

}  // namespace internal

// ---- Operation ----

struct Operation::State {
  State(core::clock::Clock& c) : clock(c) {}
  // Held by reference: the clock must outlive every copy of the handle.
  core::clock::Clock& clock;
  std::mutex mu;
  std::string prefix;                 // guarded by mu (set once)
  core::clock::TimePoint started_at;  // set once
  Fields common;                      // guarded by mu
  bool result = false;                // guarded by mu
  Error last_error;                   // guarded by mu
  ErrorInfo last_failure;             // guarded by mu
  // Replaced as a whole by each failed stage, never merged with an earlier one's fields.
  Fields last_failure_fields;         // guarded by mu
};

Operation NewOperation(std::string_view platform, std::string_view operation, const Fields& initial,
                       core::clock::Clock& clock) {
  Operation op;
  op.state_ = std::make_shared<Operation::State>(clock);
  // The caller's fields go in first, so the fixed ones below win where names collide.
  Fields common = initial;
  common["platform"] = std::string(platform);
  common["operation"] = std::string(operation);
  const std::string id = core::randx::UUID();
  common["root_operation_id"] = id;
  common["operation_id"] = id;
  common["user_id"] = UserID();
  op.state_->common = internal::CompactFields(common);
  op.state_->prefix = std::string(platform) + "CdpOperation";
  op.state_->started_at = clock.Now();
  return op;
}

void Operation::AddTrackingParams(const Fields& params) const {
  if (!state_ || params.empty()) return;
  Fields accepted;
  for (const auto& [raw_key, value] : params) {
    // Keys are checked after trimming, so " trimmed " is stored as "trimmed".
    const std::string key(TrimSpace(raw_key));
    if (!internal::IsTrackingParamKey(key) || internal::IsReservedTrackingParamKey(key)) continue;
    // Flags and numbers pass unchanged, and non-blank text is redacted and cut; lists, maps and
    // absent values match neither branch and are dropped.
    if (value.flag() != nullptr || value.is_number()) {
      accepted.insert_or_assign(key, value);
    } else if (const std::string* t = value.text(); t != nullptr && !TrimSpace(*t).empty()) {
      accepted.insert_or_assign(key, Redact(*t, kTextLimit));
    }
  }
  if (accepted.empty()) return;
  std::lock_guard lock(state_->mu);
  // The stored map is const and may be shared with copies of `common`, so the parameters are
  // merged into a new map that then replaces it. Later calls win on equal keys.
  Fields merged;
  if (auto it = state_->common.find("tracking_params"); it != state_->common.end()) {
    if (const Fields* present = it->second.map()) merged = *present;
  }
  Merge(merged, accepted);
  state_->common.insert_or_assign("tracking_params", FieldValue(std::move(merged)));
}

// The latest failure replaces an earlier one completely, and a later successful stage does not
// clear it; Result relies on that to report a success reached after a failure.
void Operation::Stage(std::string_view stage, std::string_view status, const Fields& fields,
                      const Error& err, const ErrorInfo& info) const {
  if (!state_ || (status != "failed" && status != "timeout")) return;
  std::lock_guard lock(state_->mu);
  state_->last_error = err;
  state_->last_failure = info;
  // Result and LastFailure take an empty stage name as "no failed stage", so the argument fills in
  // when `info` has none.
  if (state_->last_failure.Stage.empty()) state_->last_failure.Stage = std::string(stage);
  state_->last_failure_fields = fields;
}

void Operation::Result(std::string_view state, const Fields& fields, const Error& err,
                       const ErrorInfo& info) const {
  if (!state_) return;
  Error last_error;
  ErrorInfo last_failure;
  Fields failure_fields;
  Fields common;
  std::string prefix;
  {
    std::lock_guard lock(state_->mu);
    if (state_->result) return;
    // Set before the outcome is judged, so a success that sends nothing also uses up the one
    // result.
    state_->result = true;
    last_error = state_->last_error;
    last_failure = state_->last_failure;
    failure_fields = state_->last_failure_fields;
    common = state_->common;
    prefix = state_->prefix;
  }
  const bool success = IsSuccessState(state);
  if (success && last_failure.Stage.empty()) return;
  const ErrorInfo merged = MergeErrorInfo(last_failure, info);

  Fields event;
  event["result_state"] = std::string(state);
  event["failure_stage"] = merged.Stage;
  event["duration_ms"] = Millis(state_->clock.Now() - state_->started_at);
  // Later merges win: first the failed stage's fields, then the error fields, then the caller's.
  // ErrorFields returns no blank entries, so it cannot blank out earlier values.
  Merge(event, failure_fields);
  Merge(event, internal::ErrorFields(err ? err : last_error, merged));
  Merge(event, fields);
  // Set after the merges, so the given fields cannot change it.
  if (success) event["fallback_succeeded"] = std::int64_t{1};

  common["event_id"] = core::randx::UUID();
  Merge(common, event);
  Send(prefix + "Failed", std::move(common), state_->clock);
}

Operation::Failure Operation::LastFailure() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return Failure{state_->last_error, state_->last_failure, !state_->last_failure.Stage.empty()};
}

// ---- ProgressReporter ----

struct ProgressReporter::State {
  State(std::string_view p, core::clock::Clock& c) : platform(p), clock(c) {}
  const std::string platform;
  core::clock::Clock& clock;
  std::mutex mu;
  // Key of the latest observation, sent or not. A healthy one empties it, so the same failure
  // counts as new when it returns.
  std::string last_failure_key;                                             // guarded by mu
  // Empty until the first event, which is why the first failure goes out at once.
  std::optional<core::clock::TimePoint> last_upload;                        // guarded by mu
  std::optional<ProgressObservation> pending;                               // guarded by mu
  std::int64_t attempts = 0, successes = 0, failures = 0, consecutive = 0;  // guarded by mu
};

namespace {

// Identity of a failure, empty for a healthy probe. The zero bytes keep "ab", "c" apart from "a",
// "bc". Error texts are not part of it, so a new message with the same state, stage, code and
// fallback flag is a repeat.
std::string ProgressFailureKey(const ProgressObservation& o) {
  if (o.State == "available" && !o.FallbackUsed) return {};
  std::string key = o.State;
  for (const std::string* part : {&o.Info.Stage, &o.Info.Code}) {
    key += '\0';
    key += *part;
  }
  key += '\0';
  key += o.FallbackUsed ? "true" : "false";
  return key;
}

std::string ProgressFailureStage(const ProgressObservation& o) {
  if (!o.Info.Stage.empty()) return o.Info.Stage;
  return o.FallbackUsed ? "render_script" : "progress_probe";
}

}  // namespace

ProgressReporter::ProgressReporter(std::string_view platform, core::clock::Clock& clock)
    : state_(std::make_shared<State>(platform, clock)) {}

void ProgressReporter::Observe(const ProgressObservation& o) const {
  if (!state_) return;
  State& s = *state_;
  std::optional<ProgressObservation> to_send;
  std::int64_t attempts, successes, failures, consecutive;
  {
    std::lock_guard lock(s.mu);
    const core::clock::TimePoint now = s.clock.Now();
    ++s.attempts;
    if (o.State == "available") {
      ++s.successes;
      s.consecutive = 0;
    } else {
      ++s.failures;
      ++s.consecutive;
    }
    const std::string key = ProgressFailureKey(o);
    // Only a change against the previous observation is queued, and a failure already waiting
    // keeps its place.
    if (!key.empty() && key != s.last_failure_key && !s.pending) s.pending = o;
    // A healthy probe can also release a waiting failure: A sent at 0 s, B queued at 10 s, and a
    // healthy probe at 70 s sends B.
    const bool due =
        (!s.last_upload || now - *s.last_upload >= kProgressEventGap) && s.pending.has_value();
    s.last_failure_key = key;
    if (due) {
      s.last_upload = now;
      to_send = std::move(s.pending);
      // Moving out of an optional leaves it engaged, so without the reset the slot would still
      // look taken.
      s.pending.reset();
      // The current failure may have found the slot taken. With B waiting and C observed when B
      // falls due, C moves into the slot for the next gap.
      if (!key.empty() && key != ProgressFailureKey(*to_send)) s.pending = o;
    }
    // The counts are those at sending, while the other details come from the observation sent,
    // which may be older.
    attempts = s.attempts;
    successes = s.successes;
    failures = s.failures;
    consecutive = s.consecutive;
  }
  if (!to_send) return;
  const ProgressObservation& p = *to_send;
  Fields f;
  f["event_id"] = core::randx::UUID();
  const std::string id = core::randx::UUID();
  f["root_operation_id"] = id;
  f["operation_id"] = id;
  f["platform"] = s.platform;
  f["user_id"] = UserID();
  f["probe_state"] = p.State;
  f["failure_stage"] = ProgressFailureStage(p);
  f["script_purpose"] = p.ScriptPurpose;
  f["script_source"] = p.ScriptSource;
  f["script_sha256"] = p.ScriptSHA256;
  f["target_type"] = p.TargetType;
  f["attempt_count"] = attempts;
  f["success_count"] = successes;
  f["failure_count"] = failures;
  f["consecutive_failure_count"] = consecutive;
  f["active_download_count"] = p.ActiveDownloadCount;
  f["duration_ms"] = Millis(p.Duration);
  Merge(f, internal::ErrorFields(p.Err, p.Info));
  if (p.FallbackUsed) {
    f["fallback_source"] = "built_in";
    f["fallback_succeeded"] = std::int64_t{p.State == "available" ? 1 : 0};
    f["fallback_error_code"] = "cdp_remote_script_render_failed";
    f["fallback_error_message"] = Redact(p.FallbackError.message(), kTextLimit);
  }
  Send(s.platform + "CdpProgressFailed", std::move(f), s.clock);
}

}  // namespace lumora::stores::cdptracking
