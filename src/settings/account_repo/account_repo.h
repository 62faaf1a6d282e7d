// The account store: every account that has logged in on this device, which
// of them is active, each one's credential sealed at rest, and the leases that
// hold the active account still while games start and long operations run.
//
// Stored form. The bucket "accounts" of the database holds exactly two kinds
// of key: "active" = the active user id as 8 bytes big-endian (absent when no
// account is active, never 0), and "user/<id>" (decimal, canonical, not 0) =
// the account's `apis.lumpc.accounts.StoredUser` in protobuf binary form. The
// credential of a record is the protobuf binary form of its normalized
// `AccessToken`, sealed by credential_crypto with the additional data
// "lumora-pc:user:" + the user id as 8 bytes big-endian, so a sealed value
// opens only under its own account. Plain credential buffers are wiped as soon
// as they are no longer needed.
//
// Revision. `ActiveRevision()` counts changes of the active session (the
// active account, its credential, its availability): 1 after `Init`, never
// persisted, 0 while the store is not loaded. A `Reference` captured at one
// revision stays current while the revision and the sealed credential are
// unchanged (`IsCurrent`); an account-scoped reference (`ReferenceForUser`)
// stays current while that account's sealed credential is unchanged
// (`IsCredentialCurrent`).
//
// Lifecycle. Until `Init` has succeeded the store is not ready: reads answer
// as if there were no account, `GetInfo` and the changes fail with code 8. A
// failed `Init` leaves it not ready for good. `Init` first moves the single
// credential of an old single-account client (setting 302 of the bucket
// "settings") into an empty store, asking the platform through the identity
// function whose it is; then it loads and checks every record. Damaged stored
// data fails `Init` with a plain error ("invalid active account", "invalid
// account key", "invalid account ID", "invalid account record", "invalid
// account status", "active account record is missing", "available accounts
// without an active account").
//
// A credential that fails to open because its bytes do not verify marks the
// account NEEDS_RELOGIN (at load, and when a snapshot opens it). A key store
// that cannot be read is not the value's fault: it marks nothing and deletes
// nothing (the legacy credential stays for the next start); snapshots then
// fail with ErrNoCredential until the key store is back.
//
// Changes. `ImportCredential`, `Activate` (switch) and `LogoutWithUsage`
// (removal) each hold the commit lock from their checks to the end of their
// publication; switch and removal also hold the game-start lock exclusively.
// The database write is one transaction (all or nothing) and memory changes
// only after it committed; a failure changes nothing. Every committed change
// is handed to the change hooks (and commit observers) in commit order.
//
// Leases. `HoldGameStartLease` and `AcquireReference` hold the active session:
// while one is held, a switch, the removal of the active account and an import
// for the active account (or while none is active) fail with ErrAccountBusy.
// `AcquireCredentialReference` holds one account: its import and removal fail
// with ErrAccountBusy. `HoldGameStart` holds the game-start lock shared: a
// switch or a removal waits for it. A context marked by either game-start
// function makes both no-ops for calls made with it. A release may be called
// from any thread, any number of times, and acts once.
//
// Threads and locks. Every operation may be called from any thread. Lock
// order: game-start lock, then the commit lock, then the state lock. Reads take
// the state lock shared and never wait for the network. The identity function
// and the switch verification run with no lock held. Hooks, observers and the
// function of `WithActiveSnapshot` run with the commit lock held: they may read
// the store but must not start a change or take the game-start lock (that
// would wait for itself); `RejectSnapshotForRevision` answers false and
// `WithActiveSnapshot` an error there, and a snapshot opened there never marks
// (the next one outside does). The functions given to the
// changes (switch-blocker, games checks) must not call into the store.
//
// Process-wide store. `Default()` is the one store of the back end; the free
// functions below act on it. Tests build their own `Store` over a database of
// their own, or swap the default with `testing::ScopedDefault`.
//
// Log records carry the logger name "repo.accounts".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "settings/account_repo/credential.h"
#include "settings/account_repo/errors.h"

namespace apis::lumpc::accounts {
class Info;
class ImportCredentialResponse;
class ActivateResponse;
class LogoutResponse;
}  // namespace apis::lumpc::accounts

namespace lumora::core::boltdb {
class Db;
}

namespace lumora::settings::account_repo {

class Store;

// The reason of a change, as push 105 (ACCOUNT_STATE_CHANGED) carries it.
enum class Reason : int {
  REASON_UNSPECIFIED = 0,
  INITIAL_LOGIN = 1,
  ACCOUNT_ADDED = 2,
  ACCOUNT_UPDATED = 3,
  ACCOUNT_ACTIVATED = 4,
  ACCOUNT_LOGGED_OUT = 5,
  ACCOUNT_NEEDS_RELOGIN = 6,
  ACTIVE_ACCOUNT_REAUTHENTICATED = 7,
};

// One committed change of the store.
struct Change {
  std::uint64_t user_id = 0;           // the account the change is about
  std::uint64_t previous_user_id = 0;  // active account before
  std::uint64_t active_user_id = 0;    // active account after
  std::uint64_t revision = 0;          // revision after
  bool active_changed = false;         // the active session changed
  Reason reason = Reason::REASON_UNSPECIFIED;
  friend bool operator==(const Change&, const Change&) = default;
};

// The identity bound to one platform request: an opened credential.
struct Snapshot {
  std::uint64_t user_id = 0;
  std::uint64_t revision = 0;
  std::optional<AccessToken> credential;  // normalized
  bool account_scoped = false;
  std::optional<EncryptedCredential> encrypted;  // what it was opened from
};

// A captured account: the active session at one revision, or (account-scoped)
// one account's credential. Holds a private copy of the sealed credential and
// never opens it except in `Snapshot`. Cheap to copy; the store it came from
// must outlive it.
class Reference {
 public:
  Reference() = default;

  std::uint64_t UserID() const { return user_id_; }
  // 0 for an account-scoped reference.
  std::uint64_t Revision() const { return revision_; }
  bool AccountScoped() const { return account_scoped_; }
  const std::optional<EncryptedCredential>& Encrypted() const { return encrypted_; }

  // Lower-case hex SHA-256 of nonce + ciphertext; "" without user or
  // credential. Every sealing draws a fresh nonce, so every import gives a
  // new id.
  std::string CredentialID() const;
  // Same user, this one has a credential, and both sealed credentials equal.
  bool SameCredential(const Reference& other) const;
  // Opens the credential. ErrNoCredential without one or when it does not
  // open; a credential whose bytes do not verify marks the account
  // NEEDS_RELOGIN first (when it is still the stored one).
  Result<account_repo::Snapshot> Snapshot() const;

 private:
  friend class Store;
  Reference(Store* store, std::uint64_t user_id, std::uint64_t revision,
            std::optional<EncryptedCredential> encrypted, bool account_scoped)
      : store_(store),
        user_id_(user_id),
        revision_(revision),
        encrypted_(std::move(encrypted)),
        account_scoped_(account_scoped) {}

  Store* store_ = nullptr;
  std::uint64_t user_id_ = 0;
  std::uint64_t revision_ = 0;
  std::optional<EncryptedCredential> encrypted_;
  bool account_scoped_ = false;
};

// An identity function's failure worth retrying (no answer, time-out, 408,
// 429, 5xx). Its text and its unwrapping are those of the wrapped error.
class RetryableIdentityError final : public errors::ErrorInfo {
 public:
  explicit RetryableIdentityError(Error err) : ErrorInfo(err.message(), {err}) {}
  const Error& Err() const { return causes().front(); }
};
Error NewRetryableIdentityError(Error err);
bool IsRetryableIdentityError(const Error& err);

// Asks the platform which user a credential belongs to. ErrNoCredential means
// the platform rejected it.
using IdentityFunc = std::function<Result<std::uint64_t>(const Context&, const AccessToken&)>;
// Running-game checks handed to the changes; true means "games forbid it".
using GamesCheck = std::function<bool()>;
using ChangeHook = std::function<void(const Change&)>;
using CommitObserver = std::function<void(const Change&, const account_repo::Snapshot&)>;
// Ends a lease or gives the game-start lock back; acts once.
using Release = std::function<void()>;

using InfoPtr = std::unique_ptr<apis::lumpc::accounts::Info>;
using ImportResult = std::unique_ptr<apis::lumpc::accounts::ImportCredentialResponse>;
using ActivateResult = std::unique_ptr<apis::lumpc::accounts::ActivateResponse>;
using LogoutResult = std::unique_ptr<apis::lumpc::accounts::LogoutResponse>;

struct Deps {
  // The database; null means the process-wide handle.
  core::boltdb::Db* db = nullptr;
  // Wall clock in whole milliseconds since 1970-01-01 UTC.
  std::function<std::uint64_t()> now_ms;
};

class Store {
 public:
  explicit Store(Deps deps = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Migrates the legacy credential, then loads. Once per store.
  Error Init(const Context& ctx, const IdentityFunc& identity);

  // ---- reads (shared lock; never block on the network)
  std::uint64_t ActiveUserID() const;
  std::uint64_t ActiveRevision() const;
  // {active, revision, its sealed credential when AVAILABLE, not scoped}; all
  // zero when not ready.
  Reference ActiveReference();
  Result<account_repo::Snapshot> ActiveSnapshot();
  // {user_id, 0, that account's sealed credential when ready and AVAILABLE,
  // scoped}; the user id is kept in every case.
  Reference ReferenceForUser(std::uint64_t user_id);
  // ReferenceForUser when IsCredentialCurrent holds for it (the account is
  // stored, AVAILABLE and has a credential), read under one lock; else none.
  std::optional<Reference> CurrentReferenceForUser(std::uint64_t user_id);
  bool HasUser(std::uint64_t user_id) const;
  bool IsCredentialCurrent(const Reference& ref) const;
  bool IsCurrent(const Reference& ref) const;
  // ErrNotInitialized when not ready.
  Result<InfoPtr> GetInfo() const;

  // ---- snapshots and re-login
  Result<account_repo::Snapshot> SnapshotOf(const Reference& ref);
  // After the platform rejected `snapshot` (a 401): marks its account
  // NEEDS_RELOGIN when the credential is still the stored one and, for
  // `expected_revision` other than 0, the account is active at that revision.
  // True when marked.
  Result<bool> RejectSnapshotForRevision(const account_repo::Snapshot& snapshot,
                                         std::uint64_t expected_revision);

  // ---- publication
  void AddChangeHook(ChangeHook hook);
  void AddCommitObserver(CommitObserver observer);
  // Runs `fn` with the active snapshot while no change can commit.
  Error WithActiveSnapshot(const std::function<Error(const account_repo::Snapshot&)>& fn);

  // ---- changes
  Result<ImportResult> ImportCredential(const Context& ctx, const AccessToken& credential,
                                        const IdentityFunc& identity);
  Result<ActivateResult> Activate(const Context& ctx, std::uint64_t user_id,
                                  const IdentityFunc& identity, const GamesCheck& switch_blocker);
  // `account_games` may be empty.
  Result<LogoutResult> LogoutWithUsage(std::uint64_t user_id, const GamesCheck& active_games,
                                       const GamesCheck& account_games);

  // ---- leases and the game-start lock
  std::pair<Context, Release> HoldGameStart(const Context& ctx);
  Result<std::pair<Context, Release>> HoldGameStartLease(const Context& ctx);
  Result<Release> AcquireReference(const Reference& ref);
  Result<Release> AcquireCredentialReference(const Reference& ref);

  // Testing: the number of leases on the active session and on one account.
  std::int64_t LeasesForTesting() const;
  std::int64_t UserLeasesForTesting(std::uint64_t user_id) const;
  // Testing: how many times HoldGameStartLease was called (a call on a context that holds
  // the lease already included).
  std::int64_t GameStartLeaseCallsForTesting() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide store (or the one a test installed).
Store& Default();

// The game-start lock of Default() (see Store::HoldGameStart); callers of the
// other operations name Default() themselves.
std::pair<Context, Release> HoldGameStart(const Context& ctx);

namespace testing {
// Makes Default() return `store` until destroyed.
class ScopedDefault {
 public:
  explicit ScopedDefault(Store& store);
  ~ScopedDefault();
  ScopedDefault(const ScopedDefault&) = delete;
  ScopedDefault& operator=(const ScopedDefault&) = delete;

 private:
  Store* previous_;
};
}  // namespace testing

}  // namespace lumora::settings::account_repo
