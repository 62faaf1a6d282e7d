#include "lumsdk/pcsdk_api/pcsdk_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apis/lumpc/accounts/accounts.pb.h"
#include "core/timex/timex.h"
#include "lumsdk/common/common.h"
#include "lumsdk/lumsdk/testing/accounts.h"
#include "lumsdk/pcsdk_api/testdata/pcsdk_sample.pb.h"
#include "server_api/server_api/identity.h"
#include "server_api/server_api/test_support.h"

namespace lumora::lumsdk::pcsdk_api {
namespace {

namespace sample = lumora::pcsdk_sample;
namespace repo = settings::account_repo;
namespace test = server_api::test;
using server_stand_in::Answer;
using server_stand_in::Envelope;
using server_stand_in::ErrorEnvelope;
using server_stand_in::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The two null slots leave these routes unbound, so SendRequest has no declared types to hold the
// messages to and the sample pair can travel on either verb.
const MethodDesc kGet{"Lookup", "GET", "/sample/v1/lookup", nullptr, nullptr};
const MethodDesc kPost{"Submit", "POST", "/sample/v1/submit", nullptr, nullptr};

// A multi-account build (this one) with alice (42, active) and bob (43), and
// the stand-in as the SDK server API's origin.
class PcSdkApiTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a platform
  // that did not start. The zero offset is also the baseline that
  // AnswersBecomeMessagesOrErrorsWithTheirCodes compares with after its last answer.
  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    ASSERT_TRUE(buildinfo::SupportsMultiAccount());
    core::timex::SetServerTimeOffset(0ns);
    ASSERT_EQ(store_->ActiveUserID(), 42u);
  }

  server_stand_in::ServerStandIn& server() { return platform_.server(); }

  // An empty client_id still goes through WithCommonParams but adds no pair to the query; the "no
  // client id" case depends on that.
  Error Call(const MethodDesc& desc, const sample::SampleRequest* req, sample::SampleResponse* resp,
             const Context& ctx = Context(), std::string client_id = "client-7") {
    return SendRequest(ctx, desc, req, resp, {WithCommonParams({std::move(client_id)})});
  }

  // The request's signature and authorisation are those of `kid`.
  void ExpectSigned(const RecordedRequest& got, const std::string& name = "alice") {
    // Both verifiers return a text that is empty when the check passes, hence the comparison with
    // "". The name picks the expected credential: "alice" gives "kid-alice" and
    // "mac-key-secret-alice", so a request authorised for bob would fail here.
    EXPECT_EQ(server_stand_in::VerifyHeaderSignature(
                  got, test::SignKeyText(LUMORA_TEST_SIGN_KEY_MAC_HEX)),
              "");
    EXPECT_EQ(server_stand_in::VerifyMacAuthorization(got, "kid-" + name, "mac-key-secret-" + name,
                                                      "hmac-sha-256"),
              "");
  }

  // Declaration order matters, because members are built from top to bottom and destroyed in
  // reverse. The build info must be in force before the platform and the accounts are made, store_
  // and data_ refer into accounts_, and host_ reads platform_.
  buildinfo::testing::ScopedBuildInfo build_{lumsdk::testing::MultiAccountBuild()};
  test::StandInPlatform platform_;
  test::TwoAccounts accounts_;
  repo::Store* store_ = &accounts_.store();
  repo::testing::TempData& data_ = accounts_.data();
  // The ok() check avoids asking for the address of a platform that did not start; SetUp then
  // reports the failure.
  testing::ScopedHost host_{platform_.ok() ? platform_.server().BaseURL() : std::string()};
};

// The raw query without its X-UA pair (the first one).
std::string QueryAfterXUA(const RecordedRequest& got) {
  // X-UA comes first because a capital X sorts before the lower-case keys in byte order.
  // "X-UA=p&client_id=c" gives "client_id=c", and a query without '&' gives an empty text. This is
  // an EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(got.raw_query.rfind("X-UA=", 0), 0u) << got.raw_query;
  auto amp = got.raw_query.find('&');
  return amp == std::string::npos ? std::string() : got.raw_query.substr(amp + 1);
}

TEST_F(PcSdkApiTest, AGetCarriesNonZeroFieldsInByteOrderSignedAndAuthorised) {
  server().Reply("GET", "/sample/v1/lookup", {200, Envelope(R"({"name":"n","total":3})")});
  sample::SampleRequest req;
  // The empty element is dropped when the list is joined: "a", "", "b" become "a,b", which is
  // encoded as a%2Cb.
  req.add_ids("a");
  req.add_ids("");
  req.add_ids("b");
  // The float is widened to double before it is printed, so 0.1f appears as 0.10000000149011612
  // and not as 0.1.
  req.set_ratio(0.1f);
  // Large enough that common number formatting would switch to an exponent; the query must show a
  // 1 followed by 21 zeros.
  req.set_big(1e21);
  req.set_kind(sample::KIND_FRIEND);
  req.set_renamed("r v");
  req.set_limit(0);  // a set optional is sent even at 0
  // Unlike limit, flag and level do not count as set when they hold zero, so neither key may
  // appear in the expected query.
  req.set_flag(false);
  req.set_level(0);
  sample::SampleResponse resp;
  ASSERT_FALSE(Call(kGet, &req, &resp));
  EXPECT_EQ(resp.name(), "n");
  EXPECT_EQ(resp.total(), 3u);

  ASSERT_EQ(server().RequestCount(), 1u);
  RecordedRequest got = server().Requests()[0];
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  // client_id is sorted in among the fields rather than kept in front of them. The field renamed
  // travels as form_key with its space written as '+', and the enum goes out as its number, 2.
  EXPECT_EQ(QueryAfterXUA(got),
            "big=1000000000000000000000&client_id=client-7&form_key=r+v&ids=a%2Cb&kind=2&"
            "limit=0&ratio=0.10000000149011612");
  // The X-UA is the bound account's.
  EXPECT_EQ(got.Query()["X-UA"].at(0), "PN=LumMac&UID=device-1&V=1&VID=42");
  ExpectSigned(got);
}

TEST_F(PcSdkApiTest, GetQueriesOfEmptyListsZeroMessagesAndNoClientId) {
  server().Reply("GET", "/sample/v1/lookup", {200, Envelope("{}")});
  struct Case {
    std::string name;
    std::function<void(sample::SampleRequest&)> fill;
    std::string client_id;
    std::string want;  // after X-UA
  };
  // Compare the first row with the third: an untouched list adds nothing, while a list holding one
  // empty text counts as non-zero, so its key is sent, and the join then leaves no value after
  // "ids=".
  const std::vector<Case> cases = {
      {"zero fields", [](sample::SampleRequest&) {}, "c", "client_id=c"},
      {"no client id", [](sample::SampleRequest&) {}, "", ""},
      {"a list of empty texts sends its key empty", [](sample::SampleRequest& r) { r.add_ids(""); },
       "c", "client_id=c&ids="},
      {"bool, negative number, text",
       [](sample::SampleRequest& r) {
         r.set_flag(true);
         r.set_level(-5);
         r.set_note("x&y");
         // The largest 64-bit unsigned value, 2^64 - 1. A detour through a signed type would print
         // -1, and one through a double would lose the last digits.
         r.set_count(18446744073709551615ull);
       },
       "c", "client_id=c&count=18446744073709551615&flag=true&level=-5&note=x%26y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing drops the recorded requests but keeps the registered answer, so the count of 1 and
    // index 0 below refer to this case alone.
    server().ClearRequests();
    sample::SampleRequest req;
    c.fill(req);
    sample::SampleResponse resp;
    ASSERT_FALSE(Call(kGet, &req, &resp, Context(), c.client_id));
    ASSERT_EQ(server().RequestCount(), 1u);
    EXPECT_EQ(QueryAfterXUA(server().Requests()[0]), c.want);
  }
  // No message at all: X-UA and client_id.
  server().ClearRequests();
  sample::SampleResponse resp;
  ASSERT_FALSE(Call(kGet, nullptr, &resp));
  EXPECT_EQ(QueryAfterXUA(server().Requests().at(0)), "client_id=client-7");
}

TEST_F(PcSdkApiTest, APostCarriesTheWholeRequestAsJsonAndOnlyXUAAndClientIdInItsQuery) {
  server().Reply("POST", "/sample/v1/submit", {200, Envelope(R"({"scopes":["a"]})")});
  sample::SampleRequest req;
  req.set_note("hello");
  req.set_kind(sample::KIND_FRIEND);
  // The element gets a name but no tags, which provides the nested empty list checked further
  // down.
  req.mutable_items()->Add()->set_name("i");
  sample::SampleResponse resp;
  ASSERT_FALSE(Call(kPost, &req, &resp));
  ASSERT_EQ(resp.scopes_size(), 1);

  RecordedRequest got = server().Requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(QueryAfterXUA(got), "client_id=client-7");
  ExpectSigned(got);
  nlohmann::json body = nlohmann::json::parse(got.body);
  EXPECT_EQ(body["note"], "hello");
  // In a JSON body the enum goes out as text, whereas the GET test sees the same value as the
  // number 2.
  EXPECT_EQ(body["kind"], "kind_friend");
  // Every key is present: an empty list is [], at any depth, and an absent
  // message null.
  EXPECT_EQ(body["ids"], nlohmann::json::array());
  EXPECT_TRUE(body["item"].is_null());
  EXPECT_EQ(body["items"][0]["tags"], nlohmann::json::array());
  EXPECT_EQ(body["ratio"], 0);
  EXPECT_EQ(body["flag"], false);
  EXPECT_EQ(body.size(),
            static_cast<std::size_t>(sample::SampleRequest::descriptor()->field_count()));
}

TEST_F(PcSdkApiTest, AnswersBecomeMessagesOrErrorsWithTheirCodes) {
  struct Case {
    std::string name;
    Answer answer;
    std::int64_t code;  // 0: success
    std::string message;
  };
  // The envelope decides the result, not the HTTP status: several errors arrive with status 200.
  // Kinds are matched with regard to case, so "Forbidden" falls to the general code 1 while
  // "forbidden" gives 6. A business code is passed through unchanged (40123). A null "data" is
  // still readable, as an error with code 1 or as an empty success, but a missing "data" makes the
  // whole answer unreadable and gives 8.
  const std::vector<Case> cases = {
      {"html bad gateway",
       {502, "<html><body>502 Bad Gateway</body></html>", "text/html"},
       8,
       "internal server error"},
      {"empty body", {200, "", "text/plain"}, 8, "internal server error"},
      {"kind Forbidden", {403, ErrorEnvelope("Forbidden", "no")}, 1, "no"},
      {"kind forbidden", {403, ErrorEnvelope("forbidden", "nope")}, 6, "nope"},
      {"kind invalid_time", {200, ErrorEnvelope("invalid_time", "clock")}, 9, "clock"},
      {"kind insufficient_scope", {200, ErrorEnvelope("insufficient_scope", "s")}, 12, "s"},
      {"empty kind", {200, ErrorEnvelope("", "m")}, 1, "m"},
      {"business code", {200, ErrorEnvelope("business_code_error", "busy", 40123)}, 40123, "busy"},
      {"error data null", {200, R"({"success":false,"data":null})"}, 1, ""},
      {"error without data", {200, R"({"success":false})"}, 8, "internal server error"},
      {"data null", {200, R"({"success":true,"now":5,"data":null})"}, 0, ""},
      {"unknown keys", {200, Envelope(R"({"name":"k","other":{"x":1}})")}, 0, ""},
      {"success without data", {200, R"({"success":true,"now":1})"}, 8, "internal server error"},
      {"data of the wrong type",
       {200, R"({"success":true,"data":"text"})"},
       8,
       "internal server error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().Reply("GET", "/sample/v1/lookup", c.answer);
    sample::SampleResponse resp;
    // The old value shows that the response is cleared in every case: after a failure the name is
    // empty, and after a success it holds only what the answer carried.
    resp.set_name("stale");
    Error err = Call(kGet, nullptr, &resp);
    if (c.code == 0) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(resp.name(), c.name == "unknown keys" ? "k" : "");
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(common::SdkCode(err), c.code);
    EXPECT_EQ(common::SdkMessage(err), c.message);
    EXPECT_EQ(resp.name(), "");
  }
  // The envelope's clock never moves the offset.
  EXPECT_EQ(core::timex::ServerTimeOffset(), 0ns);
}

TEST_F(PcSdkApiTest, AnUnreadableAnswerLeavesOneErrorLogWithThePageMasked) {
  // Taken before the call, so that the search below covers the records this call writes.
  auto since = std::chrono::system_clock::now();
  server().Reply("GET", "/sample/v1/lookup",
                 {502, "<html>502 Bad Gateway, ask ops@example.com</html>", "text/html"});
  sample::SampleResponse resp;
  Error err = Call(kGet, nullptr, &resp);
  EXPECT_TRUE(errors::Is(err, common::InternalServerError));
  std::vector<logging::Log> logs =
      test::RecordsSince(since, "", "failed to unmarshal LumServerResponse");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, logging::Level::kError);
  // The page text stays in the record for diagnosis, and only the mail address inside it is
  // masked.
  EXPECT_THAT(test::TextField(logs[0], "data"), HasSubstr("502 Bad Gateway"));
  EXPECT_THAT(test::TextField(logs[0], "data"), Not(HasSubstr("ops@example.com")));
  EXPECT_NE(test::TextField(logs[0], "err"), "");
}

TEST_F(PcSdkApiTest, TheDebugLineMasksIdsCredentialsAndPersonalData) {
  auto since = std::chrono::system_clock::now();
  server().Reply("POST", "/sample/v1/submit",
                 {200, Envelope(R"({"name":"n","openid":"oid-secret-1","union_id":"uid-secret-2",)"
                                R"("access_token":"tok-secret-3","mail":"me@example.com"})")});
  sample::SampleRequest req;
  // Personal data inside free text, under a harmless key: masking by key name alone would let both
  // values through.
  req.set_note("call 13812345678 or write to player@example.com");
  sample::SampleResponse resp;
  ASSERT_FALSE(Call(kPost, &req, &resp));
  std::vector<logging::Log> logs =
      test::RecordsSince(since, "pcsdk_api", "send request for PCSDK API");
  ASSERT_EQ(logs.size(), 1u);
  const logging::Log& r = logs[0];
  EXPECT_EQ(r.level, logging::Level::kDebug);
  EXPECT_EQ(test::TextField(r, "method"), "POST");
  EXPECT_EQ(test::TextField(r, "path"), "/sample/v1/submit");
  EXPECT_EQ(test::TextField(r, "status_code"), "200");
  const std::string all = test::TextField(r, "query") + test::TextField(r, "request_body") +
                          test::TextField(r, "response_body");
  // The X-UA value is form-encoded in the logged query, so its '=' appears as %3D; searching for
  // "VID=42" would match nothing. The last two entries belong to the authorisation header and must
  // not reach these fields either.
  for (const char* secret :
       {"device-1", "VID%3D42", "oid-secret-1", "uid-secret-2", "tok-secret-3", "me@example.com",
        "13812345678", "player@example.com", "mac-key-secret", "kid-alice"}) {
    EXPECT_THAT(all, Not(HasSubstr(secret))) << secret;
  }
  // Masking works on single values: the client id, the platform part of X-UA and ordinary response
  // fields must remain readable.
  EXPECT_THAT(test::TextField(r, "query"), HasSubstr("client_id=client-7"));
  EXPECT_THAT(test::TextField(r, "query"), HasSubstr("PN%3DLumMac"));
  EXPECT_THAT(test::TextField(r, "response_body"), HasSubstr("\"name\":\"n\""));
}

TEST_F(PcSdkApiTest, ARejectedCredentialGivesCode2AndMarksTheRevisionRejected) {
  server().Reply("GET", "/sample/v1/lookup", {401, ErrorEnvelope("access_denied", "expired")});
  // Read before the call, because the 401 itself moves the revision on by one.
  const std::uint64_t revision = store_->ActiveRevision();
  sample::SampleResponse resp;
  Error err = Call(kGet, nullptr, &resp,
                   server_api::ContextWithReference(Context(), store_->ReferenceForUser(42)));
  EXPECT_EQ(common::SdkCode(err), 2);
  // The code comes from the error kind, but the message is the server's own text, not the fixed
  // "unauthorized" of a local failure.
  EXPECT_EQ(common::SdkMessage(err), "expired");
  EXPECT_EQ(server().RequestCount(), 1u);
  EXPECT_EQ(data_.Record(42)->status(), apis::lumpc::accounts::NEEDS_RELOGIN);
  EXPECT_EQ(store_->ActiveRevision(), revision + 1);
}

TEST_F(PcSdkApiTest, LocalFailuresSendNothingOrMapToTheirCodes) {
  sample::SampleResponse resp;
  // The session's account (pinned, as the SDK server pins it) has signed out:
  // nothing is sent.
  ASSERT_TRUE(store_->LogoutWithUsage(43, {}, {}));
  // Alice is still signed in and active, so an error here also shows that a pinned account does
  // not fall back to the active one.
  Error err = Call(kGet, nullptr, &resp, server_api::ContextWithUserID(Context(), 43));
  EXPECT_TRUE(errors::Is(err, common::UnauthorizedError));
  EXPECT_EQ(common::SdkCode(err), 2);
  EXPECT_EQ(common::SdkMessage(err), "unauthorized");
  EXPECT_EQ(server().RequestCount(), 0u);

  // An origin that is no URL: nothing is sent.
  {
    testing::ScopedHost bad("not a url");
    err = Call(kGet, nullptr, &resp);
    EXPECT_TRUE(errors::Is(err, common::InternalServerError));
  }
  EXPECT_EQ(server().RequestCount(), 0u);

  // A context that ends while the request is in flight.
  Answer slow{200, Envelope("{}")};
  // The delay is far longer than the 200 ms limit below, so the context ends first and the answer
  // cannot win the race.
  slow.delay = 3s;
  server().Reply("GET", "/sample/v1/lookup", slow);
  auto [ctx, cancel] = context::WithTimeout(Context(), 200ms);
  err = Call(kGet, nullptr, &resp, ctx);
  EXPECT_TRUE(errors::Is(err, common::NetworkError)) << err.message();
  EXPECT_EQ(common::SdkCode(err), 10);

  // Nobody listening.
  {
    // A well-formed address that refuses connections: it passes the address check that "not a url"
    // fails, so the error is code 10 and not 8.
    testing::ScopedHost closed("https://127.0.0.1:1");
    err = Call(kGet, nullptr, &resp);
    EXPECT_EQ(common::SdkCode(err), 10) << err.message();
  }
}

}  // namespace
}  // namespace lumora::lumsdk::pcsdk_api
