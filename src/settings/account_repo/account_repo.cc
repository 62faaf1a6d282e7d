/*
 * Keeps the signed-in accounts, with their credentials encrypted, in a database bucket and in a
 * memory copy guarded by mu. Init migrates an old single credential and loads the bucket; before
 * that, lookups find nothing. A change takes the commit lock, writes the database, updates memory
 * under mu, then releases mu and tells observers and hooks while still holding the commit lock. A
 * Reference carries the sealed credential and a Snapshot the opened one. A credential that cannot
 * be opened or is rejected moves its account to NEEDS_RELOGIN.
 */
#include "settings/account_repo/account_repo.h"
#include "core/textx/textx.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <shared_mutex>

#include "apis/lumpc/settings/settings.pb.h"
#include "core/api_errors/recover.h"
#include "core/digest/digest.h"
#include "core/scopex/scope_exit.h"
#include "platform/credential_crypto/credential_crypto.h"
#include "settings/account_repo/internal/store_impl.h"

namespace lumora::settings::account_repo {

using internal::CommitHold;
using internal::EncodeActive;
using internal::FromProto;
using internal::kActiveKey;
using internal::kBucket;
using internal::kSettingsBucket;
using internal::kUserPrefix;
using internal::SameSealed;
using internal::UserKey;

namespace {

namespace cc = platform::credential_crypto;
using std::chrono::milliseconds;

constexpr std::string_view kAADPrefix = "lumora-pc:user:";
// Setting 302 (the single-account credential) in the bucket "settings".
const std::string kLegacyCredentialKey("\x00\x00\x01\x2e", 4);

// Fills the string from its last byte backwards: 42 becomes seven zero bytes followed by 0x2a.
std::string BigEndian(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

std::uint64_t FromBigEndian(std::string_view b) {
  std::uint64_t v = 0;
  // The cast matters where char is signed: a byte of 0xff would otherwise be extended to a
  // negative number and overwrite the higher bytes already read.
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// Binds a sealed credential to its account. The same id has to be given for encrypting and
// decrypting, so ciphertext copied into another user's record does not open.
std::string AAD(std::uint64_t user_id) { return std::string(kAADPrefix) + BigEndian(user_id); }

std::uint64_t WallClockMS() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Tells a key store problem from a bad credential. Callers keep the stored data in the first case,
// because the same bytes may open on a later try.
bool KeyStoreFailure(const Error& err) {
  return errors::Is(err, cc::ErrKeyStoreUnavailable) || errors::Is(err, cc::ErrInvalidKey);
}

// The canonical decimal id of a key's tail, or 0.
std::uint64_t ParseUserID(std::string_view text) {
  std::uint64_t id = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars stops at the first character that is not a digit, so "42x" would parse as 42
  // without the check on ptr.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return 0;
  // "042" parses as 42 but prints as "42" and is refused, so two different keys cannot stand for
  // one account.
  if (std::to_string(id) != text) return 0;
  return id;
}

// Returns a reference so that ScopedDefault can both read and replace the pointer. Null means that
// Default uses its own store.
Store*& DefaultOverride() {
  static Store* store = nullptr;
  return store;
}

}  // namespace

// ---------------------------------------------------------------- helpers

namespace internal {

std::string UserKey(std::uint64_t id) { return std::string(kUserPrefix) + std::to_string(id); }
std::string EncodeActive(std::uint64_t id) { return BigEndian(id); }

std::optional<EncryptedCredential> FromProto(const pb::StoredUser& user) {
  if (!user.has_encrypted_credential()) return std::nullopt;
  return EncryptedCredential{user.encrypted_credential().nonce(),
                             user.encrypted_credential().ciphertext()};
}

// Two absent credentials count as the same, unlike in Reference::SameCredential, where an absent
// one matches nothing.
bool SameSealed(const std::optional<EncryptedCredential>& a,
                const std::optional<EncryptedCredential>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace internal

// A null error passes through unwrapped, so success cannot turn into a failure here.
Error NewRetryableIdentityError(Error err) {
  if (!err) return err;
  return Error(std::make_shared<const RetryableIdentityError>(std::move(err)));
}

bool IsRetryableIdentityError(const Error& err) {
  return errors::As<RetryableIdentityError>(err) != nullptr;
}

// ---------------------------------------------------------------- Reference

std::string Reference::CredentialID() const {
  if (user_id_ == 0 || !encrypted_) return {};
  // The hash is over the sealed bytes, not the token, so it names one stored form of the
  // credential. Sealing the same token under a new nonce gives another id.
  return core::digest::Sha256Hex(encrypted_->nonce + encrypted_->ciphertext);
}

bool Reference::SameCredential(const Reference& other) const {
  return user_id_ == other.user_id_ && encrypted_ && other.encrypted_ &&
         *encrypted_ == *other.encrypted_;
}

Result<account_repo::Snapshot> Reference::Snapshot() const {
  // A reference without a store of its own resolves through the process-wide one.
  return (store_ ? *store_ : Default()).SnapshotOf(*this);
}

// ---------------------------------------------------------------- locks

namespace internal {

void GameStartLock::lock_shared() {
  std::unique_lock lock(mu_);
  // New readers also wait while a writer is queued, so a steady stream of readers cannot keep it
  // out. A thread must therefore not take the shared lock twice: a writer queued in between would
  // wait for the first hold while the second waits for the writer.
  cv_.wait(lock, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

void GameStartLock::unlock_shared() {
  std::lock_guard lock(mu_);
  // Only the last reader can let a writer in, so earlier ones wake nobody.
  if (--readers_ == 0) cv_.notify_all();
}

void GameStartLock::lock() {
  std::unique_lock lock(mu_);
  // Raised before the wait, which is what holds back new readers from this point on.
  ++writers_waiting_;
  cv_.wait(lock, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

void GameStartLock::unlock() {
  std::lock_guard lock(mu_);
  writer_ = false;
  // Readers and writers wait on one condition variable, so all are woken and each checks its own
  // condition again.
  cv_.notify_all();
}

CommitHold::CommitHold(Store::Impl& impl) : impl_(impl) {
  impl_.commit_mu.lock();
  // Recorded once the lock is held, so that code running inside a publication can find out that
  // its own thread is the holder.
  impl_.commit_owner.store(std::this_thread::get_id());
}

CommitHold::~CommitHold() {
  // Cleared before the unlock; afterwards it could erase the id that the next holder has just
  // stored.
  impl_.commit_owner.store(std::thread::id());
  impl_.commit_mu.unlock();
}

}  // namespace internal

// ---------------------------------------------------------------- Impl

const pb::StoredUser* Store::Impl::Find(std::uint64_t id) const {
  auto it = users.find(id);
  return it == users.end() ? nullptr : &it->second;
}

// Gives nothing for an unknown id, for an account that needs a new login and for a record without
// a credential, so callers need a single check.
std::optional<EncryptedCredential> Store::Impl::AvailableCredential(std::uint64_t id) const {
  const pb::StoredUser* user = Find(id);
  if (!user || user->status() != pb::AVAILABLE) return std::nullopt;
  return FromProto(*user);
}

bool Store::Impl::IsAvailableCredential(std::uint64_t id, const EncryptedCredential& sealed) const {
  const pb::StoredUser* user = Find(id);
  if (!user || user->status() != pb::AVAILABLE || !user->has_encrypted_credential()) return false;
  // Compared where it is stored: every call of the SDK server asks this.
  return user->encrypted_credential().nonce() == sealed.nonce &&
         user->encrypted_credential().ciphertext() == sealed.ciphertext;
}

// Reads users, active and revision together, so the caller must hold mu. The active account is
// listed first and the rest by ascending id: with 42 and 43 stored and 43 active, the order is 43,
// 42.
InfoPtr Store::Impl::InfoLocked() const {
  auto info = std::make_unique<pb::Info>();
  const pb::StoredUser* current = Find(active);
  if (current) {
    pb::User* u = info->add_accounts();
    u->set_user_id(current->id());
    u->set_status(current->status());
  }
  for (const auto& [id, user] : users) {  // ascending ids
    if (id == active) continue;
    pb::User* u = info->add_accounts();
    u->set_user_id(id);
    u->set_status(user.status());
  }
  info->set_active_user_id(active);
  info->set_account_revision(revision);
  if (!current) {
    info->set_login_state(pb::LOGGED_OUT);
  } else if (current->status() == pb::AVAILABLE) {
    info->set_login_state(pb::LOGGED_IN);
  } else {
    // The active account still exists but its credential is no longer usable, which is kept apart
    // from having no active account.
    info->set_login_state(pb::LOGIN_REQUIRED);
  }
  return info;
}

Result<EncryptedCredential> Store::Impl::EncryptCredential(std::uint64_t user_id,
                                                           const AccessToken& c) const {
  apis::lumpc::settings::AccessToken message;
  message.set_kid(c.kid);
  message.set_access_token(c.access_token);
  message.set_token_type(c.token_type);
  message.set_mac_key(c.mac_key);
  message.set_mac_algorithm(c.mac_algorithm);
  std::string plain;
  // Runs on each way out, so the serialized plaintext is also wiped when encoding or encryption
  // fails.
  core::scopex::ScopeExit wipe{[&plain] { Wipe(plain); }};
  const bool encoded = message.SerializeToString(&plain);
  // The message holds its own copies of the secrets. They are wiped before the result is checked,
  // so a failed encoding does not leave them behind.
  for (std::string* s : {message.mutable_access_token(), message.mutable_mac_key()}) Wipe(*s);
  if (!encoded) return Fail(errors::New("cannot encode credential"));
  ASSIGN_OR_RETURN(cc::Sealed sealed, cc::Encrypt(plain, AAD(user_id)));
  return EncryptedCredential{std::move(sealed.nonce), std::move(sealed.sealed)};
}

Result<AccessToken> Store::Impl::DecryptCredential(std::uint64_t user_id,
                                                   const std::optional<EncryptedCredential>& sealed,
                                                   bool* key_store_failed) const {
  // Reset first, so the early return below cannot leave an older true in the caller's flag.
  if (key_store_failed) *key_store_failed = false;
  // Each failure in this method is reported as ErrNoCredential; key_store_failed is the only sign
  // that the stored bytes themselves may be fine. On success the caller owns an opened token and
  // has to wipe it when done.
  if (user_id == 0 || !sealed) return Fail(ErrNoCredential);
  Result<std::string> plain = cc::Decrypt(sealed->nonce, sealed->ciphertext, AAD(user_id));
  if (!plain) {
    if (key_store_failed) *key_store_failed = KeyStoreFailure(plain.error());
    return Fail(ErrNoCredential);
  }
  core::scopex::ScopeExit wipe{[&text = *plain] { Wipe(text); }};
  apis::lumpc::settings::AccessToken message;
  const bool decoded = message.ParseFromString(*plain);
  std::optional<AccessToken> token;
  if (decoded) {
    token = AccessToken{message.kid(), message.access_token(), message.token_type(),
                        message.mac_key(), message.mac_algorithm()};
  }
  for (std::string* s : {message.mutable_access_token(), message.mutable_mac_key()}) Wipe(*s);
  if (!token) return Fail(ErrNoCredential);
  // A record that decrypts and parses can still hold an unusable token, so it has to pass
  // normalization as well. The raw copy is wiped whichever way that goes.
  Result<AccessToken> normalized = NormalizeCredential(token);
  Wipe(*token);
  if (!normalized) return Fail(ErrNoCredential);
  return normalized;
}

// Writes account records, deletions and the active id in one transaction. Memory is left alone, so
// a caller updates its maps only after this returns null.
Error Store::Impl::WriteChecked(const std::vector<pb::StoredUser>& puts,
                                const std::vector<std::uint64_t>& deletes,
                                std::optional<std::uint64_t> new_active, const Check& check) {
  // Encoding happens before the transaction opens, so a record that cannot be encoded stops the
  // write before it starts.
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const pb::StoredUser& user : puts) {
    std::string data;
    if (!user.SerializeToString(&data)) {
      return api_errors::NewWithCode(api_errors::kCodeInternal, "cannot encode account");
    }
    encoded.emplace_back(UserKey(user.id()), std::move(data));
  }
  Error err = deps.db->Update([&](core::boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(core::boltdb::Bucket bucket, tx.GetBucket(kBucket));
    // Runs inside the transaction and ahead of the first write, so what it verifies still holds
    // when the puts are made. An error from it abandons the whole update.
    if (check) RETURN_IF_ERROR(check(bucket));
    for (const auto& [key, data] : encoded) RETURN_IF_ERROR(bucket.Put(key, data));
    for (std::uint64_t id : deletes) RETURN_IF_ERROR(bucket.Delete(UserKey(id)));
    // No value leaves the active account as it is, while 0 removes the key. A stored zero is not
    // an option, because Load refuses it.
    if (new_active) {
      if (*new_active == 0) {
        RETURN_IF_ERROR(bucket.Delete(kActiveKey));
      } else {
        RETURN_IF_ERROR(bucket.Put(kActiveKey, EncodeActive(*new_active)));
      }
    }
    return nullptr;
  });
  if (!err) return nullptr;
  // Passed on unchanged and without a warning, so the caller can tell a refused check from a
  // storage failure.
  if (errors::Is(err, ErrChanged)) return ErrChanged;
  log.WithError(err).Warnw("account state write failed");
  return api_errors::NewWithCode(api_errors::kCodeInternal, "cannot save account state");
}

// The caller must hold mu exclusively, and the commit lock as well, since the change is published
// afterwards. Publishing is left to the caller because it must happen without mu.
Error Store::Impl::NeedsReloginLocked(std::uint64_t id, Change* change) {
  const pb::StoredUser* current = Find(id);
  if (!current) return ErrNotFound;
  pb::StoredUser next = *current;
  next.set_status(pb::NEEDS_RELOGIN);
  next.set_updated_at_ms(NowMS());
  // The database is written first; if that fails, memory still matches what is stored.
  RETURN_IF_ERROR(WriteChecked({next}, {}, std::nullopt, nullptr));
  users[id] = std::move(next);
  // Only a change to the active account moves the revision. With 42 active at revision 5, marking
  // 43 leaves it at 5 and marking 42 makes it 6, which outdates references taken at 5.
  if (id == active) ++revision;
  *change = Change{id, active, active, revision, id == active, Reason::ACCOUNT_NEEDS_RELOGIN};
  log.Infow("account needs relogin", "user_id", id, "account_revision", revision);
  return nullptr;
}

account_repo::Snapshot Store::Impl::PublicationSnapshot() {
  account_repo::Snapshot snap;
  std::optional<EncryptedCredential> sealed;
  {
    // The lock covers only the copying. Decryption may have to reach the key store, so it runs
    // after the release and does not hold up other users of mu.
    std::shared_lock lock(mu);
    snap.user_id = active;
    snap.revision = revision;
    sealed = AvailableCredential(active);
  }
  if (sealed) {
    Result<AccessToken> c = DecryptCredential(snap.user_id, sealed);
    if (c) snap.credential = std::move(*c);
  }
  return snap;
}

void Store::Impl::Publish(const Change& change) {
  std::vector<ChangeHook> hook_copy;
  std::vector<CommitObserver> observer_copy;
  {
    std::lock_guard lock(hook_mu);
    // Copied so that hook_mu is free during the calls: a hook may then register another one
    // without deadlock, and the new one first sees the next change.
    hook_copy = hooks;
    observer_copy = observers;
  }
  if (!observer_copy.empty()) {
    account_repo::Snapshot snap = PublicationSnapshot();
    for (const CommitObserver& observer : observer_copy) {
      // The change is already stored at this point, so an exception is logged and the remaining
      // observers and hooks still run.
      try {
        observer(change, snap);
      } catch (...) {
        log.WithError(api_errors::Recover(std::current_exception()))
            .Errorw("account commit observer failed");
      }
    }
    // The snapshot is shared by the observers and wiped after the last one, so an observer that
    // needs the credential later has to copy it.
    if (snap.credential) Wipe(*snap.credential);
  }
  for (const ChangeHook& hook : hook_copy) {
    try {
      hook(change);
    } catch (...) {
      log.WithError(api_errors::Recover(std::current_exception()))
          .Errorw("account change hook failed");
    }
  }
}

// ---------------------------------------------------------------- load

void Store::Impl::DeleteLegacyKey() {
  Error err = deps.db->Update([&](core::boltdb::Tx& tx) -> Error {
    Result<core::boltdb::Bucket> bucket = tx.GetBucket(kSettingsBucket);
    if (!bucket) return nullptr;  // nothing to delete
    return bucket->Delete(kLegacyCredentialKey);
  });
  // A failure is only logged. The key stays in the settings bucket, and the next start comes
  // across it again.
  if (err) log.WithError(err).Warnw("cannot delete legacy credential");
}

// Turns the old single credential into the first account. It reports nothing to Init, and Load
// runs whatever happened here. The old value is deleted when it is useless or superseded, and kept
// when a later start might still succeed.
void Store::Impl::Migrate(const Context& ctx, const IdentityFunc& identity) {
  // Ends the bucket walk at the first account found; it is filtered out below so that it does not
  // count as an error.
  static const Error& kStop = errors::Sentinel("stop");
  bool accounts_exist = false;
  bool present = false;
  std::string legacy;
  core::scopex::ScopeExit wipe_legacy{[&legacy] { Wipe(legacy); }};
  Error err = deps.db->View([&](core::boltdb::Tx& tx) -> Error {
    Result<core::boltdb::Bucket> accounts = tx.GetBucket(kBucket);
    if (!accounts) return errors::New("accounts bucket is missing");
    if (accounts->Get(kActiveKey)) {
      accounts_exist = true;
    } else {
      Error walk = accounts->ForEach([&](std::string_view key, auto) -> Error {
        if (key.starts_with(kUserPrefix)) {
          accounts_exist = true;
          return kStop;
        }
        return nullptr;
      });
      if (walk && walk != kStop) return walk;
    }
    if (Result<core::boltdb::Bucket> s = tx.GetBucket(kSettingsBucket)) {
      if (Result<std::string> value = s->Get(kLegacyCredentialKey)) {
        legacy = std::move(*value);
        present = true;
      }
    }
    return nullptr;
  });
  if (err) {
    log.WithError(err).Warnw("cannot read legacy credential");
    return;
  }
  if (!present) return;
  // Accounts already in the new bucket win, and the old credential is dropped without being
  // opened.
  if (accounts_exist || legacy.empty()) {
    DeleteLegacyKey();
    return;
  }

  Result<std::string> opened = cc::DecryptLegacy(legacy);
  if (!opened) {
    if (KeyStoreFailure(opened.error())) {
      // Not the value's fault: keep it for the next start.
      log.WithError(opened.error()).Warnw("cannot open legacy credential; key store unavailable");
      return;
    }
    DeleteLegacyKey();
    return;
  }
  core::scopex::ScopeExit wipe_plain{[&text = *opened] { Wipe(text); }};
  // An old value that opens to nothing but white space holds no login, so there is nothing to
  // recover.
  if (core::textx::TrimSpace(*opened).empty()) {
    DeleteLegacyKey();
    return;
  }
  std::optional<AccessToken> decoded = DecodeAccessToken(*opened);
  if (!decoded) {
    log.Warnw("cannot decode legacy credential");
    DeleteLegacyKey();
    return;
  }
  Result<AccessToken> token = NormalizeCredential(decoded);
  Wipe(*decoded);
  if (!token) {
    DeleteLegacyKey();
    return;
  }
  core::scopex::ScopeExit wipe_token{[&t = *token] { Wipe(t); }};

  Result<std::uint64_t> id = Fail(errors::New("no identity function"));
  if (identity) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (ctx.Done()) {
        id = Fail(ctx.Err());
        break;
      }
      // Each attempt gets its own five-second limit under the caller's context, so one stuck call
      // does not use up the remaining attempts.
      auto [attempt_ctx, cancel] = context::WithTimeout(ctx, std::chrono::seconds(5));
      id = identity(attempt_ctx, *token);
      cancel();
      // Ends on success, on an error not marked as retryable, or when the caller gave up. The
      // check for attempt 3 avoids a pointless wait after the last try.
      if (id || !IsRetryableIdentityError(id.error()) || attempt == 3 || ctx.Done()) break;
      // Waits 200, 400 and 800 ms between the four attempts, 1.4 seconds together. A true result
      // means the context ended during the wait.
      if (ctx.WaitFor(milliseconds(200) * (1 << attempt))) {
        id = Fail(ctx.Err());
        break;
      }
    }
  }
  if (!id || *id == 0) {
    Error why = id ? errors::New("identity answered user id 0") : id.error();
    log.WithError(why).Warnw("cannot recover legacy account");
    // Only a clear answer that the credential is no good deletes it. After a timeout, a network
    // error or an id of 0 it stays for the next start.
    if (!id && errors::Is(id.error(), ErrNoCredential)) DeleteLegacyKey();
    return;
  }

  Result<EncryptedCredential> sealed = EncryptCredential(*id, *token);
  if (!sealed) {
    log.WithError(sealed.error()).Warnw("cannot encrypt recovered legacy account");
    return;
  }
  const std::uint64_t now = NowMS();
  pb::StoredUser user;
  user.set_id(*id);
  user.mutable_encrypted_credential()->set_nonce(sealed->nonce);
  user.mutable_encrypted_credential()->set_ciphertext(sealed->ciphertext);
  user.set_status(pb::AVAILABLE);
  user.set_created_at_ms(now);
  user.set_last_authenticated_at_ms(now);
  user.set_last_used_at_ms(now);
  user.set_updated_at_ms(now);
  std::string data;
  if (!user.SerializeToString(&data)) {
    log.Warnw("cannot encode recovered legacy account");
    return;
  }
  // The account record, the active id and the removal of the old value are committed together. A
  // crash in between leaves either the old state or the new one, not a login that is lost or half
  // moved.
  err = deps.db->Update([&](core::boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(core::boltdb::Bucket accounts, tx.GetBucket(kBucket));
    RETURN_IF_ERROR(accounts.Put(UserKey(*id), data));
    RETURN_IF_ERROR(accounts.Put(kActiveKey, EncodeActive(*id)));
    ASSIGN_OR_RETURN(core::boltdb::Bucket s, tx.GetBucket(kSettingsBucket));
    return s.Delete(kLegacyCredentialKey);
  });
  if (err) {
    log.WithError(err).Warnw("cannot save recovered legacy account");
    return;
  }
  log.Infow("recovered legacy account", "user_id", *id);
}

// Reads into local variables and publishes them only at the end. On an error return ready stays
// false, so lookups keep answering as if there were no accounts.
Error Store::Impl::Load() {
  std::map<std::uint64_t, pb::StoredUser> loaded;
  std::uint64_t active_id = 0;
  std::set<std::uint64_t> rewrite;
  Error err = deps.db->View([&](core::boltdb::Tx& tx) -> Error {
    Result<core::boltdb::Bucket> bucket = tx.GetBucket(kBucket);
    if (!bucket) return errors::New("accounts bucket is missing");
    return bucket->ForEach([&](std::string_view key,
                               std::optional<std::string_view> value) -> Error {
      if (key == kActiveKey && value) {
        // The active id is exactly eight bytes and not zero; having no active account is expressed
        // by the missing key.
        if (value->size() != 8 || FromBigEndian(*value) == 0) {
          return errors::New("invalid active account");
        }
        active_id = FromBigEndian(*value);
        return nullptr;
      }
      if (!value || !key.starts_with(kUserPrefix)) return errors::New("invalid account key");
      const std::uint64_t id = ParseUserID(key.substr(kUserPrefix.size()));
      if (id == 0) return errors::New("invalid account ID");
      pb::StoredUser user;
      // The id inside the record must match the one in its key, so a record filed under the wrong
      // user stops the load.
      if (!user.ParseFromArray(value->data(), static_cast<int>(value->size())) || user.id() != id) {
        return errors::New("invalid account record");
      }
      if (user.status() != pb::AVAILABLE && user.status() != pb::NEEDS_RELOGIN) {
        return errors::New("invalid account status");
      }
      google::protobuf::UnknownFieldSet* unknown =
          user.GetReflection()->MutableUnknownFields(&user);
      bool has_profile = false;
      for (int i = 0; i < unknown->field_count(); ++i) {
        if (unknown->field(i).number() == 2) has_profile = true;
      }
      if (has_profile) {
        // Removing the field from memory is not enough, because the old bytes stay in the database
        // until the record is written again.
        unknown->DeleteByNumber(2);
        rewrite.insert(id);
      }
      loaded.emplace(id, std::move(user));
      return nullptr;
    });
  });
  if (err) return err;
  // An active id without a record would leave the store pointing at nobody, so the load fails
  // instead of guessing another account.
  if (active_id != 0 && !loaded.count(active_id)) {
    return errors::New("active account record is missing");
  }
  bool marked = false;
  bool key_store_down = false;
  Error key_store_error;
  for (auto& [id, user] : loaded) {
    if (user.status() != pb::AVAILABLE) continue;
    if (active_id == 0) return errors::New("available accounts without an active account");
    if (key_store_down) continue;
    bool key_store_failed = false;
    // Opened only to see whether it still can be; the token is wiped at once, and memory keeps
    // just the sealed form.
    Result<AccessToken> c = DecryptCredential(id, FromProto(user), &key_store_failed);
    if (c) {
      Wipe(*c);
      continue;
    }
    if (key_store_failed) {
      key_store_down = true;  // no record is to blame; none is marked
      continue;
    }
    user.set_status(pb::NEEDS_RELOGIN);
    user.set_updated_at_ms(NowMS());
    rewrite.insert(id);
    marked = true;
    log.Infow("account credential does not open; needs relogin", "user_id", id);
  }
  if (key_store_down) {
    log.Warnw("cannot open account credentials; key store unavailable; accounts kept as they are");
  }
  if (!rewrite.empty()) {
    std::vector<pb::StoredUser> puts;
    // rewrite is a set, so an account that lost its profile field and was also marked is written
    // once, with both changes.
    for (std::uint64_t id : rewrite) puts.push_back(loaded.at(id));
    if (Error werr = WriteChecked(puts, {}, std::nullopt, nullptr); werr) {
      // A mark that cannot be saved fails the load, since memory and database would disagree on
      // the status. If only profile fields were to be removed, the load goes on, because the next
      // start finds them again.
      if (marked) return werr;
      log.WithError(werr).Warnw("cannot delete legacy account profiles; retry on next startup");
    }
  }
  std::unique_lock lock(mu);
  users = std::move(loaded);
  active = active_id;
  // Starts at 1 because 0 is taken: ActiveRevision answers 0 before the store is ready, and
  // RejectSnapshotForRevision reads an expected 0 as no condition.
  revision = 1;
  deleted.clear();
  deletion_seq = 0;
  ready = true;
  PublishActive();
  return nullptr;
}

// ---------------------------------------------------------------- Store

Store::Store(Deps deps) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->deps = std::move(deps);
  if (!impl_->deps.db) impl_->deps.db = &core::boltdb::Handle();
  if (!impl_->deps.now_ms) impl_->deps.now_ms = WallClockMS;
}

Store::~Store() = default;

Error Store::Init(const Context& ctx, const IdentityFunc& identity) {
  Impl& m = *impl_;
  CommitHold hold(m);
  {
    std::unique_lock lock(m.mu);
    // Init does not clear the flag when it fails, so a second call on the same store gets this
    // error even after a failed first one.
    if (m.init_started) return errors::New("accounts are already initialized");
    m.init_started = true;
    m.ready = false;
    m.PublishActive();
  }
  if (!m.deps.db->IsOpen()) return errors::New("accounts database is unavailable");
  m.Migrate(ctx, identity);
  return m.Load();
}

std::uint64_t Store::ActiveUserID() const {
  // Reads an atomic copy instead of taking mu, so it does not wait for a writer.
  return impl_->published_active.load(std::memory_order_acquire);
}

std::uint64_t Store::ActiveRevision() const {
  std::shared_lock lock(impl_->mu);
  return impl_->ready ? impl_->revision : 0;
}

Reference Store::ActiveReference() {
  std::shared_lock lock(impl_->mu);
  if (!impl_->ready) return Reference(this, 0, 0, std::nullopt, false);
  // Active id, revision and credential are read under one lock and so belong together. The
  // credential is absent when the active account needs a new login.
  return Reference(this, impl_->active, impl_->revision, impl_->AvailableCredential(impl_->active),
                   false);
}

Result<Snapshot> Store::ActiveSnapshot() { return SnapshotOf(ActiveReference()); }

Reference Store::ReferenceForUser(std::uint64_t user_id) {
  std::shared_lock lock(impl_->mu);
  std::optional<EncryptedCredential> sealed;
  if (impl_->ready) sealed = impl_->AvailableCredential(user_id);
  // Revision 0 and the account-scoped flag mean that the reference does not depend on which
  // account is active. It is returned even without a credential; CurrentReferenceForUser answers
  // nothing in that case.
  return Reference(this, user_id, 0, std::move(sealed), true);
}

std::optional<Reference> Store::CurrentReferenceForUser(std::uint64_t user_id) {
  std::shared_lock lock(impl_->mu);
  if (!impl_->ready) return std::nullopt;
  std::optional<EncryptedCredential> sealed = impl_->AvailableCredential(user_id);
  if (!sealed) return std::nullopt;
  return Reference(this, user_id, 0, std::move(sealed), true);
}

bool Store::HasUser(std::uint64_t user_id) const {
  std::shared_lock lock(impl_->mu);
  return impl_->ready && user_id != 0 && impl_->Find(user_id) != nullptr;
}

// Ignores the active account and the revision, so a reference stays current here after a switch to
// another user as long as its sealed bytes are the stored ones.
bool Store::IsCredentialCurrent(const Reference& ref) const {
  std::shared_lock lock(impl_->mu);
  if (!impl_->ready || !ref.Encrypted()) return false;
  return impl_->IsAvailableCredential(ref.UserID(), *ref.Encrypted());
}

bool Store::IsCurrent(const Reference& ref) const {
  std::shared_lock lock(impl_->mu);
  // A reference from ReferenceForUser carries revision 0, and a loaded store starts at 1, so such
  // a reference is not current by this test.
  if (!impl_->ready || !ref.Encrypted() || ref.UserID() != impl_->active ||
      ref.Revision() != impl_->revision) {
    return false;
  }
  return impl_->IsAvailableCredential(ref.UserID(), *ref.Encrypted());
}

Result<InfoPtr> Store::GetInfo() const {
  std::shared_lock lock(impl_->mu);
  if (!impl_->ready) return Fail(ErrNotInitialized);
  return impl_->InfoLocked();
}

// Opens the reference's own sealed bytes without taking a lock. Only when they fail to open for a
// reason other than the key store does it take the locks and mark the account.
Result<Snapshot> Store::SnapshotOf(const Reference& ref) {
  Impl& m = *impl_;
  bool key_store_failed = false;
  Result<AccessToken> c = m.DecryptCredential(ref.UserID(), ref.Encrypted(), &key_store_failed);
  if (c) {
    return Snapshot{ref.UserID(), ref.Revision(), std::move(*c), ref.AccountScoped(),
                    ref.Encrypted()};
  }
  if (ref.UserID() == 0 || !ref.Encrypted()) return Fail(ErrNoCredential);
  if (key_store_failed) {
    m.log.Warnw("cannot open account credential; key store unavailable", "user_id", ref.UserID());
    return Fail(ErrNoCredential);
  }
  m.log.Named("Snapshot")
      .Infow("local credential decryption failed", "account_revision", ref.Revision());
  // Inside a publication this thread already holds the commit lock: the mark
  // is left to the next snapshot taken outside it.
  if (m.HoldsCommit()) return Fail(ErrNoCredential);
  Change change;
  bool marked = false;
  {
    CommitHold hold(m);
    {
      std::unique_lock lock(m.mu);
      const pb::StoredUser* user = m.Find(ref.UserID());
      // The account may have changed since the reference was taken, for instance through a new
      // login. It is marked only if the stored bytes are still the ones that failed and, for a
      // reference to the active account, the revision has not moved.
      if (m.ready && user && user->status() == pb::AVAILABLE &&
          SameSealed(FromProto(*user), ref.Encrypted()) &&
          (ref.AccountScoped() || (ref.UserID() == m.active && ref.Revision() == m.revision))) {
        RETURN_IF_ERROR(m.NeedsReloginLocked(ref.UserID(), &change));
        marked = true;
      }
    }
    // mu is released by now, so hooks may query the store. The commit lock is still held, which
    // keeps changes published in the order they were made.
    if (marked) m.Publish(change);
  }
  return Fail(ErrNoCredential);
}

// Marks an account for a new login after its credential was refused. False means nothing was
// changed, typically because the snapshot is out of date. A non-zero expected value also requires
// the account to be the active one at that revision: with the store at 6, an expected 5 changes
// nothing.
Result<bool> Store::RejectSnapshotForRevision(const Snapshot& snap, std::uint64_t expected) {
  if (snap.user_id == 0 || !snap.credential) return false;
  Impl& m = *impl_;
  if (m.HoldsCommit()) return false;  // called from a hook: cannot change the store here
  CommitHold hold(m);
  Change change;
  {
    std::unique_lock lock(m.mu);
    if (!m.ready) return false;
    const pb::StoredUser* user = m.Find(snap.user_id);
    if (!user) return false;
    const bool is_active = snap.user_id == m.active;
    if (expected != 0 && !(is_active && expected == m.revision)) return false;
    if (snap.account_scoped) {
      // An account-scoped snapshot carries no useful revision, so its sealed bytes are compared
      // with the stored ones instead.
      if (!snap.encrypted || !SameSealed(FromProto(*user), snap.encrypted)) return false;
    } else if (!is_active || snap.revision != m.revision) {
      return false;
    }
    if (user->status() != pb::AVAILABLE) return false;
    Result<AccessToken> stored = m.DecryptCredential(snap.user_id, FromProto(*user));
    // If the stored credential does not open, the token comparison is skipped and the account is
    // marked anyway; the checks above have already tied the snapshot to this record.
    if (stored) {
      const bool same = *stored == *snap.credential;
      Wipe(*stored);
      if (!same) return false;
    }
    if (Error err = m.NeedsReloginLocked(snap.user_id, &change); err) return Fail(err);
  }
  m.Publish(change);
  return true;
}

void Store::AddChangeHook(ChangeHook hook) {
  std::lock_guard lock(impl_->hook_mu);
  impl_->hooks.push_back(std::move(hook));
}

void Store::AddCommitObserver(CommitObserver observer) {
  std::lock_guard lock(impl_->hook_mu);
  impl_->observers.push_back(std::move(observer));
}

Error Store::WithActiveSnapshot(const std::function<Error(const Snapshot&)>& fn) {
  // The commit lock is already held by this thread during a publication, so the call is refused
  // instead of locking a second time.
  if (impl_->HoldsCommit()) return errors::New("account snapshot requested inside a change");
  CommitHold hold(*impl_);
  Snapshot snap = impl_->PublicationSnapshot();
  // Runs under the commit lock, so no account change is committed meanwhile. The credential is
  // wiped as soon as fn returns, and fn must not keep a reference to it.
  Error err = fn(snap);
  if (snap.credential) Wipe(*snap.credential);
  return err;
}

std::int64_t Store::LeasesForTesting() const {
  std::shared_lock lock(impl_->mu);
  return impl_->leases;
}

std::int64_t Store::GameStartLeaseCallsForTesting() const {
  return impl_->game_start_lease_calls.load(std::memory_order_relaxed);
}

std::int64_t Store::UserLeasesForTesting(std::uint64_t user_id) const {
  std::shared_lock lock(impl_->mu);
  auto it = impl_->user_leases.find(user_id);
  return it == impl_->user_leases.end() ? 0 : it->second;
}

// ---------------------------------------------------------------- process-wide

Store& Default() {
  // Looked up on each call, so a ScopedDefault takes effect at once, also after the real store has
  // been created.
  if (Store* s = DefaultOverride()) return *s;
  // Created on first use and deliberately not deleted, so it stays usable while other static
  // objects are being destroyed.
  static Store* store = new Store();
  return *store;
}

std::pair<Context, Release> HoldGameStart(const Context& ctx) {
  return Default().HoldGameStart(ctx);
}

namespace testing {
// Remembers the override it replaces, so scopes can be nested. They have to end in reverse order,
// or an outer store would be put back too late.
ScopedDefault::ScopedDefault(Store& store) : previous_(DefaultOverride()) {
  DefaultOverride() = &store;
}
ScopedDefault::~ScopedDefault() { DefaultOverride() = previous_; }
}  // namespace testing

}  // namespace lumora::settings::account_repo
