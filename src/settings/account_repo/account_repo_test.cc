/*
 * Exercises the account store from the outside: start-up loading, import, references and
 * snapshots, rejection, change hooks, sealing, and the move of an old single credential into the
 * account table. A test usually seeds accounts through a real store, reads or alters the raw
 * database records behind it, then checks what the store reports and what it wrote back. The fake
 * platform decides which token belongs to which user ID, and an adjustable clock makes timestamps
 * predictable. An Error is false on success and a Result is true on success, which is why
 * successful steps appear under both ASSERT_FALSE and ASSERT_TRUE.
 */
#include "settings/account_repo/account_repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "apis/lumpc/accounts/accounts.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/logging/logging.h"
#include "platform/credential_crypto/credential_crypto.h"
#include "testing/account_fixture/account_fixture.h"

namespace lumora::settings::account_repo {
namespace {

namespace cc = platform::credential_crypto;
namespace pb = apis::lumpc::accounts;
using testing::BigEndian8;
using testing::FakePlatform;
using testing::TempData;
using testing::Token;

// The database, fake platform and clock belong to the fixture rather than to a store, so a test
// can destroy one store and build another over the same data to imitate a restart.
class AccountRepoTest : public ::testing::Test {
 public:  // the case tables below reach in
  void SetUp() override {
    logging::Global().SetLevel(logging::Level::kError);
    ASSERT_FALSE(data_.Open());
  }

  // A store over the fixture's database with the fixture's clock.
  std::unique_ptr<Store> NewStore() {
    // The clock lambda captures the fixture and reads now_ at each call, so a later assignment to
    // now_ affects stores that already exist. A store made here must not outlive the fixture.
    Deps deps;
    deps.db = &data_.Db();
    deps.now_ms = [this] { return now_.load(); };
    return std::make_unique<Store>(std::move(deps));
  }

  // Loads a store and imports the given accounts (the first becomes active).
  std::unique_ptr<Store> Seeded(const std::vector<std::pair<std::string, std::uint64_t>>& users) {
    auto store = NewStore();
    // EXPECT is used because the ASSERT macros return without a value and so compile only in
    // functions returning void. A failed step here is recorded, but the helper carries on.
    EXPECT_FALSE(store->Init(Context(), platform_.Func()));
    for (const auto& [name, id] : users) {
      // The token must be accepted before it is imported, since the import asks the platform for
      // the user ID and fails on a token the platform rejects.
      platform_.Accept(Token(name), id);
      EXPECT_TRUE(store->ImportCredential(Context(), Token(name), platform_.Func()));
    }
    return store;
  }

  // Records the store's changes in changes_.
  void Watch(Store& store) {
    // The hook shares ownership of the list, so it stays valid however long the store lives.
    // Changes made before this call, such as those from Seeded, are not recorded. A second call
    // would point changes_ at a new list while the earlier hook keeps filling the old one.
    auto changes = std::make_shared<std::vector<Change>>();
    changes_ = changes;
    store.AddChangeHook([changes](const Change& c) { changes->push_back(c); });
  }

  TempData data_{"account_repo_test"};
  FakePlatform platform_;
  std::atomic<std::uint64_t> now_{1'000};
  std::shared_ptr<std::vector<Change>> changes_;
};

// Builds a raw protobuf field by hand. The tag byte is (2 << 3) | 2 = 18, and "old" becomes the
// bytes 12 03 6f 6c 64 in hex. The length takes a single byte, so the text must stay under 128
// bytes.
std::string ProfileField(const std::string& text) {
  // Field 2, wire type 2 (length-delimited).
  return std::string(1, static_cast<char>((2 << 3) | 2)) +
         std::string(1, static_cast<char>(text.size())) + text;
}

// Each case puts one bad record into a fresh database and expects loading to stop with a specific
// message instead of skipping the record.
TEST_F(AccountRepoTest, DamagedStoredDataFailsStartUp) {
  pb::StoredUser good;
  // The base record needs a new login, so it can exist without an active account. The cases built
  // on it then fail for their key or ID and not for a missing active account, which is what the
  // last case tests with an available one.
  good.set_id(42);
  good.set_status(pb::NEEDS_RELOGIN);
  pb::StoredUser available = good;
  available.set_status(pb::AVAILABLE);
  pb::StoredUser unspecified = good;
  unspecified.set_status(pb::STATUS_UNSPECIFIED);

  struct Case {
    std::string key, value, want;
  };
  // The cases pin the stored format: a user key holds a nonzero decimal ID without leading zeros,
  // the ID in the key equals the ID in the record, and the active entry is exactly eight bytes,
  // nonzero, and names a stored user.
  const std::vector<Case> cases = {
      {"user/07", good.SerializeAsString(), "invalid account ID"},
      {"user/0", good.SerializeAsString(), "invalid account ID"},
      {"user/x", good.SerializeAsString(), "invalid account ID"},
      {"active", std::string(7, '\1'), "invalid active account"},
      {"active", std::string(8, '\0'), "invalid active account"},
      {"active", BigEndian8(42), "active account record is missing"},
      {"other", "x", "invalid account key"},
      {"user/43", good.SerializeAsString(), "invalid account record"},  // id differs
      {"user/42", "\xff\xff\xff", "invalid account record"},
      {"user/42", unspecified.SerializeAsString(), "invalid account status"},
      {"user/42", available.SerializeAsString(), "available accounts without an active account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " -> " + c.want);
    TempData data("account_repo_damaged");
    ASSERT_FALSE(data.Open());
    ASSERT_FALSE(data.Put("accounts", c.key, c.value));
    Store store(Deps{&data.Db(), nullptr});
    Error err = store.Init(Context(), platform_.Func());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(api_errors::GetCode(err), api_errors::kCodeUnknown);  // plain errors
    // A failed load leaves the store not ready.
    EXPECT_EQ(store.ActiveRevision(), 0u);
    // Zero stands for "none" in both getters: a store that has loaded starts at revision 1, and
    // user ID 0 is not a valid account.
    EXPECT_EQ(store.ActiveUserID(), 0u);
    EXPECT_FALSE(store.HasUser(42));
    Result<InfoPtr> info = store.GetInfo();
    ASSERT_FALSE(info);
    EXPECT_EQ(api_errors::GetCode(info.error()), api_errors::kCodeInternal);
    EXPECT_EQ(info.error().message(), "accounts are not initialized");
  }
}

// Start-up repairs two kinds of old or bad data without failing: a credential that does not verify
// is marked for a new login, and a leftover profile field is stripped from the record.
TEST_F(AccountRepoTest, LoadMarksUnverifiableCredentialsAndDropsOldProfiles) {
  {
    // The inner scope destroys the seeding store before the records are altered, so the next store
    // learns about the changes from the database alone.
    auto seed = Seeded({{"a", 7}, {"b", 9}});
    EXPECT_EQ(seed->ActiveUserID(), 7u);
  }
  pb::StoredUser a = *data_.Record(7);
  pb::StoredUser b = *data_.Record(9);
  // b's sealed bytes no longer verify; a carries the old profile field.
  std::string damaged = b.encrypted_credential().ciphertext();
  // Flipping one bit is enough, because authenticated encryption rejects a ciphertext that differs
  // anywhere from the sealed one.
  damaged[0] = static_cast<char>(damaged[0] ^ 1);
  pb::StoredUser b_damaged = b;
  b_damaged.mutable_encrypted_credential()->set_ciphertext(damaged);
  ASSERT_FALSE(data_.Put("accounts", "user/9", b_damaged.SerializeAsString()));
  // Protobuf fields may be appended to a serialized message and still parse as part of it, so the
  // record stays valid and merely carries one more field.
  ASSERT_FALSE(data_.Put("accounts", "user/7", a.SerializeAsString() + ProfileField("old")));

  // The seed was written at 1000, so a stamp of 5000 proves that start-up itself rewrote the
  // record.
  now_ = 5'000;
  auto store = NewStore();
  ASSERT_FALSE(store->Init(Context(), platform_.Func()));
  // The revision lives in memory. The seeding store had reached 2 (1 after loading, 2 after
  // importing the first account), yet the new store begins at 1 again, and marking the non-active
  // account 9 during loading does not raise it.
  EXPECT_EQ(store->ActiveRevision(), 1u);
  EXPECT_EQ(store->ActiveUserID(), 7u);

  pb::StoredUser b_after = *data_.Record(9);
  EXPECT_EQ(b_after.status(), pb::NEEDS_RELOGIN);
  EXPECT_EQ(b_after.updated_at_ms(), 5'000u);
  EXPECT_GT(b_after.updated_at_ms(), b.updated_at_ms());
  // The profile is gone and every other byte is as it was.
  EXPECT_EQ(*data_.Get("accounts", "user/7"), a.SerializeAsString());
  EXPECT_TRUE(store->IsCredentialCurrent(store->ReferenceForUser(7)));
  EXPECT_FALSE(store->IsCredentialCurrent(store->ReferenceForUser(9)));
}

// A key store that cannot be read says nothing about the credentials, so no account may be marked.
// Otherwise a passing file problem would force a new login on all accounts.
TEST_F(AccountRepoTest, UnreadableKeyStoreMarksNothing) {
  { auto seed = Seeded({{"a", 7}, {"b", 9}}); }
  const std::string before = *data_.Get("accounts", "user/9");

  // The key file is a directory now: the key store cannot be read.
  data_.UseKeyFile(data_.Dir().string());
  auto store = NewStore();
  ASSERT_FALSE(store->Init(Context(), platform_.Func()));
  EXPECT_EQ(data_.Record(7)->status(), pb::AVAILABLE);
  EXPECT_EQ(*data_.Get("accounts", "user/9"), before);
  Result<Snapshot> snap = store->ActiveSnapshot();
  ASSERT_FALSE(snap);
  // The caller gets the same error as for an account that needs a new login. The difference shows
  // in the unchanged record status and revision.
  EXPECT_TRUE(errors::Is(snap.error(), ErrNoCredential));
  EXPECT_EQ(data_.Record(7)->status(), pb::AVAILABLE);
  EXPECT_EQ(store->ActiveRevision(), 1u);

  // Once the key store is back the credential opens again.
  data_.UseKeyFile(data_.KeyFile());
  // The same store object succeeds without another Init, so the earlier failure must not be
  // remembered.
  snap = store->ActiveSnapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->credential->mac_key, Token("a").mac_key);
}

TEST_F(AccountRepoTest, InfoListsTheActiveAccountFirst) {
  auto empty = NewStore();
  ASSERT_FALSE(empty->Init(Context(), platform_.Func()));
  InfoPtr info = *empty->GetInfo();
  EXPECT_EQ(info->accounts_size(), 0);
  EXPECT_EQ(info->active_user_id(), 0u);
  // With no accounts the state is LOGGED_OUT. This differs from LOGIN_REQUIRED further down, where
  // an active account exists but its credential has been rejected.
  EXPECT_EQ(info->login_state(), pb::LOGGED_OUT);
  EXPECT_EQ(info->account_revision(), 1u);

  TempData other("account_repo_info");
  ASSERT_FALSE(other.Open());
  Store store(Deps{&other.Db(), nullptr});
  ASSERT_FALSE(store.Init(Context(), platform_.Func()));
  // The values tell the possible orderings apart. Sorting by ID would give 5, 70, 900, and import
  // order would give 900, 5, 70. The expected list has the active account 900 first.
  for (auto [name, id] :
       std::vector<std::pair<std::string, std::uint64_t>>{{"z", 900}, {"a", 5}, {"m", 70}}) {
    platform_.Accept(Token(name), id);
    ASSERT_TRUE(store.ImportCredential(Context(), Token(name), platform_.Func()));
  }
  info = *store.GetInfo();
  ASSERT_EQ(info->accounts_size(), 3);
  EXPECT_EQ(info->accounts(0).user_id(), 900u);
  EXPECT_EQ(info->accounts(1).user_id(), 5u);
  EXPECT_EQ(info->accounts(2).user_id(), 70u);
  EXPECT_EQ(info->login_state(), pb::LOGGED_IN);

  // The platform rejects the active credential: login required.
  Result<Snapshot> snap = store.ActiveSnapshot();
  ASSERT_TRUE(snap);
  // An expected revision of 0 means the caller does not insist on one: the snapshot's own revision
  // is nonzero here and the rejection still goes through.
  ASSERT_EQ(store.RejectSnapshotForRevision(*snap, 0), true);
  info = *store.GetInfo();
  // Rejection does not remove or replace the active account. It keeps first place, and its status
  // and the overall login state change.
  EXPECT_EQ(info->accounts(0).user_id(), 900u);
  EXPECT_EQ(info->accounts(0).status(), pb::NEEDS_RELOGIN);
  EXPECT_EQ(info->login_state(), pb::LOGIN_REQUIRED);
}

TEST_F(AccountRepoTest, ReferencesWithoutAUsableCredential) {
  auto store = Seeded({{"a", 7}, {"b", 9}});
  ASSERT_EQ(*store->RejectSnapshotForRevision(*store->ReferenceForUser(9).Snapshot(), 0), true);
  // Account 9 exists but needs a new login, while 12345 was never stored. Both give a scoped
  // reference with an empty credential ID, and asking either for a snapshot fails as unauthorized
  // without moving the revision.
  for (std::uint64_t id : {9u, 12345u}) {
    SCOPED_TRACE(id);
    Reference ref = store->ReferenceForUser(id);
    EXPECT_EQ(ref.UserID(), id);
    EXPECT_TRUE(ref.AccountScoped());
    EXPECT_EQ(ref.CredentialID(), "");
    EXPECT_FALSE(store->IsCredentialCurrent(ref));
    const std::uint64_t revision = store->ActiveRevision();
    Result<Snapshot> snap = ref.Snapshot();
    ASSERT_FALSE(snap);
    EXPECT_EQ(api_errors::GetCode(snap.error()), api_errors::kCodeUnauthorized);
    EXPECT_EQ(store->ActiveRevision(), revision);
  }
  Reference a = store->ReferenceForUser(7);
  EXPECT_THAT(a.CredentialID(), ::testing::MatchesRegex("[0-9a-f]{64}"));
}

// The current reference read at once is the reference that passes the
// credential check, through every state an account goes through.
TEST_F(AccountRepoTest, ACurrentReferenceIsAReferenceThatPassesTheCheck) {
  auto not_ready = NewStore();
  auto store = Seeded({{"a", 7}, {"b", 9}, {"c", 11}});
  // Works out the expected answer through the separate HasUser and IsCredentialCurrent calls, then
  // requires the one-step lookup to agree. An ASSERT inside the lambda leaves the lambda only, so
  // the remaining IDs are still compared.
  auto agree = [](Store& s, std::uint64_t id) {
    SCOPED_TRACE(id);
    const Reference ref = s.ReferenceForUser(id);
    const bool current = s.HasUser(id) && s.IsCredentialCurrent(ref);
    const std::optional<Reference> got = s.CurrentReferenceForUser(id);
    ASSERT_EQ(got.has_value(), current);
    if (!got) return;
    EXPECT_EQ(got->UserID(), id);
    EXPECT_TRUE(got->AccountScoped());
    // Account-scoped references carry revision 0, since they follow one account's credential and
    // not the changes of the active account.
    EXPECT_EQ(got->Revision(), 0u);
    EXPECT_TRUE(got->SameCredential(ref));
    EXPECT_TRUE(s.IsCredentialCurrent(*got));
  };
  // The store that was never loaded must give no reference for any ID. Zero and 12345 cover the
  // invalid and the unknown account.
  for (std::uint64_t id : {0u, 7u, 9u, 11u, 12345u}) agree(*not_ready, id);
  for (std::uint64_t id : {0u, 7u, 9u, 11u, 12345u}) agree(*store, id);
  const std::optional<Reference> before = store->CurrentReferenceForUser(7);
  ASSERT_TRUE(before);
  // A new credential, a rejected one and a removed account.
  ASSERT_TRUE(store->ImportCredential(Context(), Token("a"), platform_.Func()));
  ASSERT_EQ(*store->RejectSnapshotForRevision(*store->ReferenceForUser(9).Snapshot(), 0), true);
  // Both usage checks answer that no game is running, so nothing blocks the removal. Account 11 is
  // not active, which leaves 7 in place.
  ASSERT_TRUE(store->LogoutWithUsage(
      11, [] { return false; }, [] { return false; }));
  for (std::uint64_t id : {7u, 9u, 11u}) agree(*store, id);
  // The account is current again after the re-import, but with a different credential from the one
  // captured before it.
  EXPECT_FALSE(store->CurrentReferenceForUser(7)->SameCredential(*before));
  EXPECT_FALSE(store->CurrentReferenceForUser(9));
  EXPECT_FALSE(store->CurrentReferenceForUser(11));
}

TEST_F(AccountRepoTest, ReferencesGoStaleWhenTheirCredentialChanges) {
  auto store = Seeded({{"a", 7}, {"b", 9}});
  Reference active = store->ActiveReference();
  Reference scoped_b = store->ReferenceForUser(9);
  EXPECT_TRUE(store->IsCurrent(active));
  EXPECT_FALSE(store->IsCurrent(scoped_b));  // scoped: revision 0
  EXPECT_TRUE(store->IsCredentialCurrent(scoped_b));

  // Re-importing the active account moves revision and credential.
  ASSERT_TRUE(store->ImportCredential(Context(), Token("a"), platform_.Func()));
  // The same token was imported twice, yet the old reference is stale. A reference therefore
  // stands for one stored sealing of a credential, not for the token inside it.
  EXPECT_FALSE(store->IsCurrent(active));
  EXPECT_FALSE(store->IsCredentialCurrent(active));
  EXPECT_TRUE(store->IsCredentialCurrent(scoped_b));  // another account's change
  EXPECT_NE(store->ActiveReference().CredentialID(), active.CredentialID());

  // Account 9 is not active, so this import leaves the revision alone. The scoped reference goes
  // stale through the credential comparison by itself.
  ASSERT_TRUE(store->ImportCredential(Context(), Token("b"), platform_.Func()));
  EXPECT_FALSE(store->IsCredentialCurrent(scoped_b));
  EXPECT_FALSE(store->ReferenceForUser(9).SameCredential(scoped_b));
}

// A rejection can arrive late, after the account has logged in again. It may mark the account only
// if the snapshot's credential is still the stored one, or a fresh login would be undone by an old
// failure.
TEST_F(AccountRepoTest, RejectedSnapshotsMarkOnlyTheStoredCredential) {
  auto store = Seeded({{"a", 7}, {"b", 9}});
  Watch(*store);

  // A snapshot from before a re-import names a credential no longer stored.
  Snapshot old_b = *store->ReferenceForUser(9).Snapshot();
  ASSERT_TRUE(store->ImportCredential(Context(), Token("b"), platform_.Func()));
  // A stale rejection is a normal outcome: the result holds false and not an error.
  EXPECT_EQ(store->RejectSnapshotForRevision(old_b, 0), false);
  EXPECT_EQ(data_.Record(9)->status(), pb::AVAILABLE);

  // An expected revision that is no longer current.
  Snapshot active = *store->ActiveSnapshot();
  EXPECT_EQ(store->RejectSnapshotForRevision(active, active.revision + 1), false);

  // The current active snapshot: marked, revision + 1, reason 6, active changed.
  changes_->clear();
  const std::uint64_t revision = store->ActiveRevision();
  EXPECT_EQ(store->RejectSnapshotForRevision(active, revision), true);
  EXPECT_EQ(store->ActiveRevision(), revision + 1);
  ASSERT_EQ(changes_->size(), 1u);
  // The fields are the affected user, the previous active user, the current active user, the
  // revision, whether the active session changed, and the reason. With the seeded revision of 2
  // this is 7, 7, 7, 3, true.
  EXPECT_EQ(changes_->back(), (Change{7, 7, 7, revision + 1, true, Reason::ACCOUNT_NEEDS_RELOGIN}));
  EXPECT_EQ(data_.Record(7)->status(), pb::NEEDS_RELOGIN);

  // A non-active account's scoped snapshot: the revision stays.
  Snapshot b = *store->ReferenceForUser(9).Snapshot();
  EXPECT_EQ(store->RejectSnapshotForRevision(b, 0), true);
  EXPECT_EQ(store->ActiveRevision(), revision + 1);
  EXPECT_EQ(changes_->back(),
            (Change{9, 7, 7, revision + 1, false, Reason::ACCOUNT_NEEDS_RELOGIN}));
  // Absent pieces do nothing.
  EXPECT_EQ(store->RejectSnapshotForRevision(Snapshot{}, 0), false);
}

// Unlike an unreadable key store, a key that is available but does not verify the value shows that
// the credential is unusable, so reading the snapshot marks the account as a side effect.
TEST_F(AccountRepoTest, SnapshotOfACredentialThatNoLongerVerifiesMarksIt) {
  auto store = Seeded({{"a", 7}});
  Watch(*store);
  // Another installation key: the stored value does not verify any more.
  data_.UseKeyFile((data_.Dir() / "other.key").string());
  Result<Snapshot> snap = store->ActiveSnapshot();
  ASSERT_FALSE(snap);
  EXPECT_TRUE(errors::Is(snap.error(), ErrNoCredential));
  EXPECT_EQ(data_.Record(7)->status(), pb::NEEDS_RELOGIN);
  ASSERT_EQ(changes_->size(), 1u);
  EXPECT_EQ(changes_->back().reason, Reason::ACCOUNT_NEEDS_RELOGIN);
  // Loading gives revision 1, the import 2 and the marking 3.
  EXPECT_EQ(store->ActiveRevision(), 3u);
  bool found = false;
  for (const logging::Log& r : logging::RecentRecords()) {
    if (r.name == "repo.accounts.Snapshot" && r.message == "local credential decryption failed") {
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

// Registration order is hook, observer, hook, but the observer is expected to run first. The
// exception from the first hook must reach neither the second hook nor the caller of the import.
TEST_F(AccountRepoTest, AFailingHookStopsNeitherTheOthersNorTheChange) {
  auto store = Seeded({{"a", 7}});
  std::vector<std::string> calls;
  store->AddChangeHook([&](const Change&) {
    calls.push_back("first");
    throw std::runtime_error("hook failure");
  });
  // The observer receives the snapshot of the active account, which is still 7 because account 9
  // was added beside it.
  store->AddCommitObserver([&](const Change&, const Snapshot& snap) {
    calls.push_back("observer:" + std::to_string(snap.user_id) + ":" +
                    (snap.credential ? snap.credential->kid : "none"));
  });
  store->AddChangeHook([&](const Change& c) {
    calls.push_back("second");
    // Reads are allowed from a hook.
    EXPECT_EQ(store->ActiveUserID(), c.active_user_id);
    EXPECT_TRUE(store->ActiveSnapshot());
  });
  platform_.Accept(Token("b"), 9);
  ASSERT_TRUE(store->ImportCredential(Context(), Token("b"), platform_.Func()));
  EXPECT_THAT(calls, ::testing::ElementsAre("observer:7:kid-a", "first", "second"));
  EXPECT_TRUE(data_.Record(9));
}

TEST_F(AccountRepoTest, WithActiveSnapshotSeesTheCurrentAccount) {
  auto store = Seeded({{"a", 7}});
  // Starts at 0, which is no valid user, so the final check also proves that the callback ran.
  std::uint64_t seen = 0;
  EXPECT_FALSE(store->WithActiveSnapshot([&](const Snapshot& s) -> Error {
    seen = s.user_id;
    EXPECT_EQ(s.credential->kid, "kid-a");
    return nullptr;
  }));
  EXPECT_EQ(seen, 7u);
}

TEST_F(AccountRepoTest, CredentialSealedByAnEarlierClientOpensAndIsSealedAfreshOnImport) {
  // The associated data ties a sealed credential to its user ID: the same ciphertext placed in
  // another user's record would not open.
  const std::string aad = "lumora-pc:user:" + BigEndian8(7);
  { auto seed = Seeded({{"a", 7}}); }
  // Seal a's credential again as an earlier client did: under the legacy key.
  pb::StoredUser a = *data_.Record(7);
  Result<std::string> plain =
      cc::Decrypt(a.encrypted_credential().nonce(), a.encrypted_credential().ciphertext(), aad);
  ASSERT_TRUE(plain);
  // A fixed fill byte gives a key that is known to the test and differs from the one in the key
  // file.
  cc::Key legacy{};
  legacy.fill(0x4c);
  Result<cc::Sealed> old = cc::Sealer(legacy, std::nullopt).Seal(*plain, aad);
  ASSERT_TRUE(old);
  // Only the nonce and ciphertext are replaced. Status, ID and timestamps stay as the store wrote
  // them, so the sealing key is the one thing that differs.
  a.mutable_encrypted_credential()->set_nonce(old->nonce);
  a.mutable_encrypted_credential()->set_ciphertext(old->sealed);
  ASSERT_FALSE(data_.Put("accounts", "user/7", a.SerializeAsString()));

  // The installation key stays in use and the legacy key is offered beside it for opening older
  // values.
  data_.UseKeyFile(data_.KeyFile(), legacy);
  {
    auto store = NewStore();
    ASSERT_FALSE(store->Init(Context(), platform_.Func()));
    EXPECT_EQ(data_.Record(7)->status(), pb::AVAILABLE);
    Result<Snapshot> snap = store->ActiveSnapshot();
    ASSERT_TRUE(snap && snap->credential);
    EXPECT_EQ(snap->credential->access_token, Token("a").access_token);
    // Writing the credential again seals it under the installation key.
    ASSERT_TRUE(store->ImportCredential(Context(), Token("a"), platform_.Func()));
  }
  data_.UseKeyFile(data_.KeyFile());  // the legacy key gone
  pb::StoredUser resealed = *data_.Record(7);
  // With the legacy key withdrawn, opening the record shows that the import sealed it under the
  // installation key. A value still under the legacy key would fail to decrypt here.
  EXPECT_NE(resealed.encrypted_credential().ciphertext(), old->sealed);
  EXPECT_EQ(cc::Decrypt(resealed.encrypted_credential().nonce(),
                        resealed.encrypted_credential().ciphertext(), aad)
                .value(),
            *plain);
  auto store = NewStore();
  ASSERT_FALSE(store->Init(Context(), platform_.Func()));
  Result<Snapshot> snap = store->ActiveSnapshot();
  ASSERT_TRUE(snap && snap->credential);
  EXPECT_EQ(snap->credential->access_token, Token("a").access_token);
}

TEST_F(AccountRepoTest, NoSecretIsStoredInClear) {
  auto store = Seeded({{"a", 7}, {"b", 9}});
  // Closes the database before its file is read, so the store must not be used after this point.
  ASSERT_FALSE(data_.Db().Close());
  const std::string bytes = data_.FileBytes();
  // Without this check an empty read would let the searches below pass without having looked at
  // anything.
  ASSERT_FALSE(bytes.empty());
  for (std::string name : {"a", "b"}) {
    EXPECT_EQ(bytes.find(Token(name).mac_key), std::string::npos) << name;
    EXPECT_EQ(bytes.find(Token(name).access_token), std::string::npos) << name;
  }
}

// ---------------------------------------------------------------- migration

class MigrationTest : public AccountRepoTest {
 public:
  // The old client's credential as the settings store sealed it.
  void PutLegacy(const AccessToken& token) {
    auto sealer = cc::AEAD();
    ASSERT_TRUE(sealer);
    Result<cc::Sealed> sealed = (*sealer)->Seal(EncodeAccessToken(token), "");
    ASSERT_TRUE(sealed);
    // The old format is one string, the nonce followed directly by the sealed bytes, whereas
    // account records keep the two in separate fields.
    ASSERT_FALSE(data_.Put("settings", kLegacyKey, sealed->nonce + sealed->sealed));
  }
  bool LegacyPresent() { return data_.Get("settings", kLegacyKey).has_value(); }

  // The key contains zero bytes, so the explicit length of 4 is required. Built from the literal
  // alone, the string would end at the first zero byte and be empty.
  const std::string kLegacyKey{"\x00\x00\x01\x2e", 4};
};

TEST_F(MigrationTest, AcceptedLegacyCredentialBecomesTheActiveAccount) {
  AccessToken legacy = Token("legacy");
  legacy.token_type.clear();  // normalized to "mac"
  PutLegacy(legacy);
  platform_.Accept(legacy, 42);
  // A distinctive time shows that all four timestamps of the new record come from the clock at
  // migration.
  now_ = 77'000;
  auto store = NewStore();
  ASSERT_FALSE(store->Init(Context(), platform_.Func()));
  EXPECT_FALSE(LegacyPresent());
  // The active entry is the ID as eight big-endian bytes: 42 is seven zero bytes followed by 2a in
  // hex.
  EXPECT_EQ(*data_.Get("accounts", "active"), BigEndian8(42));
  pb::StoredUser user = *data_.Record(42);
  EXPECT_EQ(user.status(), pb::AVAILABLE);
  for (std::uint64_t t : {user.created_at_ms(), user.last_authenticated_at_ms(),
                          user.last_used_at_ms(), user.updated_at_ms()}) {
    EXPECT_EQ(t, 77'000u);
  }
  EXPECT_EQ(store->ActiveUserID(), 42u);
  Snapshot snap = *store->ActiveSnapshot();
  EXPECT_EQ(snap.credential->token_type, "mac");
  EXPECT_EQ(snap.credential->mac_key, legacy.mac_key);
}

struct LegacyCase {
  // Becomes the suffix of the generated test name, so it must be unique and made of letters,
  // digits and underscores.
  std::string name;
  std::function<void(MigrationTest&)> setup;
  // Tells whether the old value must still be in the settings after start-up, and the next field
  // how often the platform may have been asked about it.
  bool kept;
  int identity_calls;
};

// GoogleTest finds this function by argument-dependent lookup. Without it, a failing case would be
// printed as raw bytes.
void PrintTo(const LegacyCase& c, std::ostream* out) { *out << c.name; }

class LegacyValueTest : public MigrationTest, public ::testing::WithParamInterface<LegacyCase> {};

// In each of these cases start-up succeeds and no account becomes active. They differ in whether
// the old value survives and in the number of identity calls.
TEST_P(LegacyValueTest, IsKeptOrDeleted) {
  GetParam().setup(*this);
  auto store = NewStore();
  ASSERT_FALSE(store->Init(Context(), platform_.Func()));
  EXPECT_EQ(LegacyPresent(), GetParam().kept);
  EXPECT_EQ(platform_.Calls(), GetParam().identity_calls);
  EXPECT_FALSE(data_.Get("accounts", "active"));
}

INSTANTIATE_TEST_SUITE_P(
    Migration, LegacyValueTest,
    ::testing::Values(
        LegacyCase{"unreachable",
                   [](MigrationTest& t) {
                     t.PutLegacy(Token("l"));
                     // A retryable failure leads to four calls in total, after which the value is
                     // kept and is still there for a later start.
                     t.platform_.FailWith(NewRetryableIdentityError(api_errors::NewWithCode(
                         api_errors::kCodeNetwork, "cannot reach account service")));
                   },
                   true, 4},
        LegacyCase{"not_retryable",
                   [](MigrationTest& t) {
                     t.PutLegacy(Token("l"));
                     // The error code is the same as above but without the retryable wrapper, so
                     // there is a single call. The wrapper decides about retries, not the code.
                     t.platform_.FailWith(api_errors::NewWithCode(
                         api_errors::kCodeNetwork, "account service is temporarily unavailable"));
                   },
                   true, 1},
        LegacyCase{"rejected", [](MigrationTest& t) { t.PutLegacy(Token("l")); },  // 401
                   false, 1},
        LegacyCase{"accounts_exist",
                   [](MigrationTest& t) {
                     t.PutLegacy(Token("l"));
                     pb::StoredUser u;
                     u.set_id(5);
                     // Even an account that needs a new login counts as existing, so the old value
                     // is dropped without asking the platform.
                     u.set_status(pb::NEEDS_RELOGIN);
                     ASSERT_FALSE(t.data_.Put("accounts", "user/5", u.SerializeAsString()));
                   },
                   false, 0},
        LegacyCase{"does_not_verify",
                   [](MigrationTest& t) {
                     ASSERT_FALSE(t.data_.Put("settings", t.kLegacyKey, std::string(40, 'x')));
                   },
                   false, 0},
        LegacyCase{"incomplete",
                   [](MigrationTest& t) {
                     AccessToken token = Token("l");
                     // A credential without its MAC key cannot be used, so it is dropped before
                     // any identity call.
                     token.mac_key.clear();
                     t.PutLegacy(token);
                   },
                   false, 0},
        LegacyCase{"key_store_unavailable",
                   [](MigrationTest& t) {
                     t.PutLegacy(Token("l"));
                     // A directory as key file makes the key unreadable. The value is kept, unlike
                     // the one that fails to verify, because nothing has been learned about it.
                     t.data_.UseKeyFile(t.data_.Dir().string());
                   },
                   true, 0}),
    [](const ::testing::TestParamInfo<LegacyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace lumora::settings::account_repo
