/*
 * Tests how an account session is captured, held and released over a settings store and its
 * account store. A capture alone blocks nothing. Holding one yields a context that carries the
 * account's identity and a release function, and until that function runs, conflicting account
 * changes are refused as busy. Once the active account or its credential has changed, an older
 * capture can no longer be held. The first fixture runs these rules with several accounts, the
 * derived one with a single-account store whose credential lives in the settings.
 */
#include "settings/settings/account_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/api_errors/api_errors.h"
#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "testing/account_fixture/account_fixture.h"
#include "testing/account_fixture/settings_store.h"

namespace lumora::settings {
namespace {

using account_repo::testing::Token;

class SessionTest : public account_repo::testing::SettingsOverAccounts {
 protected:
  explicit SessionTest(const std::string& region = "cn") : SettingsOverAccounts(region) {}

  // The platform double has to know the token before the import asks it, so `Accept` comes first.
  // The first account imported becomes the active one; later imports leave it active. A failed
  // assertion returns from this helper alone, not from the test that called it.
  void Import(const std::string& name, std::uint64_t id) {
    platform_.Accept(Token(name), id);
    ASSERT_TRUE(accounts_->ImportCredential(Context(), Token(name), platform_.Func()));
  }
  // An empty Error means the switch worked, so the tests write `ASSERT_FALSE(Switch(9))` for
  // success.
  Error Switch(std::uint64_t id) {
    auto r = accounts_->Activate(Context(), id, platform_.Func(), nullptr);
    return r ? Error() : r.error();
  }
  Result<AccountSessionRef> Capture() { return CaptureAccountSession(*settings_, *accounts_); }
  // Names the account by reference instead of taking the active one, which gives the
  // account-scoped form of a session.
  Result<AccountSessionRef> CaptureFor(std::uint64_t id) {
    return CaptureAccountSessionForReference(accounts_->ReferenceForUser(id), *accounts_);
  }
};

TEST_F(SessionTest, CaptureNeedsAnActiveAccount) {
  Result<AccountSessionRef> s = Capture();
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrAccountChanged));
  // Null sessions and plain contexts are valid input: they give user 0, no identity and
  // ErrAccountChanged rather than a crash.
  EXPECT_EQ(SessionUserID(nullptr), 0u);
  EXPECT_FALSE(RequestAccountIdentity(Context()));
  auto none = Acquire(nullptr, Context());
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrAccountChanged));
}

TEST_F(SessionTest, AHeldSessionBlocksASwitchAndAStaleOneCannotBeHeld) {
  Import("a", 7);
  Import("b", 9);
  AccountSessionRef session = *Capture();
  EXPECT_EQ(session->UserID(), 7u);

  auto held = session->Acquire(Context());
  ASSERT_TRUE(held);
  // The session of user 7 is held, so leaving account 7 is refused while account 9 sits ready.
  EXPECT_EQ(api_errors::GetCode(Switch(9)), api_errors::kCodeAccountBusy);
  std::optional<account_repo::Snapshot> identity = RequestAccountIdentity(held->first);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->user_id, 7u);
  EXPECT_EQ(identity->credential->kid, "kid-a");
  held->second();
  // The second release must do nothing: the lease count ends at 0, not at -1.
  held->second();
  EXPECT_EQ(accounts_->LeasesForTesting(), 0);

  // With no lease left the same switch succeeds, and the capture made under user 7 is stale from
  // here on.
  ASSERT_FALSE(Switch(9));
  auto stale = session->Acquire(Context());
  ASSERT_FALSE(stale);
  EXPECT_TRUE(errors::Is(stale.error(), ErrAccountChanged));
}

TEST_F(SessionTest, AnAccountScopedSessionHoldsOnlyItsAccount) {
  Import("a", 7);
  Import("b", 9);
  AccountSessionRef session = *CaptureFor(9);
  EXPECT_TRUE(session->AccountScoped());
  auto held = session->Acquire(Context());
  ASSERT_TRUE(held);
  ASSERT_FALSE(Switch(9));  // not blocked
  ASSERT_FALSE(Switch(7));
  // Account 9 is no longer active but its scoped session is still held, so removing it is refused.
  // Only the release below makes the logout possible.
  auto removed = accounts_->LogoutWithUsage(9, nullptr, nullptr);
  ASSERT_FALSE(removed);
  EXPECT_EQ(api_errors::GetCode(removed.error()), api_errors::kCodeAccountBusy);
  // The identity of calls under it is that account's, whatever is active.
  EXPECT_EQ(RequestAccountIdentity(held->first)->credential->kid, "kid-b");
  held->second();
  EXPECT_TRUE(accounts_->LogoutWithUsage(9, nullptr, nullptr));
  // No account with this id was imported, so there is nothing to capture.
  EXPECT_FALSE(CaptureFor(12345));
}

TEST_F(SessionTest, SameComparesCaptures) {
  Import("a", 7);
  Import("b", 9);
  AccountSessionRef first = *Capture();
  EXPECT_TRUE(Same(first, *Capture()));
  EXPECT_TRUE(Same(nullptr, nullptr));
  EXPECT_FALSE(Same(first, nullptr));
  // Going to 9 and back to 7 restores the user but not the revision, so equality of user ids is
  // not enough for `Same`.
  ASSERT_FALSE(Switch(9));
  ASSERT_FALSE(Switch(7));
  EXPECT_FALSE(Same(first, *Capture()));  // same account, later revision

  AccountSessionRef scoped = *CaptureFor(9);
  EXPECT_TRUE(Same(scoped, *CaptureFor(9)));
  EXPECT_FALSE(Same(scoped, first));
  Import("b", 9);  // a new credential for b
  EXPECT_FALSE(Same(scoped, *CaptureFor(9)));
}

TEST_F(SessionTest, AnEndedContextHoldsNothing) {
  Import("a", 7);
  AccountSessionRef session = *Capture();
  auto [ctx, cancel] = context::WithCancel(Context());
  // Cancelled before the acquire: the context's own error comes back and no lease may be left
  // behind.
  cancel();
  auto held = session->Acquire(ctx);
  ASSERT_FALSE(held);
  EXPECT_TRUE(errors::Is(held.error(), context::ErrCanceled));
  EXPECT_EQ(accounts_->LeasesForTesting(), 0);
}

TEST_F(SessionTest, AnIdentityThatNoLongerOpensKeepsTheUserAndRevision) {
  Import("a", 7);
  AccountSessionRef session = *Capture();
  auto held = session->Acquire(Context());
  ASSERT_TRUE(held);
  // Another key file makes the stored credential unreadable while the session is held. The
  // identity must still report user and revision, with the credential left out.
  data_.UseKeyFile((data_.Dir() / "other.key").string());
  std::optional<account_repo::Snapshot> identity = RequestAccountIdentity(held->first);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->user_id, 7u);
  EXPECT_EQ(identity->revision, 2u);
  EXPECT_FALSE(identity->credential);
  held->second();
}

TEST_F(SessionTest, TheSettingsMirrorTheActiveAccount) {
  std::vector<std::string> heard;
  settings_->AddAccessTokenUpdate([&](const AccessToken& t) { heard.push_back(t.kid); });
  EXPECT_EQ(settings_->UserID(), "");
  EXPECT_FALSE(settings_->AccessToken());
  Import("a", 7);
  Import("b", 9);  // not the active session: no notification
  EXPECT_EQ(settings_->Get(Key::USER_ID), "7");
  // The text form of the token stays empty with several accounts; the typed accessor on the next
  // line reads the account store instead.
  EXPECT_EQ(settings_->Get(Key::ACCESS_TOKEN), "");
  EXPECT_EQ(settings_->AccessToken()->kid, "kid-a");
  ASSERT_FALSE(Switch(9));
  EXPECT_EQ(settings_->UserID(), "9");
  ASSERT_TRUE(accounts_->LogoutWithUsage(9, nullptr, nullptr));
  ASSERT_TRUE(accounts_->LogoutWithUsage(7, nullptr, nullptr));
  // Importing 7 reports kid-a, importing 9 reports nothing, the switch reports kid-b, logging 9
  // out falls back to 7 with kid-a, and logging 7 out reports an empty token.
  EXPECT_THAT(heard, ::testing::ElementsAre("kid-a", "kid-b", "kid-a", ""));
}

class SingleAccountSessionTest : public SessionTest {
 protected:
  SingleAccountSessionTest() : SessionTest("global") {}
};

TEST_F(SingleAccountSessionTest, AHeldSessionBlocksCredentialChanges) {
  const std::string first = EncodeAccessToken(Token("one"));
  const std::string second = EncodeAccessToken(Token("two"));
  // User and token go in as one change, so no capture can see one without the other.
  ASSERT_FALSE(settings_->Update({{Key::USER_ID, "42"}, {Key::ACCESS_TOKEN, first}}));
  AccountSessionRef session = *Capture();
  EXPECT_EQ(session->UserID(), 42u);
  EXPECT_FALSE(CaptureFor(42));  // single-account builds have no account-scoped form

  auto held = session->Acquire(Context());
  ASSERT_TRUE(held);
  // A different token counts as an identity change, which the store refuses while a session is
  // held.
  Error busy = settings_->Update({{Key::ACCESS_TOKEN, second}});
  EXPECT_TRUE(errors::Is(busy, ErrAccountBusy));
  EXPECT_EQ(api_errors::GetCode(busy), api_errors::kCodeAccountBusy);
  EXPECT_FALSE(settings_->Update({{Key::LANG, "en_US"}}));  // other keys go through
  std::optional<account_repo::Snapshot> identity = RequestAccountIdentity(held->first);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->user_id, 42u);
  EXPECT_EQ(identity->credential->mac_key, Token("one").mac_key);

  held->second();
  held->second();  // acts once: the next change is not blocked by a stray count
  ASSERT_FALSE(settings_->Update({{Key::ACCESS_TOKEN, second}}));
  // The saved token moved the store's generation on, so the earlier capture no longer matches
  // although the user is still 42.
  auto stale = session->Acquire(Context());
  ASSERT_FALSE(stale);
  EXPECT_TRUE(errors::Is(stale.error(), ErrAccountChanged));
}

TEST_F(SingleAccountSessionTest, CaptureNeedsAUserAndACredential) {
  ASSERT_FALSE(settings_->Update({{Key::USER_ID, "42"}}));
  EXPECT_FALSE(Capture());
  // A credential is present this time, but "x" is not a numeric user id, so the capture still
  // fails.
  ASSERT_FALSE(settings_->Update(
      {{Key::USER_ID, "x"}, {Key::ACCESS_TOKEN, EncodeAccessToken(Token("one"))}}));
  EXPECT_FALSE(Capture());
}

}  // namespace
}  // namespace lumora::settings
