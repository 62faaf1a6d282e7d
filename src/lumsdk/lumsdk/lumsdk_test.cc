#include "lumsdk/lumsdk/lumsdk.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/api_errors/api_errors.h"
#include "core/timex/timex.h"
#include "lumsdk/lumsdk/testing/accounts.h"
#include "server_api/server_api/identity.h"
#include "server_api/server_api/test_support.h"

namespace lumora::lumsdk {
namespace {

namespace repo = settings::account_repo;
namespace test = server_api::test;
using server_stand_in::Envelope;
using server_stand_in::ErrorEnvelope;
using namespace std::chrono_literals;

constexpr const char* kInitPath = "/pcsdk/core/v1/sdk-init";

// Cuts to whole seconds, so the result is never later than asked: at 1000.7 s, 240 s ahead gives
// 1240, which is only 239.3 s away.
std::int64_t UnixIn(std::chrono::seconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (core::timex::Now() + d).time_since_epoch())
      .count();
}

// `urls` is raw JSON. Left empty, the reply has no sdk_open_urls at all, while "{}" sends the
// message with nothing in it; the two lead to different results in FromAnswer.
std::string Answer(const std::string& client_id, std::uint64_t app_id, std::int64_t expires,
                   const std::string& urls = "") {
  nlohmann::json d = {{"client_id", client_id},
                      {"app_id", app_id},
                      {"openid", "open-" + client_id},
                      {"expired_at_timestamp", expires}};
  if (!urls.empty()) d["sdk_open_urls"] = nlohmann::json::parse(urls);
  return Envelope(d.dump());
}

// A multi-account build with alice (42, active) and bob (43) over a fresh
// store, and the stand-in as the platform.
class ClientInit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    core::timex::SetServerTimeOffset(0ns);
    testing::ClearCaches();
    // A fatal assertion inside Start only leaves Start; this wrapper makes SetUp stop as well, so
    // no test runs on a half-opened store.
    ASSERT_NO_FATAL_FAILURE(accounts_.Start());
  }
  server_stand_in::ServerStandIn& server() { return platform_.server(); }
  std::size_t Inits() { return server().RequestsTo(kInitPath).size(); }

  // Declared first, so it is constructed before the platform and the accounts and destroyed after
  // them.
  buildinfo::testing::ScopedBuildInfo build_{testing::MultiAccountBuild()};
  test::StandInPlatform platform_;
  testing::SignedInAccounts accounts_{"lumsdk_init"};
  repo::Store& store() { return accounts_.store(); }
};

TEST_F(ClientInit, AGameInitAlwaysAsksTheServerAndFillsNoCache) {
  server().Reply("POST", kInitPath, {200, Answer("client-a", 77, UnixIn(3600s))});
  const GameSession game{"session-id-0123456789", "host-1"};
  // The reply is good for an hour, so a second request can only mean that the first answer was not
  // reused.
  for (int i = 0; i < 2; ++i) {
    Result<ClientInfoPtr> got = Init(Context(), "client-a", "rel", game);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)->AppId, 77u);
    EXPECT_EQ((*got)->Openid, "open-client-a");
    EXPECT_EQ((*got)->account.UserID(), 42u);
  }
  EXPECT_EQ(Inits(), 2u);
  server_stand_in::ValueMap form = server().RequestsTo(kInitPath)[0].Form();
  EXPECT_EQ(form["client_id"], std::vector<std::string>{"client-a"});
  EXPECT_EQ(form["mode"], std::vector<std::string>{"rel"});
  // A request names the client by one id only: by client id here, by app id in InitByAppId.
  EXPECT_EQ(form.count("app_id"), 0u);
  ASSERT_EQ(form["game_sess"].size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(form["game_sess"][0]),
            nlohmann::json::parse(R"({"id":"session-id-0123456789","dvc_name":"host-1"})"));
  // Nothing was cached: the app id still goes to the server.
  ASSERT_TRUE(InitByAppId(Context(), 77));
  EXPECT_EQ(Inits(), 3u);
}

TEST_F(ClientInit, InitByAppIdCachesUnderTheRequestedAppIdWhileFresh) {
  // The answered app id 999 differs from the requested 5, so the second call below can hit only if
  // the entry was stored under 5.
  server().Reply("POST", kInitPath, {200, Answer("client-b", 999, UnixIn(3600s))});
  for (int i = 0; i < 2; ++i) {
    Result<ClientInfoPtr> got = InitByAppId(Context(), 5);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)->ClientId, "client-b");
  }
  EXPECT_EQ(Inits(), 1u);
  server_stand_in::ValueMap form = server().RequestsTo(kInitPath)[0].Form();
  EXPECT_EQ(form["app_id"], std::vector<std::string>{"5"});
  EXPECT_EQ(form["mode"], std::vector<std::string>{"rel"});
  EXPECT_EQ(form.count("client_id"), 0u);
  // The client-id cache holds the answered client id.
  ASSERT_TRUE(Init(Context(), "client-b", "rel", std::nullopt));
  EXPECT_EQ(Inits(), 1u);
  // Another account has entries of its own.
  ASSERT_TRUE(InitByAppId(server_api::ContextWithUserID(Context(), 43), 5));
  // User 43 is signed in too, so the account check passes and only the user part of the key
  // differs from the entry of user 42.
  EXPECT_EQ(Inits(), 2u);
}

TEST_F(ClientInit, AnAnswerExpiringWithin240SecondsIsNeverReused) {
  // The edge of the margin: by the time of the lookup the expiry is at most 240 s away, and the
  // comparison in Fresh counts equality as stale, so all three calls reach the server.
  server().Reply("POST", kInitPath, {200, Answer("client-c", 6, UnixIn(240s))});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(InitByAppId(Context(), 6));
  EXPECT_EQ(Inits(), 3u);
}

TEST_F(ClientInit, AReLoginMakesTheCachedEntryUnusable) {
  server().Reply("POST", kInitPath, {200, Answer("client-d", 8, UnixIn(3600s))});
  ASSERT_TRUE(InitByAppId(Context(), 8));
  ASSERT_TRUE(InitByAppId(Context(), 8));
  EXPECT_EQ(Inits(), 1u);
  // The user id stays 42, so the key still finds the old entry; it is turned down because the
  // reference it holds is no longer current.
  accounts_.SignInAgain("alice2", 42);
  Result<ClientInfoPtr> again = InitByAppId(Context(), 8);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Inits(), 2u);
  // Request 1 is the one sent after the new login. Checking it against the new key shows that the
  // call itself, not just the cache, moved to the new credential.
  EXPECT_EQ(server_stand_in::VerifyMacAuthorization(server().RequestsTo(kInitPath)[1], "kid-alice2",
                                                    "mac-key-secret-alice2", "hmac-sha-256"),
            "");
}

TEST_F(ClientInit, WithoutACurrentCredentialNothingIsSent) {
  // Bob's reference from before his re-login is no longer current.
  repo::Reference stale = store().ReferenceForUser(43);
  accounts_.SignInAgain("bob2", 43);
  // Alice is active with a current credential, so the refusals below come from the contexts and
  // not from the active account.
  ASSERT_TRUE(store().Activate(Context(), 42, accounts_.fake().Func(), {}));
  // Two separate causes: user 99 was never signed in, and the stale reference names a known user
  // with a replaced credential.
  for (const Context& ctx : {server_api::ContextWithUserID(Context(), 99),
                             server_api::ContextWithReference(Context(), stale)}) {
    Result<ClientInfoPtr> got = InitByAppId(ctx, 9);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), repo::ErrNoCredential));
    EXPECT_EQ(got.error().message(), "account requires login");
    EXPECT_EQ(api_errors::GetCode(got.error()), 2);
    // The form with a game session skips the caches but not the account check.
    EXPECT_FALSE(Init(ctx, "c", "rel", GameSession{"session-id-0123456789", "h"}));
  }
  EXPECT_EQ(Inits(), 0u);
}

TEST_F(ClientInit, OpenUrlsAndServerErrors) {
  server().Reply("POST", kInitPath,
                 {200, Answer("client-e", 10, UnixIn(3600s),
                              R"({"achievement_my_list_url":{"uri":"https://a/list"}})")});
  Result<ClientInfoPtr> got = InitByAppId(Context(), 10);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->AchievementListURI, std::optional<std::string>("https://a/list"));
  // Each step uses a new app id, since the previous answer stays fresh for an hour and would be
  // returned for the same one.
  server().Reply("POST", kInitPath, {200, Answer("client-e", 11, UnixIn(3600s), "{}")});
  got = InitByAppId(Context(), 11);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->AchievementListURI, std::optional<std::string>(""));
  server().Reply("POST", kInitPath, {200, Answer("client-e", 12, UnixIn(3600s))});
  got = InitByAppId(Context(), 12);
  ASSERT_TRUE(got);
  // No open URLs in the reply gives no value, unlike the empty string of the step before.
  EXPECT_FALSE((*got)->AchievementListURI);

  server().Reply("POST", kInitPath,
                 {400, ErrorEnvelope("invalid_request", "unknown client", 1234)});
  got = InitByAppId(Context(), 13);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("unknown client"), std::string::npos)
      << got.error().message();
  // Nothing was cached for the failure.
  server().Reply("POST", kInitPath, {200, Answer("client-e", 13, UnixIn(3600s))});
  EXPECT_TRUE(InitByAppId(Context(), 13));
}

TEST_F(ClientInit, FiniSendsAppIdAndSessionId) {
  server().Reply("POST", "/pcsdk/core/v1/sdk-fini", {200, Envelope("{}")});
  // Fini returns a null Error on success, hence the inverted assertion.
  ASSERT_FALSE(Fini(Context(), 77, "session-id-0123456789"));
  server_stand_in::ValueMap form = server().RequestsTo("/pcsdk/core/v1/sdk-fini").at(0).Form();
  EXPECT_EQ(form["app_id"], std::vector<std::string>{"77"});
  EXPECT_EQ(form["sess_id"], std::vector<std::string>{"session-id-0123456789"});
}

}  // namespace
}  // namespace lumora::lumsdk
