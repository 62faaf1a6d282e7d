// The accounts service and its UI routes inside this process: the real UI
// and push servers on Unix sockets, a real account store, and the HTTPS
// stand-in of the platform answering the identity probe.
#include "accounts/accounts/accounts.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "accounts/accounts/server.h"
#include "core/logging/logging.h"
#include "server_api/server_api/test_support.h"
#include "testing/uds_http/uds_http.h"
#include "testing/ui_routes/ui_routes.h"
#include "ui_api/lumpc_http/lumpc_http.h"
#include "ui_api/ws/hub.h"

namespace lumora::accounts {
namespace {

namespace repo = settings::account_repo;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using server_stand_in::Answer;
using server_stand_in::RecordedRequest;
using namespace std::chrono_literals;

// Builds every field but the fixed type and algorithm from the kid, with the same values
// ImportBody sends, so a direct probe and an import present the same credential.
repo::AccessToken Cred(const std::string& kid) {
  return {kid, "token-" + kid, "mac", "key-" + kid, "hmac-sha-256"};
}

std::string ImportBody(const std::string& kid) {
  return Json{{"credential",
               {{"kid", kid},
                {"access_token", "token-" + kid},
                {"token_type", "mac"},
                {"mac_key", "key-" + kid},
                {"mac_algorithm", "hmac-sha-256"}}}}
      .dump();
}

// The platform's identity answers by credential kid.
Answer IdentityAnswer(const RecordedRequest& r) {
  // The request names its credential in the "id" parameter of the Authorization header, so a test
  // picks the platform's answer just by picking a kid.
  const std::string kid = server_api::test::AuthParam(r.Header("Authorization"), "id");
  static const std::map<std::string, Answer> answers = {
      {"kid-alice", {200, R"({"success":true,"data":{"id":"42"}})"}},
      {"kid-bob", {200, R"({"success":true,"data":{"id":43,"name":"b"}})"}},
      {"kid-str", {200, R"({"success":true,"data":{"id":"1234"}})"}},
      {"kid-num", {200, R"({"success":true,"data":{"id":1234}})"}},
      {"kid-zero", {200, R"({"success":true,"data":{"id":0}})"}},
      {"kid-empty", {200, R"({"success":true,"data":{"id":""}})"}},
      {"kid-null", {200, R"({"success":true,"data":{"id":null}})"}},
      {"kid-nodata", {200, R"({"success":true})"}},
      {"kid-neg", {200, R"({"success":true,"data":{"id":-5}})"}},
      {"kid-false", {200, R"({"success":false,"data":{"id":"42"}})"}},
      {"kid-junk", {200, "<html>"}},
      {"kid-gone", {401, "{}"}},
      {"kid-denied", {403, "{}"}},
      {"kid-busy", {503, "{}"}},
      {"kid-slow", {429, "{}"}},
  };
  auto it = answers.find(kid);
  // An unlisted kid gets a 500, which FetchIdentity reports as a retryable error, so a mistyped
  // kid cannot pass for an account.
  return it == answers.end() ? Answer{500, "{}"} : it->second;
}

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    // In a single-account build Init returns at once without loading the store, and the tests here
    // would have nothing to work on.
    ASSERT_TRUE(buildinfo::SupportsMultiAccount());
    platform_.server().Handle("GET", "/user-profile/v1/me", IdentityAnswer);
    ASSERT_FALSE(data_.Open());
    repo::Deps deps;
    deps.db = &data_.Db();
    store_ = std::make_unique<repo::Store>(std::move(deps));
    default_ = std::make_unique<repo::testing::ScopedDefault>(*store_);
    SetNeighbours({});

    ASSERT_FALSE(ui_.Open(data_.Dir().string(), /*push_channel=*/true));
    sock_ = ui_.HTTPPath();
    ws_path_ = ui_.PushPath();
    ASSERT_FALSE(Install());
  }

  void TearDown() override {
    // The installed checks are process-wide and may hold references to locals of the test that has
    // just ended, so they are dropped before anything else.
    SetNeighbours({});
    ui_.Close();
    (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.accounts.Accounts", nullptr);
  }

  // The reply envelope of a route.
  Json Route(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = lumora::uds_http::Call(sock_, method, target, body);
    // Parsing with exceptions off turns a reply that is not JSON into a failed expectation showing
    // the body, instead of an exception.
    Json j = Json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
  }

  // The order of the members matters, since they are destroyed from the last to the first: the
  // sockets go before the store, the scoped default before the store it refers to, and the store
  // before the database whose pointer it was given.
  server_api::test::StandInPlatform platform_;
  repo::testing::TempData data_{"accounts_test"};
  std::unique_ptr<repo::Store> store_;
  std::unique_ptr<repo::testing::ScopedDefault> default_;
  std::string sock_, ws_path_;
  ui_routes::UISockets ui_;
};

// A "/ws" client of the push channel; acknowledges every push it reads.
class PushClient {
 public:
  explicit PushClient(const std::string& path) : client_(path, 20s) {}

  // The payload of the next push 105 not seen before; null on time-out.
  Json NextAccountChange() {
    std::optional<std::string> data = client_.NextData("account_state_changed");
    // A null Json can still be indexed by key and yields null, so a push that does not come fails
    // the caller's comparison rather than ending the test program.
    if (!data) return nullptr;
    return Json::parse(*data, nullptr, false);
  }

 private:
  ui_routes::PushClient client_;
};

// One continuous story on one store, in which each step builds on the one before: account 42 is
// added, then 43, then 43 becomes active, and both are removed. Each expected push is read right
// after its change, so a surplus or misplaced push shows up in a later comparison.
TEST_F(AccountsTest, ImportSwitchAndRemovalThroughTheRoutesArePushedInCommitOrder) {
  ASSERT_FALSE(Init(Context()));
  // The store is still empty, so the active user is 0 and the log id is the empty string.
  EXPECT_EQ(logging::GetUserInfo().ID(), "");
  PushClient push(ws_path_);
  // Waits up to 300 times 10 ms, 3 seconds in all, for the hub to count the client, so that the
  // connection is there before the first change is made.
  for (int i = 0; i < 300 && ui_api::ws::NumConnections() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }

  Json r = Route("POST", "/accounts/import-credential", ImportBody("kid-alice"));
  EXPECT_EQ(r["code"], 0) << r;
  EXPECT_EQ(r["data"]["user_id"], "42");
  EXPECT_EQ(r["data"]["account_created"], true);
  EXPECT_EQ(r["data"]["account_state"]["login_state"], "logged_in");
  Json change = push.NextAccountChange();
  // The payload is compared as a whole, so an added or missing field fails as well. Ids and the
  // revision are strings in this JSON, and the revision is taken from the store.
  EXPECT_EQ(change, Json::parse(R"({"user_id":"42","active_user_id":"42","account_revision":")" +
                                std::to_string(store_->ActiveRevision()) +
                                R"(","reason":"initial_login"})"));
  // No waiting is needed: the hook sets the log user before it sends the push, so once the push
  // has been read the id is in place.
  EXPECT_EQ(logging::GetUserInfo().ID(), "42");

  // The credential generation: 64 lower-case hex digits, new at every import.
  r = Route("GET", "/accounts/reference?user_id=42");
  const std::string first = r["data"].value("credential_id", "");
  EXPECT_EQ(first.size(), 64u) << r;
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r["data"]["user_id"], "42");
  // Importing a known account creates none, yet it counts as a change: it brings a push and a new
  // credential id. Reading the push here also keeps it from being taken for the next step's.
  r = Route("POST", "/accounts/import-credential", ImportBody("kid-alice"));
  EXPECT_EQ(r["data"]["account_created"], false);
  EXPECT_EQ(push.NextAccountChange()["user_id"], "42");
  EXPECT_NE(Route("GET", "/accounts/reference?user_id=42")["data"]["credential_id"], first);
  for (const char* target : {"/accounts/reference?user_id=0", "/accounts/reference",
                             "/accounts/reference?user_id=abc"}) {
    EXPECT_EQ(Route("GET", target)["code"], api_errors::kCodeInvalidArguments) << target;
  }
  // A well-formed id without an account is answered as unauthorised, unlike the malformed, zero or
  // missing ids above, which are argument errors.
  EXPECT_EQ(Route("GET", "/accounts/reference?user_id=99")["code"], api_errors::kCodeUnauthorized);
  EXPECT_EQ(Route("POST", "/accounts/import-credential", "{not json")["code"],
            api_errors::kCodeInvalidArguments);

  // Refusals of the probe reach the UI with their codes; nothing changes.
  r = Route("POST", "/accounts/import-credential", ImportBody("kid-zero"));
  // The platform answered 200 with id 0 here, which ReadIdentity refuses as a profile error;
  // kid-denied below gets a 403, which ends in the network code.
  EXPECT_EQ(r["code"], api_errors::kCodeInternal);
  EXPECT_EQ(r["error_message"], "invalid account profile");
  r = Route("POST", "/accounts/import-credential", ImportBody("kid-denied"));
  EXPECT_EQ(r["code"], api_errors::kCodeNetwork);
  EXPECT_EQ(r["error_message"], "account service is temporarily unavailable");

  // A second account, then a switch to it.
  r = Route("POST", "/accounts/import-credential", ImportBody("kid-bob"));
  EXPECT_EQ(r["data"]["user_id"], "43");
  // The two refused imports above must not have pushed anything, or their push would be read here
  // in place of the one for 43.
  change = push.NextAccountChange();
  EXPECT_EQ(change["user_id"], "43");
  // Adding a second account leaves the first one active; only the activation further down moves
  // it.
  EXPECT_EQ(change["active_user_id"], "42");
  EXPECT_EQ(change["reason"], "account_added");

  Neighbours games;
  bool blocking = true;
  // The lambdas capture the flags by reference, so flipping a flag later changes the answer
  // without installing the checks again.
  games.has_account_switch_blocking_sessions = [&] { return blocking; };
  bool session_open = true;
  games.has_live_sessions_for_user = [&](std::uint64_t user) { return session_open && user == 43; };
  SetNeighbours(games);
  EXPECT_NE(Route("POST", "/accounts/activate", R"({"user_id":"43"})")["code"], 0);
  EXPECT_EQ(store_->ActiveUserID(), 42u);
  // The session of user 43 is still open at this point and the switch goes through all the same,
  // because the switch check does not ask the per-user callbacks.
  blocking = false;
  r = Route("POST", "/accounts/activate", R"({"user_id":"43"})");
  EXPECT_EQ(r["code"], 0) << r;
  change = push.NextAccountChange();
  EXPECT_EQ(change["reason"], "account_activated");
  EXPECT_EQ(change["user_id"], "43");
  EXPECT_EQ(change["active_user_id"], "43");
  EXPECT_EQ(logging::GetUserInfo().ID(), "43");

  // Removal: refused while one of the account's SDK sessions is open.
  const std::uint64_t revision = store_->ActiveRevision();
  r = Route("POST", "/accounts/logout", R"({"user_id":"43"})");
  EXPECT_EQ(r["code"], api_errors::kCodeForbidden);
  EXPECT_EQ(r["error_message"], "close games using this account before removing it");
  // Logout refuses before it reaches the store's removal, so the account and the revision stay as
  // they were.
  EXPECT_TRUE(store_->HasUser(43));
  EXPECT_EQ(store_->ActiveRevision(), revision);
  // User id 0 is reported as a bad argument even though a session is still open; the open session
  // belongs to 43 only.
  EXPECT_EQ(Route("POST", "/accounts/logout", R"({"user_id":"0"})")["code"],
            api_errors::kCodeInvalidArguments);
  session_open = false;
  EXPECT_EQ(Route("POST", "/accounts/logout", R"({"user_id":"43"})")["code"], 0);
  change = push.NextAccountChange();
  EXPECT_EQ(change["reason"], "account_logged_out");
  // With the active account 43 removed, the remaining account 42 becomes the active one.
  EXPECT_EQ(change["active_user_id"], "42");
  EXPECT_EQ(Route("POST", "/accounts/logout", R"({"user_id":"42"})")["code"], 0);
  change = push.NextAccountChange();
  EXPECT_EQ(change["user_id"], "42");
  // Removing the last account leaves active user 0, which the hook turns into an empty log id.
  EXPECT_EQ(change["active_user_id"], "0");
  EXPECT_EQ(logging::GetUserInfo().ID(), "");
  r = Route("GET", "/accounts/info");
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(r["data"]["account_state"]["login_state"], "logged_out") << r;
}

// The routes are installed but Init has not run, so the store exists without having been loaded
// and must say so rather than report a logged-out state.
TEST_F(AccountsTest, BeforeInitTheStoreIsNotReady) {
  Json r = Route("GET", "/accounts/info");
  EXPECT_EQ(r["code"], api_errors::kCodeInternal);
  EXPECT_EQ(r["error_message"], "accounts are not initialized");
}

TEST_F(AccountsTest, IdentityProbeReadsTheProfileAndClassifiesRefusals) {
  struct Case {
    std::string kid;
    // A non-zero user means success, and then the remaining fields are not looked at.
    std::uint64_t user;  // 0: an error
    std::int64_t code;
    std::string text;
    bool retryable;
  };
  const std::string profile = "invalid account profile";
  const std::string unavailable = "account service is temporarily unavailable";
  // Some rows differ in one point only. kid-nodata reports success without data, so it is a
  // profile error and not a response error. kid-false carries the valid id 42 but is refused
  // because success is checked first. kid-denied (403) and kid-busy (503) share code and text and
  // are told apart by the retryable flag alone.
  const std::vector<Case> cases = {
      {"kid-str", 1234, 0, "", false},
      {"kid-num", 1234, 0, "", false},
      {"kid-zero", 0, api_errors::kCodeInternal, profile, false},
      {"kid-empty", 0, api_errors::kCodeInternal, profile, false},
      {"kid-null", 0, api_errors::kCodeInternal, profile, false},
      {"kid-nodata", 0, api_errors::kCodeInternal, profile, false},
      {"kid-neg", 0, api_errors::kCodeInternal, profile, false},
      {"kid-false", 0, api_errors::kCodeInternal, "invalid account service response", false},
      {"kid-junk", 0, api_errors::kCodeInternal, "invalid account service response", false},
      {"kid-gone", 0, api_errors::kCodeUnauthorized, "account requires login", false},
      {"kid-denied", 0, api_errors::kCodeNetwork, unavailable, false},
      {"kid-busy", 0, api_errors::kCodeNetwork, unavailable, true},
      {"kid-slow", 0, api_errors::kCodeNetwork, unavailable, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kid);
    Result<std::uint64_t> got = FetchIdentity(Context(), Cred(c.kid));
    if (c.user != 0) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.user);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.text);
    EXPECT_EQ(api_errors::GetCode(got.error()), c.code);
    EXPECT_EQ(repo::IsRetryableIdentityError(got.error()), c.retryable);
  }

  // No answer at all.
  server_api::Deps deps;
  deps.server_host = [] { return std::string("https://127.0.0.1:1"); };
  server_api::testing::ScopedDeps unreachable(deps);
  Result<std::uint64_t> got = FetchIdentity(Context(), Cred("kid-alice"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "cannot reach account service");
  EXPECT_EQ(api_errors::GetCode(got.error()), api_errors::kCodeNetwork);
  EXPECT_TRUE(repo::IsRetryableIdentityError(got.error()));
}

// Needs no fixture, as the checks read nothing but the installed neighbours. Each case after the
// first sets a single callback, so the expected flags show which checks ask it.
TEST(RunningGamesTest, ChecksAskTheNeighboursInOrder) {
  struct Case {
    std::string name;
    Neighbours n;
    bool switch_blocked, removal_blocked, user_43_blocked;
  };
  auto yes = [] { return true; };
  auto user43 = [](std::uint64_t u) { return u == 43; };
  // The vector value-initialises its elements, so the three flags start as false and a case sets
  // only those it expects to be true.
  std::vector<Case> cases(8);
  cases[0].name = "nothing runs";
  cases[1].name = "records cannot be listed";
  cases[1].n.android_game_playing = [](const Context&) -> Result<bool> {
    return Fail(errors::New("db closed"));
  };
  // The error from the listing has to block both operations, exactly like a game that is really
  // playing in the next case.
  cases[1].switch_blocked = cases[1].removal_blocked = true;
  cases[2].name = "android game playing";
  cases[2].n.android_game_playing = [](const Context&) -> Result<bool> { return true; };
  cases[2].switch_blocked = cases[2].removal_blocked = true;
  cases[3].name = "mini game playing";
  cases[3].n.has_running_miniapps = [](const Context&) { return true; };
  cases[3].switch_blocked = cases[3].removal_blocked = true;
  cases[4].name = "switch-blocking game";
  cases[4].n.has_account_switch_blocking_games = yes;
  // A switch-blocking game leaves removal_blocked false, because HasRunningGames does not ask that
  // callback; the two legacy cases below are the reverse.
  cases[4].switch_blocked = true;
  cases[5].name = "legacy SDK session";
  cases[5].n.has_legacy_sessions = yes;
  cases[5].removal_blocked = true;
  cases[6].name = "legacy SDK game";
  cases[6].n.has_legacy_lumsdk_games = yes;
  cases[6].removal_blocked = true;
  cases[7].name = "game of user 43";
  cases[7].n.has_running_games_for_user = user43;
  // A game of one user blocks neither general check. That is why Logout asks the per-user
  // callbacks separately.
  cases[7].user_43_blocked = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetNeighbours(c.n);
    EXPECT_EQ(HasAccountSwitchBlockingGames(), c.switch_blocked);
    EXPECT_EQ(HasRunningGames(), c.removal_blocked);
    EXPECT_EQ(HasRunningGamesForUser(43), c.user_43_blocked);
    // Holds in every case, including those where a general check answers yes: what runs in general
    // is not charged to a particular user.
    EXPECT_FALSE(HasRunningGamesForUser(42));
  }
  // There is no TearDown here, so the last case's callbacks are cleared by hand for whatever test
  // runs next in this process.
  SetNeighbours({});
}

}  // namespace
}  // namespace lumora::accounts
