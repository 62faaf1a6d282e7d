/*
 * Checks the events that operations and progress reporters send, by capturing them and reading
 * their fields back. The fixtures pair a capturing APM with a manual clock, so durations,
 * timestamps and the one-minute gap are exact and no test waits. Tests drive the public calls,
 * then compare the captured events; the last two call the text helpers directly. Event lists are
 * copied into a local first, because the lookup helpers return pointers and references are taken
 * into them.
 */
#include "stores/cdptracking/cdptracking.h"

#include <gtest/gtest.h>

#include "core/context/context.h"
#include "stores/cdptracking/testing/capture.h"

namespace lumora::stores::cdptracking {
namespace {

using std::chrono::seconds;
using testing::CapturedEvent;
using testing::CapturingAPM;

// The pointer leads into `f` and is valid only as long as that map; null means the key is missing.
const FieldValue* Find(const Fields& f, const std::string& key) {
  auto it = f.find(key);
  return it == f.end() ? nullptr : &it->second;
}

std::string Text(const Fields& f, const std::string& key) {
  const FieldValue* v = Find(f, key);
  return v != nullptr && v->text() != nullptr ? *v->text() : "<none>";
}

// The two negative results tell the failures apart: -1000 for a missing key, -2000 for a value of
// another kind, such as a bool or a double.
std::int64_t Int(const Fields& f, const std::string& key) {
  const FieldValue* v = Find(f, key);
  if (v == nullptr) return -1000;
  if (auto* i = std::get_if<std::int64_t>(&v->v)) return *i;
  return -2000;
}

class OperationTest : public ::testing::Test {
 protected:
  // The id given here is expected back as "user_id" in the events.
  CapturingAPM apm_{"4242"};
  core::clock::ManualClock clock_;
};

// "start" and "success" stages leave no trace in the record, so the successful result finds no
// failed stage and returns before building an event.
TEST_F(OperationTest, SuccessWithoutFailedStageSendsNothing) {
  Operation op = NewOperation("steam", "install", {}, clock_);
  op.Stage("open", "start");
  op.Stage("open", "success");
  op.Result("success");
  EXPECT_TRUE(apm_.events().empty());
  EXPECT_FALSE(op.LastFailure().found);
}

TEST_F(OperationTest, FailedStageThenSuccessSendsOneFallbackEvent) {
  // The blank entry is dropped when the operation is created, while "initial" has to reach the
  // event.
  Operation op =
      NewOperation("steam", "open_downloads", {{"initial", "x"}, {"blank", "  "}}, clock_);
  // No Stage is set in the ErrorInfo, so the record takes the first argument, "list_targets"; both
  // stage fields below depend on that.
  op.Stage("list_targets", "failed", {{"attempt", 1}}, errors::New("no targets"),
           ErrorInfo{.Source = "cdp", .Code = "cdp_target_list_failed", .Retryable = true});
  // The operation started at the clock's first reading, so this step alone makes up the expected
  // duration of 1500 ms.
  clock_.Advance(std::chrono::milliseconds(1500));
  op.Result("success", {{"extra", true}});
  op.Result("failed");  // a second result sends nothing
  const std::vector<CapturedEvent> events = apm_.events();
  ASSERT_EQ(events.size(), 1u);
  const CapturedEvent& e = events[0];
  EXPECT_EQ(e.name, "steamCdpOperationFailed");
  const Fields& f = e.fields;
  EXPECT_EQ(Text(f, "result_state"), "success");
  EXPECT_EQ(Int(f, "fallback_succeeded"), 1);
  EXPECT_EQ(Text(f, "failure_stage"), "list_targets");
  EXPECT_EQ(Text(f, "error_stage"), "list_targets");
  EXPECT_EQ(Text(f, "error_code"), "cdp_target_list_failed");
  EXPECT_EQ(Text(f, "error_source"), "cdp");
  EXPECT_EQ(Text(f, "error_message"), "no targets");
  EXPECT_EQ(Int(f, "retryable"), 1);
  // The zeros are sent, not left out: an error is present, so all three flags appear.
  EXPECT_EQ(Int(f, "is_timeout"), 0);
  EXPECT_EQ(Int(f, "is_canceled"), 0);
  // The stage's own fields are kept with the failure and merged into the event at the result.
  EXPECT_EQ(Int(f, "attempt"), 1);
  EXPECT_EQ(Int(f, "duration_ms"), 1500);
  // Compared as a FieldValue because Int would give -2000 for a bool.
  EXPECT_EQ(*Find(f, "extra"), FieldValue(true));
  EXPECT_EQ(Text(f, "platform"), "steam");
  EXPECT_EQ(Text(f, "operation"), "open_downloads");
  EXPECT_EQ(Text(f, "user_id"), "4242");
  EXPECT_EQ(Text(f, "initial"), "x");
  EXPECT_EQ(Find(f, "blank"), nullptr);
  // A UUID in text form has 32 hex digits and 4 hyphens. An operation is its own root, so both ids
  // agree, while the event gets a separate one.
  EXPECT_EQ(Text(f, "operation_id").size(), 36u);
  EXPECT_EQ(Text(f, "operation_id"), Text(f, "root_operation_id"));
  EXPECT_EQ(Text(f, "event_id").size(), 36u);
  EXPECT_NE(Text(f, "event_id"), Text(f, "operation_id"));
  EXPECT_FALSE(Find(f, "exception_name") == nullptr);
  ASSERT_EQ(e.text_fields.count("event_trigger_ts"), 1u);
  // The manual clock has not moved since the result, so the timestamp can be compared exactly.
  EXPECT_EQ(e.text_fields.at("event_trigger_ts"),
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                               clock_.WallNow().time_since_epoch())
                               .count()));
  // Sending does not clear the record, so the failure can still be read after the result.
  const Operation::Failure last = op.LastFailure();
  EXPECT_TRUE(last.found);
  EXPECT_EQ(last.info.Stage, "list_targets");
  EXPECT_EQ(last.error.message(), "no targets");
}

TEST_F(OperationTest, FailedResultWithoutStageStillSends) {
  Operation op = NewOperation("epic", "install", {}, clock_);
  // The stage comes only from the result's ErrorInfo here, as no Stage call was made.
  op.Result("blocked", {}, nullptr, ErrorInfo{.Stage = "page", .Code = "blocked_by_page"});
  Operation other = NewOperation("epic", "install", {}, clock_);
  // No error and no info at all: the event still goes out, but the stage is blank and dropped, and
  // the flags are left out.
  other.Result("failed");
  const std::vector<CapturedEvent> events = apm_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "epicCdpOperationFailed");
  EXPECT_EQ(Text(events[0].fields, "failure_stage"), "page");
  EXPECT_EQ(Find(events[0].fields, "fallback_succeeded"), nullptr);
  EXPECT_EQ(Find(events[1].fields, "failure_stage"), nullptr);
  EXPECT_EQ(Find(events[1].fields, "retryable"), nullptr);
}

TEST_F(OperationTest, CredentialsInDetailsAndErrorsAreRedacted) {
  Operation op = NewOperation("steam", "install", {}, clock_);
  // The detail holds one case for each kind of marker. The address takes its "?code=abc" with it,
  // "code=secret" ends at the comma, and the data URL runs on through its own comma to the end.
  op.Stage(
      "eval", "failed", {}, errors::New("request failed: Authorization: Bearer x"),
      ErrorInfo{.Detail = "GET https://store.example/api?code=abc with "
                          "Authorization: Bearer x and code=secret, data:image/png;base64,AAA"});
  op.Result("failed");
  const std::vector<CapturedEvent> events = apm_.events();
  ASSERT_EQ(events.size(), 1u);
  const std::string message = Text(events[0].fields, "error_message");
  const std::string detail = Text(events[0].fields, "error_detail");
  EXPECT_EQ(message, "request failed: [redacted_credential]");
  EXPECT_EQ(detail,
            "GET [redacted_url] with [redacted_credential] and [redacted_sensitive], "
            "[redacted_data]");
  // Looks for leftovers apart from the exact comparison, such as a scheme name remaining beside a
  // marker.
  for (const std::string& t : {message, detail}) {
    EXPECT_EQ(t.find("Bearer"), std::string::npos);
    EXPECT_EQ(t.find("Authorization"), std::string::npos);
    EXPECT_EQ(t.find("secret"), std::string::npos);
  }
}

TEST_F(OperationTest, DeadlineExpiryIsATimeoutAndCancellationIsCanceled) {
  Operation op = NewOperation("steam", "install", {}, clock_);
  // The ErrorInfo carries no Timeout flag, so the 1 expected below has to come from finding the
  // deadline error inside the wrapped one.
  op.Stage("wait", "timeout", {}, errors::Wrap(context::ErrDeadlineExceeded, "wait for page"));
  op.Result("timeout");
  Operation op2 = NewOperation("steam", "install", {}, clock_);
  // The state is "failed", not "canceled": a canceled state would count as success and, without a
  // failed stage, send nothing.
  op2.Result("failed", {}, context::ErrCanceled);
  const std::vector<CapturedEvent> events = apm_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Int(events[0].fields, "is_timeout"), 1);
  EXPECT_EQ(Int(events[0].fields, "is_canceled"), 0);
  EXPECT_EQ(Text(events[0].fields, "failure_stage"), "wait");
  EXPECT_EQ(Int(events[1].fields, "is_canceled"), 1);
}

TEST_F(OperationTest, TrackingParamsAreCheckedAndNested) {
  Operation op = NewOperation("steam", "install", {}, clock_);
  // The first four keys fail for a leading digit, an inner blank, a length of 65 and a reserved
  // name in capitals. The last four values are blank, a list, a map and absent, which are dropped
  // even though their keys are valid.
  op.AddTrackingParams({{"1abc", "x"},
                        {"has blank", "x"},
                        {std::string(65, 'k'), "x"},
                        {"OPERATION_ID", "x"},
                        {"a1", "kept"},
                        {"a.b", 1.5},
                        {"a-b", true},
                        {"_under", std::uint8_t{7}},
                        {" trimmed ", std::int16_t{-3}},
                        {"long", std::string(400, 'z')},
                        {"blank", "   "},
                        {"list", FieldList{FieldValue(1)}},
                        {"map", Fields{{"x", 1}}},
                        {"absent", nullptr}});
  // A second call must add to the nested map, not replace it.
  op.AddTrackingParams({{"second", "call"}});
  op.Result("failed");
  const std::vector<CapturedEvent> events = apm_.events();
  ASSERT_EQ(events.size(), 1u);
  const FieldValue* tp = Find(events[0].fields, "tracking_params");
  ASSERT_NE(tp, nullptr);
  ASSERT_NE(tp->map(), nullptr);
  const Fields& p = *tp->map();
  std::vector<std::string> keys;
  for (const auto& [k, v] : p) keys.push_back(k);
  // The keys come in byte order: "_" sorts before "a", and after the "a" come "-", "." and "1".
  EXPECT_EQ(keys,
            (std::vector<std::string>{"_under", "a-b", "a.b", "a1", "long", "second", "trimmed"}));
  EXPECT_EQ(Text(p, "long"), std::string(300, 'z'));
  // Equality needs the same variant alternative on both sides, so these lines also check that
  // small integers end up stored like their 64-bit counterparts.
  EXPECT_EQ(p.at("_under"), FieldValue(std::uint64_t{7}));
  EXPECT_EQ(p.at("trimmed"), FieldValue(std::int64_t{-3}));
}

// Default-constructed handles have no state; each call must return before touching it.
TEST_F(OperationTest, AbsentOperationDoesNothing) {
  Operation op;
  op.AddTrackingParams({{"a", 1}});
  op.Stage("s", "failed", {}, errors::New("x"));
  op.Result("failed");
  EXPECT_FALSE(op.LastFailure().found);
  ProgressReporter r;
  r.Observe(ProgressObservation{.State = "failed"});
  EXPECT_TRUE(apm_.events().empty());
}

class ProgressTest : public ::testing::Test {
 protected:
  // Only the code varies, so two failures are distinct to the reporter exactly when their codes
  // differ.
  ProgressObservation Failure(const std::string& code) {
    return ProgressObservation{.State = "failed",
                               .ScriptPurpose = "download_overview",
                               .Duration = std::chrono::milliseconds(250),
                               .Err = errors::New("probe failed"),
                               .Info = ErrorInfo{.Source = "cdp", .Code = code}};
  }
  CapturingAPM apm_{"4242"};
  core::clock::ManualClock clock_;
  // Declared after the clock because it keeps a reference to it, and members are built in
  // declaration order.
  ProgressReporter reporter_{"steam", clock_};
};

// Failure A is sent at 0 s and repeated at 20 s with the same key, so nothing is queued. The
// healthy probes at 40 s and 160 s find no waiting observation, although the minute has passed by
// the last one.
TEST_F(ProgressTest, RepeatedFailureWithinAMinuteThenSuccessGivesOneEvent) {
  reporter_.Observe(Failure("A"));
  clock_.Advance(seconds(20));
  reporter_.Observe(Failure("A"));
  clock_.Advance(seconds(20));
  reporter_.Observe(ProgressObservation{.State = "available", .ActiveDownloadCount = 1});
  clock_.Advance(seconds(120));
  reporter_.Observe(ProgressObservation{.State = "available"});
  const std::vector<CapturedEvent> events = apm_.events();
  ASSERT_EQ(events.size(), 1u);
  const Fields& f = events[0].fields;
  EXPECT_EQ(events[0].name, "steamCdpProgressFailed");
  EXPECT_EQ(Text(f, "probe_state"), "failed");
  // The observation names no stage and used no fallback, which gives the default stage name.
  EXPECT_EQ(Text(f, "failure_stage"), "progress_probe");
  EXPECT_EQ(Text(f, "error_code"), "A");
  EXPECT_EQ(Text(f, "script_purpose"), "download_overview");
  EXPECT_EQ(Int(f, "attempt_count"), 1);
  EXPECT_EQ(Int(f, "failure_count"), 1);
  EXPECT_EQ(Int(f, "consecutive_failure_count"), 1);
  EXPECT_EQ(Int(f, "duration_ms"), 250);
  EXPECT_EQ(Text(f, "user_id"), "4242");
  EXPECT_EQ(Text(f, "platform"), "steam");
  EXPECT_EQ(Find(f, "fallback_source"), nullptr);
  EXPECT_EQ(events[0].text_fields.count("event_trigger_ts"), 1u);
}

TEST_F(ProgressTest, DistinctFailureWaitsForTheNextMinute) {
  reporter_.Observe(Failure("A"));
  clock_.Advance(seconds(10));
  reporter_.Observe(Failure("B"));
  // B differs from A, but only 10 s have passed since the upload, so it waits.
  EXPECT_EQ(apm_.events().size(), 1u);
  clock_.Advance(seconds(60));
  // At 70 s the gap is over, and this healthy probe releases B.
  reporter_.Observe(ProgressObservation{.State = "available"});
  const std::vector<CapturedEvent> events = apm_.events();
  ASSERT_EQ(events.size(), 2u);
  const Fields& f = events[1].fields;
  EXPECT_EQ(Text(f, "error_code"), "B");
  // Counts are taken at sending: A, B and the healthy probe make 3 attempts, and the healthy one
  // has already reset the consecutive count to 0.
  EXPECT_EQ(Int(f, "attempt_count"), 3);
  EXPECT_EQ(Int(f, "success_count"), 1);
  EXPECT_EQ(Int(f, "failure_count"), 2);
  EXPECT_EQ(Int(f, "consecutive_failure_count"), 0);
}

TEST_F(ProgressTest, AvailableWithFallbackIsReported) {
  // The probe itself succeeded; the fallback alone makes it reportable, and "fallback_succeeded"
  // is 1 because the state is "available".
  reporter_.Observe(
      ProgressObservation{.State = "available",
                          .FallbackUsed = true,
                          .FallbackError = errors::New("download https://cdn.example/x.js: 404")});
  const std::vector<CapturedEvent> events = apm_.events();
  ASSERT_EQ(events.size(), 1u);
  const Fields& f = events[0].fields;
  EXPECT_EQ(Text(f, "failure_stage"), "render_script");
  EXPECT_EQ(Int(f, "fallback_succeeded"), 1);
  EXPECT_EQ(Text(f, "fallback_source"), "built_in");
  EXPECT_EQ(Text(f, "fallback_error_code"), "cdp_remote_script_render_failed");
  // The address pattern runs to the next blank, so the colon after "x.js" goes with it.
  EXPECT_EQ(Text(f, "fallback_error_message"), "download [redacted_url] 404");
}

TEST(HelpersTest, TruncateCountsCodePoints) {
  EXPECT_EQ(internal::Truncate("abcdef", 3), "abc");
  // Each of these characters takes three bytes in UTF-8, so a cut by bytes would return less than
  // one character.
  EXPECT_EQ(internal::Truncate("游戏卸载", 2), "游戏");
  EXPECT_EQ(internal::Truncate("ab", 3), "ab");
}

TEST(HelpersTest, SensitivePairsAndBasicCredentials) {
  // The match includes the quotes around the key and the whole quoted value, so the braces and the
  // next pair stay intact.
  EXPECT_EQ(internal::SanitizeTechnicalText(R"({"access_token": "abc", "ok": 1})"),
            R"({[redacted_sensitive], "ok": 1})");
  // Without a header name in front, the scheme word and the token after it are enough.
  EXPECT_EQ(internal::SanitizeTechnicalText("auth basic dXNlcjpwYXNz done"),
            "auth [redacted_credential] done");
  // The separators inside the key are optional, so "steamid" matches as "steam_id" would; the
  // value ends at the blank.
  EXPECT_EQ(internal::SanitizeTechnicalText("steamid=7656 next"), "[redacted_sensitive] next");
  EXPECT_EQ(internal::SanitizeTechnicalText("plain text"), "plain text");
}

}  // namespace
}  // namespace lumora::stores::cdptracking
