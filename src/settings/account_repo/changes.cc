// The user-visible changes of the account store (import, switch, removal) and
// the leases and the game-start lock that hold the active account still.
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/scopex/scope_exit.h"
#include "settings/account_repo/account_repo.h"
#include "settings/account_repo/internal/store_impl.h"

namespace lumora::settings::account_repo {

using internal::CommitHold;
using internal::EncodeActive;
using internal::FromProto;
using internal::kActiveKey;
using internal::SameSealed;
using internal::UserKey;

namespace {

// Tells the lease functions that the context holds the game-start lock or a
// game-start lease already.
const context::Key<bool> kGameStartMark{"account_repo.game_start"};

// The lookup gives null when neither this context nor one it derives from carries the mark, and
// that counts as not marked.
bool Marked(const Context& ctx) {
  const bool* mark = ctx.Value(kGameStartMark);
  return mark && *mark;
}

// A release that runs `fn` on its first call only.
Release Once(std::function<void()> fn) {
  // Copies of the release share one flag, and the atomic exchange lets exactly one caller through
  // even when several threads race. Running it twice would lower a lease count twice or unlock a
  // lock that is no longer held.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, fn = std::move(fn)] {
    if (!done->exchange(true)) fn();
  };
}

// Handed out for nested holds: the outer holder owns the real release, so the inner one must leave
// the lock and the counts alone.
Release Nothing() {
  return [] {};
}

Error SwitchBlocked() {
  return api_errors::NewWithCode(api_errors::kCodeForbidden,
                                 "exit running LumSDK games before switching accounts");
}

}  // namespace

// ---------------------------------------------------------------- import

Result<ImportResult> Store::ImportCredential(const Context& ctx, const AccessToken& credential,
                                             const IdentityFunc& identity) {
  Impl& m = *impl_;
  ASSIGN_OR_RETURN(AccessToken token, NormalizeCredential(credential));
  // The normalized copy holds secrets in clear, so it is wiped on whichever return path is taken.
  core::scopex::ScopeExit wipe_token{[&token] { Wipe(token); }};

  // Remembers how many removals had happened before the slow identity call. If the count is 4 here
  // and the account is then removed, its entry becomes 5 and the import is refused, since 5 > 4. A
  // login begun after that removal starts from 5 and passes.
  std::uint64_t seq = 0;
  {
    // The lock is dropped again before the identity call, so a slow answer does not hold up other
    // users of the store.
    std::shared_lock lock(m.mu);
    if (!m.ready) return Fail(ErrNotInitialized);
    seq = m.deletion_seq;
  }
  if (!identity) return Fail(errors::New("no identity function"));
  ASSIGN_OR_RETURN(std::uint64_t user_id, identity(ctx, token));
  if (user_id == 0)
    return Fail(api_errors::NewWithCode(api_errors::kCodeInternal, "invalid account profile"));
  Result<EncryptedCredential> sealed = m.EncryptCredential(user_id, token);
  if (!sealed) {
    m.log.WithError(sealed.error()).Warnw("cannot encrypt credential");
    return Fail(api_errors::NewWithCode(api_errors::kCodeInternal, "cannot encrypt credential"));
  }

  // Declared outside the inner block, so it is taken before mu and still held while the change is
  // published. The three methods that change accounts take their locks in one order, game_start_mu
  // where used, then this hold, then mu. Keep that order to avoid deadlocks.
  CommitHold hold(m);
  Change change;
  ImportResult response;
  {
    std::unique_lock lock(m.mu);
    if (auto it = m.deleted.find(user_id); it != m.deleted.end() && it->second > seq) {
      return Fail(api_errors::NewWithCode(api_errors::kCodeForbidden,
                                          "account was removed during login; log in again"));
    }
    const std::uint64_t previous = m.active;
    // A lease protects the active session. With 7 active and leased, importing 9 is allowed and
    // importing 7 is refused. With no active account, an import would set one, so it also counts
    // as a change.
    const bool changes_active = previous == 0 || previous == user_id;
    if ((m.leases > 0 && changes_active) ||
        (m.user_leases.count(user_id) && m.user_leases[user_id] > 0)) {
      return Fail(ErrAccountBusy);
    }
    const std::uint64_t now = m.NowMS();
    const pb::StoredUser* existing = m.Find(user_id);
    const bool created = existing == nullptr;
    pb::StoredUser record;
    if (existing) {
      // Starting from the stored record keeps its creation time and its other fields. A new record
      // gets its ID and creation time here.
      record = *existing;
    } else {
      record.set_id(user_id);
      record.set_created_at_ms(now);
    }
    record.mutable_encrypted_credential()->set_nonce(sealed->nonce);
    record.mutable_encrypted_credential()->set_ciphertext(sealed->ciphertext);
    record.set_status(pb::AVAILABLE);
    record.set_last_authenticated_at_ms(now);
    record.set_updated_at_ms(now);

    std::uint64_t next_active = previous;
    bool active_changed = false;
    Reason reason;
    // An existing account can meet an empty active slot: if 7 is removed while 9 needs a new
    // login, nobody is active, and importing 9 again activates it with ACCOUNT_ACTIVATED and not
    // INITIAL_LOGIN.
    if (previous == 0) {
      next_active = user_id;
      active_changed = true;
      reason = created ? Reason::INITIAL_LOGIN : Reason::ACCOUNT_ACTIVATED;
      record.set_last_used_at_ms(now);
    } else if (previous == user_id) {
      // The active user stays the same, but the session counts as changed because its credential
      // is new and holders of the old one must notice.
      active_changed = true;
      reason = Reason::ACTIVE_ACCOUNT_REAUTHENTICATED;
    } else {
      reason = created ? Reason::ACCOUNT_ADDED : Reason::ACCOUNT_UPDATED;
    }

    std::optional<std::uint64_t> write_active;
    if (previous == 0) write_active = user_id;
    // The database is written before memory is touched, so a failed write returns with the store's
    // in-memory state unchanged.
    RETURN_IF_ERROR(m.WriteChecked({record}, {}, write_active, nullptr));

    m.users[user_id] = std::move(record);
    m.active = next_active;
    m.PublishActive();
    // Moving the revision makes earlier references to the active account stale, as
    // AcquireReference compares it. Adding or updating another account leaves them valid.
    if (active_changed) ++m.revision;
    response = std::make_unique<pb::ImportCredentialResponse>();
    response->set_user_id(user_id);
    response->set_account_created(created);
    response->set_active_session_changed(active_changed);
    // The message takes ownership of the released pointer. The state is built after the updates
    // above and still under mu, so the response matches this very change.
    response->set_allocated_account_state(m.InfoLocked().release());
    change = Change{user_id, previous, m.active, m.revision, active_changed, reason};
  }
  // Runs after mu has been released, because hooks may read the store and would otherwise wait on
  // a lock their own thread holds.
  m.Publish(change);
  return response;
}

// ---------------------------------------------------------------- switch

Result<ActivateResult> Store::Activate(const Context& ctx, std::uint64_t user_id,
                                       const IdentityFunc& identity,
                                       const GamesCheck& switch_blocker) {
  Impl& m = *impl_;
  if (user_id == 0) return Fail(ErrInvalidArguments);
  // Gives a successful answer with changed set to false and the present state, both when the
  // account is already active and when the state moved during verification.
  auto unchanged = [&m]() -> ActivateResult {  // under mu
    auto response = std::make_unique<pb::ActivateResponse>();
    response->set_changed(false);
    response->set_allocated_account_state(m.InfoLocked().release());
    return response;
  };

  // Verification works on a copy, as mu is not held during decryption and the identity call. The
  // active user and revision noted beside it later show whether anything moved.
  pb::StoredUser copy;
  std::uint64_t previous = 0, revision = 0;
  {
    std::shared_lock lock(m.mu);
    if (!m.ready) return Fail(ErrNotInitialized);
    const pb::StoredUser* user = m.Find(user_id);
    if (!user) return Fail(ErrNotFound);
    // Checked before the test for the active account, so asking for an active account that needs a
    // new login reports the missing credential and not an unchanged state.
    if (user->status() != pb::AVAILABLE) return Fail(ErrNoCredential);
    if (user_id == m.active) return unchanged();
    if (m.leases > 0) return Fail(ErrAccountBusy);
    copy = *user;
    previous = m.active;
    revision = m.revision;
  }
  // Asked here to spare the identity call when a game is running, and again under the locks
  // because a game may have started in the meantime.
  if (switch_blocker && switch_blocker()) return Fail(SwitchBlocked());

  // Verify without locks; the outcome is judged once the locks are held.
  Error verify;
  {
    bool key_store_failed = false;
    Result<AccessToken> c = m.DecryptCredential(user_id, FromProto(copy), &key_store_failed);
    if (!c) {
      verify = key_store_failed
                   ? errors::New("cannot open account credential: key store unavailable")
                   : ErrNoCredential;
    } else if (!identity) {
      verify = errors::New("no identity function");
      Wipe(*c);
    } else {
      Result<std::uint64_t> id = identity(ctx, *c);
      Wipe(*c);
      if (!id) {
        verify = id.error();
      } else if (*id != user_id) {
        // The credential works but belongs to a different user, so it is treated as missing for
        // this account.
        verify = ErrNoCredential;
      }
    }
  }

  // The exclusive lock waits for current HoldGameStart holders and keeps new ones out until the
  // switch is finished and published.
  std::unique_lock start_lock(m.game_start_mu);
  CommitHold hold(m);
  Change change;
  ActivateResult response;
  {
    std::unique_lock lock(m.mu);
    const pb::StoredUser* user = m.Find(user_id);
    // If the account, its credential, the active user or the revision differs from what was
    // verified, the verdict no longer applies. For example, a switch from 7 to 8 completed while 9
    // was being verified raises the revision, and this call then reports the state with 8 active.
    if (!user || m.active != previous || m.revision != revision ||
        user->status() != copy.status() || !SameSealed(FromProto(*user), FromProto(copy))) {
      return unchanged();
    }
    if (m.leases > 0) return Fail(ErrAccountBusy);
    if (verify) {
      // Only an unauthorized outcome counts against the credential. Network failures and an
      // unavailable key store are passed on as they are, and the account keeps its status.
      if (api_errors::GetCode(verify) != api_errors::kCodeUnauthorized) return Fail(verify);
      Error marked = m.NeedsReloginLocked(user_id, &change);
      // mu has to be released by hand here, since this path publishes from inside the block.
      lock.unlock();
      if (marked) return Fail(marked);
      m.Publish(change);
      return Fail(ErrNoCredential);
    }
    if (switch_blocker && switch_blocker()) return Fail(SwitchBlocked());

    const std::uint64_t now = m.NowMS();
    pb::StoredUser next = *user;
    next.set_last_authenticated_at_ms(now);
    next.set_last_used_at_ms(now);
    next.set_updated_at_ms(now);
    const std::optional<EncryptedCredential> sealed = FromProto(copy);
    // Compares the stored entries with the copy that was verified, so that a database that differs
    // from memory stops the switch with ErrChanged.
    auto activation_check = [&](core::boltdb::Bucket& bucket) -> Error {
      Result<std::string> stored = bucket.Get(UserKey(user_id));
      pb::StoredUser now_stored;
      if (!stored || !now_stored.ParseFromString(*stored) || now_stored.id() != user_id ||
          now_stored.status() != copy.status() || !SameSealed(FromProto(now_stored), sealed)) {
        return ErrChanged;
      }
      Result<std::string> stored_active = bucket.Get(kActiveKey);
      // No active account is represented by an absent entry, not by a stored zero. With previous
      // at 0 the entry must not exist, otherwise it must hold exactly the encoded previous ID.
      if (previous == 0 ? stored_active.has_value()
                        : (!stored_active || *stored_active != EncodeActive(previous))) {
        return ErrChanged;
      }
      return nullptr;
    };
    // As with an import, memory follows only after the write has succeeded.
    RETURN_IF_ERROR(m.WriteChecked({next}, {}, user_id, activation_check));

    m.users[user_id] = std::move(next);
    m.active = user_id;
    m.PublishActive();
    ++m.revision;
    response = std::make_unique<pb::ActivateResponse>();
    response->set_changed(true);
    response->set_allocated_account_state(m.InfoLocked().release());
    change = Change{user_id, previous, user_id, m.revision, true, Reason::ACCOUNT_ACTIVATED};
  }
  m.Publish(change);
  return response;
}

// ---------------------------------------------------------------- removal

Result<LogoutResult> Store::LogoutWithUsage(std::uint64_t user_id, const GamesCheck& active_games,
                                            const GamesCheck& account_games) {
  Impl& m = *impl_;
  if (user_id == 0) return Fail(ErrInvalidArguments);
  // Taken exclusively, so no HoldGameStart holder can be in the middle of a start while the
  // account disappears.
  std::unique_lock start_lock(m.game_start_mu);
  CommitHold hold(m);
  Change change;
  LogoutResult response;
  {
    std::unique_lock lock(m.mu);
    if (!m.ready) return Fail(ErrNotInitialized);
    if (!m.Find(user_id)) return Fail(ErrNotFound);
    const bool was_active = user_id == m.active;
    auto scoped = m.user_leases.find(user_id);
    // The two counts guard different things: leases cover whichever account is active, while
    // user_leases cover one account whether it is active or not.
    if ((was_active && m.leases > 0) || (scoped != m.user_leases.end() && scoped->second > 0)) {
      return Fail(ErrAccountBusy);
    }
    // Both checks run with mu held exclusively, so the callbacks must not call back into store
    // methods that take mu, or they would deadlock.
    if (account_games && account_games()) {
      return Fail(
          api_errors::NewWithCode(api_errors::kCodeForbidden,
                                  "close game instances using this account before removing it"));
    }
    if (was_active && active_games && active_games()) {
      return Fail(api_errors::NewWithCode(api_errors::kCodeForbidden,
                                          "exit running LumSDK games before logging out"));
    }

    const std::uint64_t previous = m.active;
    std::uint64_t next_id = 0;
    std::vector<pb::StoredUser> puts;
    if (was_active) {
      // Picks the available account used most recently as the next active one. With last use 1000
      // for 5 and 3000 for both 9 and 70, the choice is 9. Accounts that need a new login are
      // passed over.
      const pb::StoredUser* best = nullptr;
      for (const auto& [id, user] : m.users) {  // ascending ids: the first of a tie wins
        if (id == user_id || user.status() != pb::AVAILABLE) continue;
        if (!best || user.last_used_at_ms() > best->last_used_at_ms()) best = &user;
      }
      if (best) {
        pb::StoredUser next = *best;
        const std::uint64_t now = m.NowMS();
        next.set_last_used_at_ms(now);
        next.set_updated_at_ms(now);
        next_id = next.id();
        puts.push_back(std::move(next));
      }
    }
    std::optional<std::uint64_t> write_active;
    // Zero here means that no account remains to take over, while an unset value means the removed
    // account was not active and the active entry is not part of this write.
    if (was_active) write_active = next_id;
    // The removal, the successor's new times and the active entry go into one call, ahead of the
    // in-memory changes.
    RETURN_IF_ERROR(m.WriteChecked(puts, {user_id}, write_active, nullptr));

    m.users.erase(user_id);
    ++m.deletion_seq;
    // Records when this user was removed, which is what ImportCredential compares with its
    // starting count to refuse a login that began earlier.
    m.deleted[user_id] = m.deletion_seq;
    if (was_active) {
      m.active = next_id;
      m.PublishActive();
      ++m.revision;
      // The list holds a record only when a successor was found, so an ID of 0 does not create an
      // entry in users.
      if (!puts.empty()) m.users[next_id] = std::move(puts.front());
    }
    response = std::make_unique<pb::LogoutResponse>();
    response->set_allocated_account_state(m.InfoLocked().release());
    change =
        Change{user_id, previous, m.active, m.revision, was_active, Reason::ACCOUNT_LOGGED_OUT};
  }
  m.Publish(change);
  return response;
}

// ---------------------------------------------------------------- leases

std::pair<Context, Release> Store::HoldGameStart(const Context& ctx) {
  // A context that already carries the mark must not lock again: a second shared lock on the same
  // thread can deadlock once an exclusive waiter stands between the two.
  if (Marked(ctx)) return {ctx, Nothing()};
  Impl* m = impl_.get();
  // Shared mode lets several game starts overlap, while Activate and LogoutWithUsage wait for
  // them. The release keeps a raw pointer to the store's internals, so the store must outlive it.
  m->game_start_mu.lock_shared();
  return {context::WithValue(ctx, kGameStartMark, true),
          Once([m] { m->game_start_mu.unlock_shared(); })};
}

Result<std::pair<Context, Release>> Store::HoldGameStartLease(const Context& ctx) {
  // Counts refused and nested calls too, as it comes before the checks. Relaxed ordering is enough
  // because the counter does not guard other data.
  impl_->game_start_lease_calls.fetch_add(1, std::memory_order_relaxed);
  if (ctx.Done()) return Fail(ctx.Err());
  if (Marked(ctx)) return std::pair<Context, Release>{ctx, Nothing()};
  Impl* m = impl_.get();
  {
    std::unique_lock lock(m->mu);
    // Checked again because the context may have ended while this call waited for mu, and an ended
    // context must not take a lease.
    if (ctx.Done()) return Fail(ctx.Err());
    // Unlike the lock of HoldGameStart, a lease does not make others wait: changes to the active
    // account fail at once with ErrAccountBusy while the count is above zero.
    ++m->leases;
  }
  Release release = Once([m] {
    std::unique_lock lock(m->mu);
    --m->leases;
  });
  return std::pair<Context, Release>{context::WithValue(ctx, kGameStartMark, true),
                                     std::move(release)};
}

Result<Release> Store::AcquireReference(const Reference& ref) {
  Impl* m = impl_.get();
  {
    std::unique_lock lock(m->mu);
    std::optional<EncryptedCredential> stored = m->AvailableCredential(ref.UserID());
    // All conditions are tested under the same lock that raises the count, so the account cannot
    // change in between. A scoped reference has revision 0 and fails here, as a loaded store
    // starts at 1.
    if (!m->ready || !ref.Encrypted() || ref.UserID() != m->active ||
        ref.Revision() != m->revision || !stored || *stored != *ref.Encrypted()) {
      return Fail(ErrChanged);
    }
    ++m->leases;
  }
  return Once([m] {
    std::unique_lock lock(m->mu);
    --m->leases;
  });
}

Result<Release> Store::AcquireCredentialReference(const Reference& ref) {
  Impl* m = impl_.get();
  const std::uint64_t user_id = ref.UserID();
  {
    std::unique_lock lock(m->mu);
    std::optional<EncryptedCredential> stored = m->AvailableCredential(user_id);
    // Neither the active user nor the revision is compared, so the reference may belong to any
    // stored account and survives switches as long as its credential is unchanged.
    if (!m->ready || !ref.Encrypted() || !stored || *stored != *ref.Encrypted()) {
      return Fail(ErrChanged);
    }
    ++m->user_leases[user_id];
  }
  return Once([m, user_id] {
    std::unique_lock lock(m->mu);
    auto it = m->user_leases.find(user_id);
    if (it == m->user_leases.end()) return;
    // The entry is removed with its last lease, so the map holds just the accounts that are
    // currently leased. With two leases on 9, the first release leaves 1 and the second erases the
    // entry.
    if (--it->second <= 0) m->user_leases.erase(it);
  });
}

}  // namespace lumora::settings::account_repo
