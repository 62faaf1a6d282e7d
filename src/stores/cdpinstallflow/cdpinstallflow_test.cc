/*
 * Exercises the install-flow decoder, the two error builders and the parameter readers on literal
 * values. The tests contrast strict decoding, where a wrong kind is an error, with the readers,
 * where it quietly becomes a default.
 */
#include "stores/cdpinstallflow/cdpinstallflow.h"

#include <gtest/gtest.h>

namespace lumora::stores::cdpinstallflow {
namespace {

using cdptracking::FieldList;
using cdptracking::FieldValue;

// One answer carries every known key plus an unknown one, and the empty object then shows that
// none is required. The blanks in " T1 " survive decoding and are trimmed by StringParam.
TEST(InstallFlowTest, DecodesAScriptAnswer) {
  ::lumora::Result<Result> r = Decode(R"({
    "status": "action_required", "action": "activate_window",
    "action_params": {"target_id": " T1 ", "timeout_ms": 1500, "continue_install": true},
    "retry_after_ms": 250, "continuation_context": {"step": 2},
    "tracking_params": {"page": "library"}, "reason": "r", "failure_code": "c",
    "failure_message": "m", "unknown": [1, 2]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Status, "action_required");
  EXPECT_EQ(r->Action, "activate_window");
  EXPECT_EQ(StringParam(r->ActionParams, "target_id"), "T1");
  EXPECT_EQ(IntParam(r->ActionParams, "timeout_ms"), 1500);
  EXPECT_TRUE(BoolParam(r->ActionParams, "continue_install"));
  EXPECT_EQ(r->RetryAfterMS, 250);
  EXPECT_EQ(r->ContinuationContext.at("step"), FieldValue(2));
  EXPECT_EQ(r->TrackingParams.at("page"), FieldValue("library"));
  EXPECT_EQ(r->Reason, "r");
  EXPECT_EQ(r->FailureCode, "c");
  EXPECT_EQ(r->FailureMessage, "m");
  ::lumora::Result<Result> empty = Decode("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Status, "");
  EXPECT_EQ(empty->RetryAfterMS, 0);
}

TEST(InstallFlowTest, WrongKindsFailTheDecoding) {
  // The first three have a known key of the wrong kind; the last two fail before any key is read.
  // All must carry the same prefix.
  for (const char* text : {R"({"status": 1})", R"({"action_params": []})",
                           R"({"retry_after_ms": 1.5})", "[]", "not json"}) {
    ::lumora::Result<Result> r = Decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message().rfind("decode install flow result: ", 0), 0u) << text;
  }
}

TEST(InstallFlowTest, FailureAndReason) {
  // With no failure message the reason is next in line, so the fallback is not used and the code
  // stays empty.
  Result only_reason;
  only_reason.Reason = " needs login ";
  ::lumora::Error err = Failure(only_reason, "fallback");
  const Error* e = errors::As<Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "");
  EXPECT_EQ(err.message(), "needs login");
  EXPECT_EQ(Failure(Result{}, "").message(), "install flow failed");
  // With nothing to report the error is plain, so a caller looking for an Error must handle null.
  EXPECT_EQ(errors::As<Error>(Failure(Result{}, "")), nullptr);
  Result code_only;
  code_only.FailureCode = " E42 ";
  // The code is trimmed before it is put in the brackets, and with no message it supplies the
  // text.
  EXPECT_EQ(Failure(code_only, "").message(), "install flow failed (E42)");
  EXPECT_EQ(Failure(Result{}, " fb ").message(), "fb");
  EXPECT_EQ(Reason(only_reason, "x").message(), "needs login");
  EXPECT_EQ(Reason(Result{}, " x ").message(), "x");
  EXPECT_EQ(Error::Text("", ""), "install flow failed");
}

TEST(InstallFlowTest, IntParamReadings) {
  // One entry per stored kind. Both 5.9 and -5.9 lose their fraction toward zero, giving 5 and -5
  // rather than -6.
  const Fields p{
      {"f", 5.9},    {"t", " 5 "},  {"i", std::int64_t{5}},  {"b", true},
      {"neg", -5.9}, {"bad", "5x"}, {"u", std::uint64_t{7}}, {"l", FieldList{FieldValue(1)}}};
  EXPECT_EQ(IntParam(p, "f"), 5);
  EXPECT_EQ(IntParam(p, "t"), 5);
  EXPECT_EQ(IntParam(p, "i"), 5);
  // A flag is not counted as a number, so true gives 0 and not 1.
  EXPECT_EQ(IntParam(p, "b"), 0);
  EXPECT_EQ(IntParam(p, "neg"), -5);
  EXPECT_EQ(IntParam(p, "bad"), 0);
  EXPECT_EQ(IntParam(p, "u"), 7);
  EXPECT_EQ(IntParam(p, "l"), 0);
  EXPECT_EQ(IntParam(p, "missing"), 0);
  EXPECT_EQ(StringParam(p, "i"), "");
  EXPECT_FALSE(BoolParam(p, "t"));
}

}  // namespace
}  // namespace lumora::stores::cdpinstallflow
