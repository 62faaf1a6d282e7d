/*
 * Runs the account store against a temporary database and a fake identity platform, and checks
 * what imports, switches and removals do to stored records, the active account, its revision and
 * the published changes. The fixture loads a fresh store for a test, drives it through short
 * helpers and records what its change hook receives, so one operation can be compared across
 * return value, database and notification. A settable clock makes last-used times exact. Later
 * tests hold leases or game starts, or slip a second change into an identity request, to pin down
 * which operation is refused, which waits and which gives way.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apis/lumpc/accounts/accounts.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/logging/logging.h"
#include "settings/account_repo/account_repo.h"
#include "testing/account_fixture/account_fixture.h"

namespace lumora::settings::account_repo {
namespace {

namespace pb = apis::lumpc::accounts;
using namespace std::chrono_literals;
using testing::BigEndian8;
using testing::FakePlatform;
using testing::TempData;
using testing::Token;

std::uint64_t Code(const Error& err) { return api_errors::GetCode(err); }

class ChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::Global().SetLevel(logging::Level::kError);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here and on Init means
    // the call succeeded.
    ASSERT_FALSE(data_.Open());
    Deps deps;
    deps.db = &data_.Db();
    // Reads the atomic at call time, so a test moves the store's clock just by assigning now_.
    deps.now_ms = [this] { return now_.load(); };
    store_ = std::make_unique<Store>(std::move(deps));
    ASSERT_FALSE(store_->Init(Context(), platform_.Func()));
    // Added after Init, so changes_ starts with the first change a test causes. The lock is needed
    // because a test may run a switch on its own thread.
    store_->AddChangeHook([this](const Change& c) {
      std::lock_guard lock(mu_);
      changes_.push_back(c);
    });
  }

  // Registers the token with the fake platform first, since the store learns the user id from the
  // identity answer and not from the caller. Importing the same name and id again therefore acts
  // as a new login of that account.
  Result<ImportResult> Import(const std::string& name, std::uint64_t id) {
    platform_.Accept(Token(name), id);
    return store_->ImportCredential(Context(), Token(name), platform_.Func());
  }
  Result<ActivateResult> Switch(std::uint64_t id, GamesCheck blocker = nullptr) {
    return store_->Activate(Context(), id, platform_.Func(), blocker);
  }
  // Passes no usage checks, so only the store's own rules, such as leases, can refuse the removal.
  Result<LogoutResult> Remove(std::uint64_t id) {
    return store_->LogoutWithUsage(id, nullptr, nullptr);
  }
  std::vector<Change> Changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }

  // Members are destroyed in reverse order, so store_ goes before the database, platform and clock
  // declared above it.
  TempData data_{"account_changes_test"};
  FakePlatform platform_;
  std::atomic<std::uint64_t> now_{1'000};
  std::unique_ptr<Store> store_;
  std::mutex mu_;
  std::vector<Change> changes_;
};

TEST_F(ChangesTest, ImportsFollowTheReasonTable) {
  Result<ImportResult> r = Import("a", 7);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE((*r)->account_created());
  EXPECT_TRUE((*r)->active_session_changed());
  EXPECT_EQ((*r)->user_id(), 7u);
  EXPECT_EQ((*r)->account_state().login_state(), pb::LOGGED_IN);
  // The first activation takes the revision from 1 to 2; later expectations count on from there.
  EXPECT_EQ(store_->ActiveRevision(), 2u);
  EXPECT_EQ(*data_.Get("accounts", "active"), BigEndian8(7));
  EXPECT_EQ(data_.Record(7)->last_used_at_ms(), 1'000u);

  now_ = 2'000;
  r = Import("b", 9);  // another account while a is active
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->account_created());
  EXPECT_FALSE((*r)->active_session_changed());
  EXPECT_EQ(store_->ActiveRevision(), 2u);
  EXPECT_EQ(store_->ActiveUserID(), 7u);
  // The clock stood at 2000, yet the record keeps 0: the last-used time is stamped when an account
  // becomes active, not when it is added beside another.
  EXPECT_EQ(data_.Record(9)->last_used_at_ms(), 0u);

  r = Import("b", 9);
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->account_created());

  const std::string before = store_->ActiveReference().CredentialID();
  r = Import("a", 7);  // the active account again
  ASSERT_TRUE(r);
  // The user stays 7, but its credential is replaced, so this counts as a change of the active
  // session: the revision moves from 2 to 3 and references get a new credential id.
  EXPECT_TRUE((*r)->active_session_changed());
  EXPECT_EQ(store_->ActiveRevision(), 3u);
  EXPECT_NE(store_->ActiveReference().CredentialID(), before);

  // A Change lists the account concerned, the active user before and after (0 for none), the
  // revision, whether the active session changed, and the reason. Thus {9, 7, 7, 2, false,
  // ACCOUNT_ADDED} says 9 was added while 7 stayed active at revision 2.
  std::vector<Change> c = Changes();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], (Change{7, 0, 7, 2, true, Reason::INITIAL_LOGIN}));
  EXPECT_EQ(c[1], (Change{9, 7, 7, 2, false, Reason::ACCOUNT_ADDED}));
  EXPECT_EQ(c[2], (Change{9, 7, 7, 2, false, Reason::ACCOUNT_UPDATED}));
  EXPECT_EQ(c[3], (Change{7, 7, 7, 3, true, Reason::ACTIVE_ACCOUNT_REAUTHENTICATED}));
}

TEST_F(ChangesTest, ImportWhileNoAccountIsActiveActivatesIt) {
  ASSERT_TRUE(Import("a", 7));
  ASSERT_TRUE(Import("b", 9));
  // Rejecting 9's credential marks it NEEDS_RELOGIN, which makes it ineligible to take over when 7
  // is removed next.
  ASSERT_EQ(*store_->RejectSnapshotForRevision(*store_->ReferenceForUser(9).Snapshot(), 0), true);
  ASSERT_TRUE(Remove(7));  // only a NEEDS_RELOGIN account is left: none active
  EXPECT_EQ(store_->ActiveUserID(), 0u);
  EXPECT_FALSE(data_.Get("accounts", "active"));
  const std::uint64_t revision = store_->ActiveRevision();
  now_ = 5'000;
  // The account already exists, so this is no creation, but with nobody active the import also
  // activates it: reason ACCOUNT_ACTIVATED rather than ACCOUNT_UPDATED, previous user 0, and the
  // login mark cleared.
  Result<ImportResult> r = Import("b", 9);
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->account_created());
  EXPECT_EQ(store_->ActiveUserID(), 9u);
  EXPECT_EQ(store_->ActiveRevision(), revision + 1);
  EXPECT_EQ(Changes().back(), (Change{9, 0, 9, revision + 1, true, Reason::ACCOUNT_ACTIVATED}));
  EXPECT_EQ(data_.Record(9)->last_used_at_ms(), 5'000u);
  EXPECT_EQ(data_.Record(9)->status(), pb::AVAILABLE);
}

TEST_F(ChangesTest, ImportFailures) {
  AccessToken incomplete = Token("x");
  incomplete.kid.clear();
  Result<ImportResult> r = store_->ImportCredential(Context(), incomplete, platform_.Func());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "credential is incomplete");
  EXPECT_EQ(Code(r.error()), api_errors::kCodeInvalidArguments);
  AccessToken other = Token("x");
  // Algorithm names are matched exactly, so the upper-case spelling is refused.
  other.mac_algorithm = "HMAC-SHA-1";
  r = store_->ImportCredential(Context(), other, platform_.Func());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported credential type or algorithm");

  // User id 0 stands for "no active account", so a profile carrying it cannot be stored.
  r = Import("zero", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid account profile");
  EXPECT_EQ(Code(r.error()), api_errors::kCodeInternal);

  platform_.FailWith(
      api_errors::NewWithCode(api_errors::kCodeNetwork, "cannot reach account service"));
  r = Import("a", 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), api_errors::kCodeNetwork);  // the identity function's error, unchanged
  // None of the failed imports above may leave a trace, neither a published change nor a record.
  EXPECT_TRUE(Changes().empty());
  EXPECT_FALSE(data_.Record(7));

  // Init is never called on this store, so the import is refused although the database behind it
  // is open.
  Store not_loaded(Deps{&data_.Db(), nullptr});
  r = not_loaded.ImportCredential(Context(), Token("a"), platform_.Func());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "accounts are not initialized");
}

TEST_F(ChangesTest, AnAccountRemovedDuringItsLoginIsNotRecreated) {
  ASSERT_TRUE(Import("a", 7));
  ASSERT_TRUE(Import("b", 9));
  // Removes 9 while the import waits for its identity answer. The removal has to succeed at that
  // point, so the store must not shut out other changes during the request; it has to notice
  // afterwards that the account is gone.
  platform_.BeforeAnswer([this] { ASSERT_TRUE(Remove(9)); });
  Result<ImportResult> r = Import("b", 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), api_errors::kCodeForbidden);
  EXPECT_EQ(r.error().message(), "account was removed during login; log in again");
  EXPECT_FALSE(data_.Record(9));
  EXPECT_FALSE(store_->HasUser(9));
}

TEST_F(ChangesTest, LeasesHoldTheActiveSession) {
  ASSERT_TRUE(Import("a", 7));
  ASSERT_TRUE(Import("b", 9));
  ASSERT_TRUE(Import("c", 11));
  // Taken while 7 is active at revision 2, and used after the switch below to show that an old
  // reference can no longer be leased.
  Reference stale = store_->ActiveReference();

  auto lease = store_->HoldGameStartLease(Context());
  ASSERT_TRUE(lease);
  // A second call with the marked context takes no second lease.
  auto again = store_->HoldGameStartLease(lease->first);
  ASSERT_TRUE(again);
  // Still 1 after two calls: the context returned by the first carries the mark that turns the
  // second into a no-op.
  EXPECT_EQ(store_->LeasesForTesting(), 1);

  Result<ActivateResult> sw = Switch(9);
  ASSERT_FALSE(sw);
  EXPECT_EQ(Code(sw.error()), api_errors::kCodeAccountBusy);
  // Importing the active account again would replace the credential the lease is holding, so it is
  // refused like a switch or a removal of 7.
  Result<ImportResult> im = Import("a", 7);
  ASSERT_FALSE(im);
  EXPECT_EQ(Code(im.error()), api_errors::kCodeAccountBusy);
  Result<LogoutResult> rm = Remove(7);
  ASSERT_FALSE(rm);
  EXPECT_EQ(Code(rm.error()), api_errors::kCodeAccountBusy);
  EXPECT_TRUE(Import("b", 9));  // another account
  EXPECT_TRUE(Remove(11));      // a non-active account

  // The nested release gives nothing back, and the repeated one is ignored. If either counted, the
  // total would fall below 0 instead of ending there.
  again->second();
  lease->second();
  lease->second();  // acts once
  EXPECT_EQ(store_->LeasesForTesting(), 0);

  ASSERT_TRUE(Switch(9));
  Result<Release> r = store_->AcquireReference(stale);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), api_errors::kCodeForbidden);
  EXPECT_EQ(r.error().message(), "account changed; retry the operation");

  // A lease on the current reference blocks switching just as the game-start lease did, until its
  // release is called.
  r = store_->AcquireReference(store_->ActiveReference());
  ASSERT_TRUE(r);
  sw = Switch(7);
  ASSERT_FALSE(sw);
  EXPECT_EQ(Code(sw.error()), api_errors::kCodeAccountBusy);
  (*r)();
  EXPECT_TRUE(Switch(7));
}

TEST_F(ChangesTest, AnAccountScopedLeaseHoldsOnlyThatAccount) {
  ASSERT_TRUE(Import("a", 7));
  ASSERT_TRUE(Import("b", 9));
  // This lease is counted per user: it protects 9's credential and record, not the choice of
  // active account. Replacing or removing 9 is refused, while switching to it and away again goes
  // through.
  Result<Release> r = store_->AcquireCredentialReference(store_->ReferenceForUser(9));
  ASSERT_TRUE(r);
  EXPECT_EQ(store_->UserLeasesForTesting(9), 1);
  EXPECT_EQ(Code(Import("b", 9).error()), api_errors::kCodeAccountBusy);
  EXPECT_EQ(Code(Remove(9).error()), api_errors::kCodeAccountBusy);
  ASSERT_TRUE(Switch(9));  // a switch is not blocked
  ASSERT_TRUE(Switch(7));
  (*r)();
  (*r)();
  EXPECT_EQ(store_->UserLeasesForTesting(9), 0);
  EXPECT_TRUE(Remove(9));
  // With 9 removed, the reference looked up for it names no usable account and cannot be leased.
  EXPECT_FALSE(store_->AcquireCredentialReference(store_->ReferenceForUser(9)));
}

TEST_F(ChangesTest, RemovalPicksTheMostRecentlyUsedAccountNext) {
  ASSERT_TRUE(Import("a", 7));
  ASSERT_TRUE(Import("b", 9));
  ASSERT_TRUE(Import("c", 5));
  // b and c were both last used at 100; the smaller id wins the tie.
  for (std::uint64_t id : {9u, 5u}) {
    pb::StoredUser u = *data_.Record(id);
    u.set_last_used_at_ms(100);
    // Written straight to the database, behind the back of store_, whose memory keeps the old
    // times. That is why a second store is loaded from the same data.
    ASSERT_FALSE(data_.Put("accounts", "user/" + std::to_string(id), u.SerializeAsString()));
  }
  // Reload so that memory holds the edited times.
  Store reloaded(Deps{&data_.Db(), [this] { return now_.load(); }});
  ASSERT_FALSE(reloaded.Init(Context(), platform_.Func()));
  std::vector<Change> seen;
  // The fixture's hook listens to store_ only, so the reloaded store needs one of its own.
  reloaded.AddChangeHook([&](const Change& c) { seen.push_back(c); });

  now_ = 9'000;
  Result<LogoutResult> r = reloaded.LogoutWithUsage(7, nullptr, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(reloaded.ActiveUserID(), 5u);
  // A freshly loaded store starts at revision 1 even with an account already active, so this
  // removal gives 2.
  EXPECT_EQ(reloaded.ActiveRevision(), 2u);
  EXPECT_EQ(seen.back(), (Change{7, 7, 5, 2, true, Reason::ACCOUNT_LOGGED_OUT}));
  // The promoted account is stamped with the current time, replacing the edited 100.
  EXPECT_EQ(data_.Record(5)->last_used_at_ms(), 9'000u);
  EXPECT_FALSE(data_.Record(7));
  EXPECT_EQ((*r)->account_state().active_user_id(), 5u);

  // A non-active account: active account and revision stay.
  r = reloaded.LogoutWithUsage(9, nullptr, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(seen.back(), (Change{9, 5, 5, 2, false, Reason::ACCOUNT_LOGGED_OUT}));

  // The last one: the active key goes.
  r = reloaded.LogoutWithUsage(5, nullptr, nullptr);
  ASSERT_TRUE(r);
  EXPECT_FALSE(data_.Get("accounts", "active"));
  EXPECT_EQ((*r)->account_state().accounts_size(), 0);
  EXPECT_EQ((*r)->account_state().active_user_id(), 0u);
  EXPECT_EQ((*r)->account_state().login_state(), pb::LOGGED_OUT);
  EXPECT_EQ(seen.back(), (Change{5, 5, 0, 3, true, Reason::ACCOUNT_LOGGED_OUT}));
}

TEST_F(ChangesTest, RemovalRefusals) {
  ASSERT_TRUE(Import("a", 7));
  ASSERT_TRUE(Import("b", 9));
  EXPECT_EQ(Code(Remove(0).error()), api_errors::kCodeInvalidArguments);
  EXPECT_EQ(Code(Remove(1234).error()), api_errors::kCodeNotFound);
  auto yes = [] { return true; };
  // The third argument asks whether the account itself is in use and applies to the non-active 9
  // too; the second asks about running games and matters only for the active account.
  Result<LogoutResult> r = store_->LogoutWithUsage(9, nullptr, yes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "close game instances using this account before removing it");
  r = store_->LogoutWithUsage(7, yes, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit running LumSDK games before logging out");
  EXPECT_TRUE(store_->LogoutWithUsage(9, yes, nullptr));  // active-games: active account only
  EXPECT_TRUE(data_.Record(7));
}

TEST_F(ChangesTest, SwitchOutcomes) {
  ASSERT_TRUE(Import("a", 7));
  ASSERT_TRUE(Import("b", 9));
  ASSERT_TRUE(Import("c", 11));
  const std::size_t published = Changes().size();

  Result<ActivateResult> r = Switch(7);  // already active
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->changed());
  // Switching to the account that is already active succeeds without publishing anything.
  EXPECT_EQ(Changes().size(), published);
  EXPECT_EQ(Code(Switch(0).error()), api_errors::kCodeInvalidArguments);
  EXPECT_EQ(Code(Switch(77).error()), api_errors::kCodeNotFound);

  r = Switch(9, [] { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit running LumSDK games before switching accounts");

  // The platform cannot be reached: that error, nothing marked.
  platform_.FailWith(
      api_errors::NewWithCode(api_errors::kCodeNetwork, "cannot reach account service"));
  r = Switch(9);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), api_errors::kCodeNetwork);
  // A network failure says nothing about the credential, so the account must stay AVAILABLE; only
  // a rejection may mark it.
  EXPECT_EQ(data_.Record(9)->status(), pb::AVAILABLE);

  // The platform rejects it (401): marked, reason 6, code 2.
  platform_.FailWith(ErrNoCredential);
  r = Switch(9);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), api_errors::kCodeUnauthorized);
  EXPECT_EQ(data_.Record(9)->status(), pb::NEEDS_RELOGIN);
  EXPECT_EQ(Changes().back(), (Change{9, 7, 7, 2, false, Reason::ACCOUNT_NEEDS_RELOGIN}));
  // The platform answers normally again, so the next refusal comes from the stored NEEDS_RELOGIN
  // status. Only a new login clears that.
  platform_.FailWith(nullptr);
  EXPECT_EQ(Code(Switch(9).error()), api_errors::kCodeUnauthorized);  // NEEDS_RELOGIN

  // Another change commits while the identity request is in flight.
  platform_.BeforeAnswer([this] { ASSERT_TRUE(Import("a", 7)); });
  // The login of 7 committed during the request raises the revision from 2 to 3. The switch was
  // begun against the older state, so it gives way: it succeeds with changed() false and 7 stays
  // active.
  r = Switch(11);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE((*r)->changed());
  EXPECT_EQ(store_->ActiveUserID(), 7u);

  now_ = 3'000;
  const std::uint64_t revision = store_->ActiveRevision();
  r = Switch(11);
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->changed());
  EXPECT_EQ(store_->ActiveRevision(), revision + 1);
  EXPECT_EQ(*data_.Get("accounts", "active"), BigEndian8(11));
  EXPECT_EQ(data_.Record(11)->last_used_at_ms(), 3'000u);
  EXPECT_EQ(Changes().back(), (Change{11, 7, 11, revision + 1, true, Reason::ACCOUNT_ACTIVATED}));
  // The active account leads the list, although 11 is the highest id present.
  EXPECT_EQ((*r)->account_state().accounts(0).user_id(), 11u);
}

TEST_F(ChangesTest, ASwitchWaitsForGameStarts) {
  ASSERT_TRUE(Import("a", 7));
  ASSERT_TRUE(Import("b", 9));
  // Unlike a lease, which makes a switch fail at once as busy, this hold makes it wait until the
  // release.
  auto [ctx, release] = store_->HoldGameStart(Context());
  // The marked context makes the lease a no-op.
  auto lease = store_->HoldGameStartLease(ctx);
  ASSERT_TRUE(lease);
  EXPECT_EQ(store_->LeasesForTesting(), 0);

  std::atomic<bool> done{false};
  std::thread switcher([&] {
    EXPECT_TRUE(Switch(9));
    done = true;
  });
  // Gives the switch time to reach the hold. A slow thread start cannot fail the check below,
  // since done stays false either way.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(store_->ActiveUserID(), 7u);
  // A std::mutex must be unlocked by the thread that locked it, so the hold cannot simply be one
  // kept locked.
  std::thread([release = release] { release(); }).join();  // released on another thread
  switcher.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(store_->ActiveUserID(), 9u);
  release();  // a second call does nothing
  // Would hang or fail if the releases above had left the hold in a bad state.
  auto held = store_->HoldGameStart(Context());
  held.second();
}

TEST_F(ChangesTest, AnEndedContextTakesNoLease) {
  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  auto lease = store_->HoldGameStartLease(ctx);
  ASSERT_FALSE(lease);
  EXPECT_TRUE(errors::Is(lease.error(), context::ErrCanceled));
  // The refused call must not leave a lease counted, because the caller got no release to give it
  // back.
  EXPECT_EQ(store_->LeasesForTesting(), 0);
}

}  // namespace
}  // namespace lumora::settings::account_repo
