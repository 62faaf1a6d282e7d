#include "server_api/server_api/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "server_api/server_api/pipeline.h"
#include "server_api/server_api/test_support.h"

namespace lumora::server_api {
namespace {

namespace repo = settings::account_repo;
using server_stand_in::Answer;
using server_stand_in::Envelope;
using server_stand_in::ErrorEnvelope;
using ::testing::HasSubstr;

// With the default context nobody is pinned, so the request runs for the active account. The tests
// using this helper hand the request to the identity functions directly and do not send it.
http::Request Req(Context ctx = {}, std::string url = "https://h/a") {
  Result<http::Request> r = http::NewRequest(std::move(ctx), "GET", url);
  EXPECT_TRUE(r);
  return std::move(*r);
}

// Built anew for each test, so a switch of the active account in one test does not reach the next.
// The accounts are constructed after the platform and destroyed before it.
class IdentityTest : public ::testing::Test {
 protected:
  test::StandInPlatform platform_;
  test::TwoAccounts accounts_;
};

TEST_F(IdentityTest, PinnedUsersAndReferencesClearEachOther) {
  repo::Reference bob = accounts_.store().ReferenceForUser(43);
  Context ctx = ContextWithReference(ContextWithUserID(Context(), 42), bob);
  // The reference belongs to 43 and the pin named 42, so the later binding wins and the pin is
  // gone. Pinning 42 again below removes the reference in the same way.
  EXPECT_FALSE(PinnedUserID(ctx));
  EXPECT_EQ(ReferenceFromContext(ctx)->UserID(), 43u);
  ctx = ContextWithUserID(ctx, 42);
  EXPECT_EQ(*PinnedUserID(ctx), 42u);
  EXPECT_FALSE(ReferenceFromContext(ctx));
  // The same user's bindings stay together.
  ctx = ContextWithReference(ContextWithUserID(Context(), 43), bob);
  EXPECT_EQ(*PinnedUserID(ctx), 43u);
  EXPECT_TRUE(ReferenceFromContext(ctx));
  EXPECT_EQ(AccountUserID(ctx), 43u);
  // An empty context has neither pin nor reference and falls back to the active account, 42.
  EXPECT_EQ(AccountUserID(Context()), 42u);
}

// Binding a user and its reference at once gives what the two steps give,
// whatever the parent held.
TEST_F(IdentityTest, UserAndReferenceTogetherAreTheTwoStepsInOne) {
  repo::Reference alice = accounts_.store().ReferenceForUser(42);
  repo::Reference bob = accounts_.store().ReferenceForUser(43);
  // The parents hold nothing, a pin of either user, a reference alone, and a pin with its
  // reference. With two references to bind, that gives ten comparisons, including those where the
  // parent's user must be displaced.
  const std::vector<Context> parents = {
      Context(), ContextWithUserID(Context(), 42), ContextWithUserID(Context(), 43),
      ContextWithReference(Context(), alice),
      ContextWithReference(ContextWithUserID(Context(), 43), bob)};
  for (std::size_t i = 0; i < parents.size(); ++i) {
    SCOPED_TRACE(i);
    for (const repo::Reference& ref : {alice, bob}) {
      const Context two = ContextWithReference(ContextWithUserID(parents[i], ref.UserID()), ref);
      const Context one = ContextWithUserAndReference(parents[i], ref);
      EXPECT_EQ(PinnedUserID(one), PinnedUserID(two));
      // Both must hold a reference before the credential comparison below dereferences them.
      ASSERT_TRUE(ReferenceFromContext(one));
      ASSERT_TRUE(ReferenceFromContext(two));
      EXPECT_TRUE(ReferenceFromContext(one)->SameCredential(*ReferenceFromContext(two)));
      EXPECT_EQ(AccountUserID(one), AccountUserID(two));
    }
  }
}

TEST_F(IdentityTest, ACaptureIsMadeOnceAndOutlivesASwitch) {
  http::Request req = Req();
  // An `Error` tests true when it holds a failure, so ASSERT_FALSE means the capture succeeded.
  ASSERT_FALSE(CaptureIdentity(req));
  repo::Snapshot first = RequestIdentity(req);
  EXPECT_EQ(first.user_id, 42u);
  ASSERT_TRUE(first.credential);
  EXPECT_EQ(first.credential->kid, "kid-alice");
  std::string xua = RequestXUA(req);
  EXPECT_THAT(xua, HasSubstr("VID=42"));

  repo::testing::FakePlatform platform;
  platform.Accept(repo::testing::Token("bob"), 43);
  ASSERT_TRUE(accounts_.store().Activate(Context(), 43, platform.Func(), [] { return false; }));
  // The active account is now 43, but this request already carries its snapshot, so a second
  // capture must leave user, credential and X-UA as they were.
  ASSERT_FALSE(CaptureIdentity(req));
  EXPECT_EQ(RequestIdentity(req).user_id, 42u);
  EXPECT_EQ(RequestXUA(req), xua);
  EXPECT_EQ(RequestIdentity(*&req).credential->kid, "kid-alice");
  // A new request runs for the new active account.
  http::Request next = Req();
  EXPECT_EQ(RequestIdentity(next).user_id, 43u);
}

TEST_F(IdentityTest, SingleAccountBuildsUseTheSettingsUser) {
  buildinfo::testing::ScopedBuildInfo global(test::BuildWith("global", "lumpc", "rel"));
  Deps deps;
  deps.user_id = [] { return std::string("77"); };
  deps.access_token = []() -> std::optional<repo::AccessToken> {
    return repo::AccessToken{"kid-s", "at", "mac", "mk", "hmac-sha-1"};
  };
  testing::ScopedDeps scoped(deps);
  // The pinned 5 names no stored account and must be ignored: the identity comes from the settings
  // user "77", parsed to 77, together with the settings credential.
  http::Request req = Req(ContextWithUserID(Context(), 5));  // no account checks here
  ASSERT_FALSE(CaptureIdentity(req));
  repo::Snapshot s = RequestIdentity(req);
  EXPECT_EQ(s.user_id, 77u);
  EXPECT_EQ(s.credential->kid, "kid-s");
}

TEST_F(IdentityTest, GatewayTraceIdsMustBe32HexDigits) {
  // Lengths 31 and 33 fail on size, and 31 letters plus "g" has the right size but a character
  // that is not hexadecimal. The mixed-case value passes and is logged with its case unchanged.
  struct Case {
    std::string header, logged;
  } cases[] = {{std::string(31, 'a'), ""},
               {std::string(33, 'a'), ""},
               {std::string(31, 'a') + "g", ""},
               {"0123456789ABCDEF0123456789abcdef", "0123456789ABCDEF0123456789abcdef"}};
  for (const Case& c : cases) {
    // Taken inside the loop so that the record search below skips the entries of earlier cases.
    auto since = std::chrono::system_clock::now();
    http::Request req = Req(Context(), "https://h/trace-" + std::to_string(c.header.size()));
    http::Response resp;
    resp.status = 401;
    resp.header.Set("X-Lum-Auth-Trace-ID", c.header);
    // Nothing to invalidate: the snapshot's credential is no stored one.
    repo::Snapshot stale;
    stale.user_id = 42;
    // The user id matches a stored account but the credential does not, so the 401 must not mark
    // alice's account.
    stale.credential = repo::AccessToken{"old", "at", "mac", "mk", "hmac-sha-256"};
    req.ctx = ContextWithIdentity(Context(), stale);
    ObserveResponse(req, &resp);
    std::vector<logging::Log> logs =
        test::RecordsSince(since, "server_api.ObserveResponse", "upstream authentication rejected");
    ASSERT_EQ(logs.size(), 1u) << c.header;
    EXPECT_EQ(test::TextField(logs[0], "gateway_auth_trace_id"), c.logged);
    EXPECT_EQ(test::TextField(logs[0], "credential_invalidated"), "false");
    EXPECT_EQ(test::TextField(logs[0], "final_request_available"), "false");
  }
  EXPECT_EQ(accounts_.store().ActiveRevision(), 2u);  // the first login only; nothing marked
}

TEST_F(IdentityTest, RequestWithCredentialResendsAfterAClockRefusal) {
  ASSERT_TRUE(platform_.ok());
  auto& server = platform_.server();
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // The first answer refuses the call and reports a server clock 30 seconds ahead; the second is
  // the one the caller must receive.
  server.ReplySequence("GET", "/user-profile/v1/me",
                       {{400, ErrorEnvelope("invalid_time", "clock", 0, now + 30)},
                        {200, Envelope(R"({"id":"9"})")}});
  repo::AccessToken token{"kid-new", "at", "mac", "mk-new", "hmac-sha-256"};
  Result<RawAnswer> answer = RequestWithCredential(Context(), "GET", "/user-profile/v1/me", token);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_THAT(answer->body, HasSubstr("\"9\""));
  std::vector<server_stand_in::RecordedRequest> got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    // Checked for both calls, so the resend must carry a valid signature made with the given key
    // too, not a stored account's.
    EXPECT_EQ(server_stand_in::VerifyMacAuthorization(r, "kid-new", "mk-new", "hmac-sha-256"), "");
    std::string xua = r.Query()["X-UA"].at(0);
    EXPECT_THAT(xua, ::testing::Not(HasSubstr("VID")));
  }
}

}  // namespace
}  // namespace lumora::server_api
