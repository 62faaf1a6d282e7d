#include "server_api/server_api/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apis/lumpc/accounts/accounts.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/timex/timex.h"
#include "schema/service_desc.h"
#include "server_api/server_api/identity.h"
#include "server_api/server_api/test_support.h"
#include "server_api/server_api/testdata/pipeline_sample.pb.h"

namespace lumora::server_api {
namespace {

namespace sample = lumora::server_api_sample;
namespace repo = settings::account_repo;
using server_stand_in::Answer;
using server_stand_in::Envelope;
using server_stand_in::ErrorEnvelope;
using server_stand_in::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Whole seconds of the local clock, without the server offset, so tests can compare it with times
// the pipeline signed.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A multi-account build (this one) with two accounts: alice (42, active) and
// bob (43), and the stand-in as the platform.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    ASSERT_TRUE(buildinfo::SupportsMultiAccount());
    // The offset outlives a test, and one left by an earlier test would shift the signed times
    // checked here.
    core::timex::SetServerTimeOffset(0ns);
    // Expected values such as VID=42 and the kid-alice credential rest on this account being
    // active.
    ASSERT_EQ(store_->ActiveUserID(), 42u);
    Result<schema::ServiceDesc> desc =
        schema::DescFromProto(*sample::CallRequest::descriptor()->file()->service(0));
    ASSERT_TRUE(desc);
    // The table shares the method descriptions, so it stays valid after desc goes out of scope.
    methods_ = MethodTableOf(*desc);
  }

  server_stand_in::ServerStandIn& server() { return platform_.server(); }

  // With the default empty context a call runs as the active account; tests pass one to pin a user
  // or bind a form.
  Error Call(std::string_view name, const sample::CallRequest* req, sample::CallResponse* resp,
             const Context& ctx = Context()) {
    return CallMethod(methods_, name, ctx, req, resp);
  }

  test::StandInPlatform platform_;
  test::TwoAccounts accounts_;
  // store_ and data_ point into accounts_, so they must stay declared after it.
  repo::Store* store_ = &accounts_.store();
  repo::testing::TempData& data_ = accounts_.data();
  MethodTable methods_;
};

TEST_F(PipelineTest, APostCarriesTokenTraceDescriptorSignatureAndMAC) {
  server().Reply(
      "POST", "/sample/v1/submit",
      {200, Envelope(R"({"name":"done","total":"7","items":[{"name":"a","count":2}]})")});
  sample::CallRequest req;
  // The blank and the ampersand need escaping in a form, so reading the same text back shows it
  // was encoded and decoded properly.
  req.set_app_id("app 1&2");
  // This is 2^63 + 5, which does not fit a signed 64-bit integer, so a signed conversion on the
  // way would show.
  req.set_big(9223372036854775813ull);
  req.add_ids(1);
  req.add_ids(2);
  req.add_ids(3);
  req.mutable_item()->set_name("x");
  // Set on purpose to zero, it must still be sent as "0", while flag and note, which are not set,
  // stay out of the form.
  req.set_level(0);
  sample::CallResponse resp;
  ASSERT_FALSE(Call("Submit", &req, &resp));
  EXPECT_EQ(resp.name(), "done");
  // The total arrived as the JSON string "7", so 64-bit numbers in quotes must decode.
  EXPECT_EQ(resp.total(), 7u);
  ASSERT_EQ(resp.items_size(), 1);

  ASSERT_EQ(server().RequestCount(), 1u);
  RecordedRequest got = server().Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.Header("User-Agent"), "LumPC-Main/" + buildinfo::Get().version);
  // Reads the values as a list to prove that the header was sent exactly once.
  std::vector<std::string> trace = got.HeaderValues("traceparent");
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_TRUE(test::FreshTraceparentForm(trace[0])) << trace[0];
  EXPECT_EQ(got.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_TRUE(got.Header("X-SMFP").empty());

  server_stand_in::ValueMap query = got.Query();
  ASSERT_EQ(query["X-UA"].size(), 1u);
  EXPECT_EQ(query["X-UA"][0], "PN=LumMac&UID=device-1&V=1&VID=42");

  server_stand_in::ValueMap form = got.Form();
  EXPECT_EQ(form["appId"], std::vector<std::string>{"app 1&2"});
  EXPECT_EQ(form["big"], std::vector<std::string>{"9223372036854775813"});
  EXPECT_EQ(form["ids"], std::vector<std::string>{"1,2,3"});
  EXPECT_EQ(form["item"], std::vector<std::string>{R"({"name":"x","count":0})"});
  // The request did not set sandbox, yet its false is sent, so the server does not take the
  // field's default of true.
  EXPECT_EQ(form["sandbox"], std::vector<std::string>{"false"});
  EXPECT_EQ(form["level"], std::vector<std::string>{"0"});
  EXPECT_EQ(form.count("flag"), 0u);
  EXPECT_EQ(form.count("note"), 0u);
  // The verifiers return an empty string for a good signature and some text otherwise, so
  // comparing with "" is the pass check here and below.
  EXPECT_EQ(
      server_stand_in::VerifyFormSignature(got, test::SignKeyText(LUMORA_TEST_SIGN_KEY_MAC_HEX)),
      "");
  EXPECT_EQ(server_stand_in::VerifyMacAuthorization(got, "kid-alice", "mac-key-secret-alice",
                                                    "hmac-sha-256", "443"),
            "");
  // The MAC covers the port the platform's gateway sees, never the URL's own.
  EXPECT_NE(
      server_stand_in::VerifyMacAuthorization(got, "kid-alice", "mac-key-secret-alice",
                                              "hmac-sha-256", std::to_string(server().Port())),
      "");
}

TEST_F(PipelineTest, AGetSendsItsParametersInTheQueryWithoutFormSignature) {
  server().Reply("GET", "/sample/v1/lookup", {200, Envelope(R"({"name":"n"})")});
  sample::CallRequest req;
  req.set_app_id("a");
  req.set_flag(true);
  req.set_sandbox(true);
  sample::CallResponse resp;
  ASSERT_FALSE(Call("Lookup", &req, &resp));
  RecordedRequest got = server().Requests().at(0);
  EXPECT_EQ(got.method, "GET");
  // The parameters of a GET are in its query, so the body must stay empty.
  EXPECT_EQ(got.body, "");
  server_stand_in::ValueMap query = got.Query();
  EXPECT_EQ(query["appId"], std::vector<std::string>{"a"});
  EXPECT_EQ(query["flag"], std::vector<std::string>{"true"});
  EXPECT_EQ(query["sandbox"], std::vector<std::string>{"true"});
  // The three names of the form signature must not leak into the query; a GET is authenticated by
  // the MAC header checked below.
  for (const char* k : {"sign", "time", "nonce"}) EXPECT_EQ(query.count(k), 0u) << k;
  EXPECT_EQ(got.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(server_stand_in::VerifyMacAuthorization(got, "kid-alice", "mac-key-secret-alice",
                                                    "hmac-sha-256"),
            "");
}

TEST_F(PipelineTest, AnEmptyPostCarriesOnlyTheFormSignature) {
  server().Reply("POST", "/sample/v1/submit", {200, Envelope("null")});
  sample::CallResponse resp;
  // Filled beforehand so that the clearing shows: without it the old name would survive a null
  // answer.
  resp.set_name("stale");
  ASSERT_FALSE(Call("Submit", nullptr, &resp));
  EXPECT_EQ(resp.name(), "");  // a JSON null as data leaves the message empty
  RecordedRequest got = server().Requests().at(0);
  server_stand_in::ValueMap form = got.Form();
  // With no request message the form holds just sign, time and nonce.
  EXPECT_EQ(form.size(), 3u);
  for (const char* k : {"sign", "time", "nonce"}) EXPECT_EQ(form.count(k), 1u) << k;
  EXPECT_EQ(
      server_stand_in::VerifyFormSignature(got, test::SignKeyText(LUMORA_TEST_SIGN_KEY_MAC_HEX)),
      "");
}

TEST_F(PipelineTest, AClockRefusalIsSentOnceMoreWithTheServersTime) {
  // Two hours ahead is far outside the 60-second tolerance, so a second request signed with the
  // old clock would fail the check.
  const std::int64_t server_now = UnixNow() + 7200;
  server().ReplySequence("POST", "/sample/v1/submit",
                         {{400, ErrorEnvelope("invalid_time", "clock skew", 0, server_now)},
                          {200, Envelope(R"({"name":"second"})")}});
  sample::CallResponse resp;
  ASSERT_FALSE(Call("Submit", nullptr, &resp));
  EXPECT_EQ(resp.name(), "second");
  std::vector<RecordedRequest> got = server().Requests();
  ASSERT_EQ(got.size(), 2u);
  std::int64_t first = std::stoll(got[0].Form()["time"].at(0));
  std::int64_t second = std::stoll(got[1].Form()["time"].at(0));
  // The first attempt still uses the local time, as SetUp left the offset at zero.
  EXPECT_LT(std::llabs(first - UnixNow()), 60);
  EXPECT_LT(std::llabs(second - server_now), 60);
  // A fresh nonce shows that the second request was signed anew and not resent as it was.
  EXPECT_NE(got[0].Form()["nonce"], got[1].Form()["nonce"]);
  // Both requests must verify, so changing the time without computing the signature again would be
  // caught.
  for (const RecordedRequest& r : got) {
    EXPECT_EQ(
        server_stand_in::VerifyFormSignature(r, test::SignKeyText(LUMORA_TEST_SIGN_KEY_MAC_HEX)),
        "");
    EXPECT_EQ(server_stand_in::VerifyMacAuthorization(r, "kid-alice", "mac-key-secret-alice",
                                                      "hmac-sha-256"),
              "");
  }
  std::string auth = got[1].Header("Authorization");
  std::string ts = test::AuthParam(auth, "ts");
  ASSERT_FALSE(ts.empty()) << auth;
  // The MAC header carries its own timestamp, which must follow the corrected clock as the form's
  // does.
  EXPECT_LT(std::llabs(std::stoll(ts) - server_now), 60);
}

TEST_F(PipelineTest, TwoClockRefusalsInARowEndAfterTwoRequests) {
  // The same refusal answers both attempts, so the count below shows where the retrying ends.
  server().Reply("POST", "/sample/v1/submit",
                 {400, ErrorEnvelope("invalid_time", "still wrong", 0, UnixNow() + 60)});
  sample::CallResponse resp;
  Error err = Call("Submit", nullptr, &resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(server().RequestCount(), 2u);
  const ServerError* se = AsServerError(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(KindName(se->type()), "INVALID_TIME");
  EXPECT_EQ(se->status_code(), 400);
  // The message gives kind and text; Format, checked next, adds the path.
  EXPECT_EQ(err.message(), "INVALID_TIME: still wrong");
  EXPECT_EQ(se->Format(), "API error /sample/v1/submit INVALID_TIME:still wrong");
  ASSERT_TRUE(se->method());
  EXPECT_EQ(se->method()->name, "Submit");
}

TEST_F(PipelineTest, ARejectedCredentialMarksTheActiveAccountForANewSignIn) {
  auto since = std::chrono::system_clock::now();
  // Mixed-case hexadecimal digits, expected in the log exactly as received.
  const std::string trace_id = "0123456789abcdefABCDEF0123456789";
  Answer refused{401, ErrorEnvelope("access_denied", "token expired")};
  refused.headers = {{"X-Lum-Auth-Trace-ID", trace_id}};
  server().Reply("POST", "/sample/v1/submit", refused);
  // Read before the call, because the rejection raises it and the log must name the revision the
  // request was made with.
  const std::uint64_t revision = store_->ActiveRevision();
  sample::CallResponse resp;
  Error err = Call("Submit", nullptr, &resp);
  ASSERT_TRUE(err);
  const ServerError* se = AsServerError(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->type(), kAccessDeniedKind);
  EXPECT_EQ(se->Code(), api_errors::kCodeUnauthorized);
  // Unlike a clock refusal, a rejected credential is not tried again.
  EXPECT_EQ(server().RequestCount(), 1u);

  std::optional<apis::lumpc::accounts::StoredUser> record = data_.Record(42);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status(), apis::lumpc::accounts::NEEDS_RELOGIN);
  // Marking the account raises the revision by one step, and bob's record, checked next, stays
  // available.
  EXPECT_EQ(store_->ActiveRevision(), revision + 1);
  EXPECT_EQ(data_.Record(43)->status(), apis::lumpc::accounts::AVAILABLE);

  // Limiting the search to records since the start keeps entries of earlier tests out of the
  // count.
  std::vector<logging::Log> logs =
      test::RecordsSince(since, "server_api.ObserveResponse", "upstream authentication rejected");
  ASSERT_EQ(logs.size(), 1u);
  const logging::Log& r = logs[0];
  EXPECT_EQ(r.level, logging::Level::kInfo);
  EXPECT_EQ(test::TextField(r, "credential_invalidated"), "true");
  EXPECT_EQ(test::TextField(r, "persistence_failed"), "false");
  EXPECT_EQ(test::TextField(r, "gateway_auth_trace_id"), trace_id);
  EXPECT_EQ(test::TextField(r, "request_has_credential"), "true");
  EXPECT_EQ(test::TextField(r, "request_user_matches_active"), "true");
  EXPECT_EQ(test::TextField(r, "multi_account"), "true");
  EXPECT_EQ(test::TextField(r, "authorization_present"), "true");
  EXPECT_EQ(test::TextField(r, "path"), "/sample/v1/submit");
  EXPECT_EQ(test::TextField(r, "request_account_revision"), std::to_string(revision));
  EXPECT_NE(test::TextField(r, "request_sequence"), "0");
}

TEST_F(PipelineTest, AForbiddenAnswerChangesNothing) {
  auto since = std::chrono::system_clock::now();
  Answer forbidden{403, ErrorEnvelope("forbidden", "no")};
  // The answer carries a trace id as in the rejection test, so the header by itself must not
  // invalidate an account.
  forbidden.headers = {{"X-Lum-Auth-Trace-ID", "0123456789abcdef0123456789abcdef"}};
  server().Reply("POST", "/sample/v1/submit", forbidden);
  const std::uint64_t revision = store_->ActiveRevision();
  sample::CallResponse resp;
  Error err = Call("Submit", nullptr, &resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(AsServerError(err)->Code(), api_errors::kCodeUnknown);
  // The account stays usable, the revision stands still and no rejection is logged.
  EXPECT_EQ(data_.Record(42)->status(), apis::lumpc::accounts::AVAILABLE);
  EXPECT_EQ(store_->ActiveRevision(), revision);
  EXPECT_TRUE(
      test::RecordsSince(since, "server_api.ObserveResponse", "upstream authentication rejected")
          .empty());
}

TEST_F(PipelineTest, AFailureBodyWithSecretsIsLoggedRedactedOnce) {
  auto since = std::chrono::system_clock::now();
  // Two secrets sit under telling names and the third inside free text, so redaction has to look
  // at names and at contents.
  server().Reply(
      "POST", "/sample/v1/submit",
      {500, R"({"success":false,"data":{"msg":"boom","access_token":"at-SECRET",)"
            R"("session":"s-SECRET","detail":"Authorization: Bearer abc.def-SECRET"}})"});
  sample::CallResponse resp;
  Error err = Call("Submit", nullptr, &resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(AsServerError(err)->status_code(), 500);
  std::vector<logging::Log> logs = test::RecordsSince(since, "server_api.HTTP", "request failed");
  // One record, so the failure is not reported twice on its way to the caller.
  ASSERT_EQ(logs.size(), 1u);
  std::string content = test::TextField(logs[0], "response_content");
  EXPECT_THAT(content, HasSubstr("\"access_token\":\"[redacted]\""));
  // The member stays and its value is replaced, so the log still shows the shape of the answer.
  EXPECT_THAT(content, HasSubstr("\"session\":\"[redacted]\""));
  EXPECT_THAT(content, HasSubstr("\"detail\":\"Authorization: [redacted]\""));
  EXPECT_THAT(content, Not(HasSubstr("SECRET")));
  EXPECT_EQ(test::TextField(logs[0], "status_code"), "500");

  // The exchange's debug entry is redacted by the same rules.
  std::vector<logging::Log> debug =
      test::RecordsSince(since, "server_api", "send request for Lumora API");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_THAT(test::TextField(debug[0], "response_body"), Not(HasSubstr("SECRET")));
  // The query holds X-UA with the device id, which has to be hidden as well.
  EXPECT_THAT(test::TextField(debug[0], "query"), Not(HasSubstr("device-1")));
}

TEST_F(PipelineTest, APinnedUserRunsWithItsOwnAccount) {
  server().Reply("POST", "/sample/v1/submit", {200, Envelope("{}")});
  sample::CallResponse resp;
  // Alice is still the active account, so signing with bob's key shows that the context decides.
  ASSERT_FALSE(Call("Submit", nullptr, &resp, ContextWithUserID(Context(), 43)));
  RecordedRequest got = server().Requests().at(0);
  EXPECT_EQ(
      server_stand_in::VerifyMacAuthorization(got, "kid-bob", "mac-key-secret-bob", "hmac-sha-256"),
      "");
  EXPECT_THAT(got.Query()["X-UA"].at(0), HasSubstr("VID=43"));

  // A user the store does not know: nothing is sent.
  server().ClearRequests();
  // The binding fails before sending. Its error comes back unwrapped, so errors::Is can still
  // recognise it.
  Error err = Call("Submit", nullptr, &resp, ContextWithUserID(Context(), 99));
  EXPECT_TRUE(errors::Is(err, repo::ErrNoCredential));
  EXPECT_EQ(api_errors::GetCode(err), api_errors::kCodeUnauthorized);
  EXPECT_EQ(server().RequestCount(), 0u);
}

TEST_F(PipelineTest, AnswersAndLocalFailuresBecomeServerErrors) {
  // The columns after the answer are what the ServerError must report. A status of 0 means the
  // failure arose locally, after a 200 answer.
  struct Case {
    std::string name;
    Answer answer;
    int status;
    std::int32_t kind;
    std::int32_t business_code;
    std::string msg;  // a substring
  } cases[] = {
      {"html", {502, "<html><body>Bad gateway</body></html>", "text/html"}, 502, 0, 0, "parse"},
      {"business",
       {400, ErrorEnvelope("business_code_error", "not yet", 450001)},
       400,
       18,
       450001,
       "not yet"},
      {"unknown kind", {400, ErrorEnvelope("brand_new_kind", "m", 7)}, 400, 0, 7, "m"},
      {"no data", {200, R"({"success":true,"now":0})"}, 0, 0, 0, "unexpected end of JSON input"},
      {"created", {201, Envelope("{}")}, 201, 0, 0, ""},
  };
  for (const Case& c : cases) {
    // Each case sets a new answer for the same route, which must take over from the previous one.
    server().Reply("POST", "/sample/v1/submit", c.answer);
    sample::CallResponse resp;
    Error err = Call("Submit", nullptr, &resp);
    ASSERT_TRUE(err) << c.name;
    const ServerError* se = AsServerError(err);
    ASSERT_NE(se, nullptr) << c.name;
    EXPECT_EQ(se->status_code(), c.status) << c.name;
    // An unknown kind name maps to 0, while the business code 7 and the message are kept.
    EXPECT_EQ(se->type(), c.kind) << c.name;
    EXPECT_EQ(se->business_code(), c.business_code) << c.name;
    EXPECT_THAT(se->msg(), HasSubstr(c.msg)) << c.name;
    EXPECT_TRUE(se->metadata().empty()) << c.name;
  }
  // The null response is not touched, because the name lookup fails first. The error is a plain
  // one, not a ServerError.
  Error missing = Call("Nope", nullptr, nullptr);
  EXPECT_EQ(missing.message(), "method Nope not found");
  EXPECT_EQ(AsServerError(missing), nullptr);
}

TEST_F(PipelineTest, TheServerClockComesFromNow) {
  server().Reply("POST", "/sample/v1/submit", {200, Envelope("{}", 0)});
  sample::CallResponse resp;
  // A non-zero start value, so an offset wrongly reset by a "now" of 0 would be seen.
  core::timex::SetServerTimeOffset(5s);
  ASSERT_FALSE(Call("Submit", nullptr, &resp));
  EXPECT_EQ(core::timex::ServerTimeOffset(), 5s);  // "now" 0: unchanged
  server().Reply("POST", "/sample/v1/submit", {200, Envelope("{}", UnixNow() - 3600)});
  ASSERT_FALSE(Call("Submit", nullptr, &resp));
  // A server one hour behind gives about -3600 seconds; the margin of 60 allows for whole-second
  // rounding and the time the test takes.
  EXPECT_NEAR(
      std::chrono::duration_cast<std::chrono::seconds>(core::timex::ServerTimeOffset()).count(),
      -3600, 60);
}

TEST_F(PipelineTest, AnExplicitFormIsSentAsItIsAndNeedsPOST) {
  server().Reply("POST", "/sample/v1/submit", {200, Envelope("{}")});
  // The names are given out of order and need no counterpart in the message type, since the form
  // bypasses the schema.
  Context ctx =
      WithFormBody(Context(), {{"metadata", {"[]"}}, {"app_id", {"9"}}, {"revision", {"2"}}});
  sample::CallRequest req;
  // Set so that its absence from the form shows that the message was not merged in.
  req.set_note("ignored");
  sample::CallResponse resp;
  ASSERT_FALSE(Call("Submit", &req, &resp, ctx));
  server_stand_in::ValueMap form = server().Requests().at(0).Form();
  EXPECT_EQ(form["metadata"], std::vector<std::string>{"[]"});
  EXPECT_EQ(form.count("note"), 0u);
  EXPECT_EQ(form.size(), 6u);  // app_id, metadata, revision + the signature

  server().ClearRequests();
  // Lookup is a GET, so the bound form is refused before a request is made, as the count of zero
  // confirms.
  Error err = Call("Lookup", &req, &resp, ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(AsServerError(err)->msg(), "explicit form requires POST");
  EXPECT_EQ(server().RequestCount(), 0u);
}

// The false rows probe the edges: "/oauth" lacks the final slash of its prefix, and "/bind/more"
// has the sensitive path in the middle, not at the end.
TEST(ShouldRedactBodyTest, SensitivePaths) {
  struct Case {
    const char* path;
    bool redact;
  } cases[] = {
      {"/passport/v1/login", true},          {"/oauth/token", true},          {"/phone/code", true},
      {"/x/epic/account/v1/bind", true},     {"/epic/account/v1/bind", true}, {"/oauth", false},
      {"/epic/account/v1/bind/more", false}, {"/sample/v1/submit", false},
  };
  for (const Case& c : cases) {
    Result<http::Request> r = http::NewRequest({}, "POST", std::string("https://h") + c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(ShouldRedactBody(*r), c.redact) << c.path;
  }
  // The path "/a" matches no rule, so the mark in the context alone must cause the redaction, and
  // for a GET too.
  Result<http::Request> r = http::NewRequest(WithSensitiveBody({}), "GET", "https://h/a");
  EXPECT_TRUE(ShouldRedactBody(*r));
}

}  // namespace
}  // namespace lumora::server_api
