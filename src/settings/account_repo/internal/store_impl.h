// The state of an account store, shared by the files of this package only.
//
// `mu` guards every field from `ready` to `deletion_seq`; `hook_mu` guards
// the hooks and observers. `commit_mu` is held for the whole of every change,
// from its checks to the end of its publication; `commit_owner` names the
// thread that holds it, so that a snapshot opened inside a hook never tries to
// take it again. Lock order: game_start_mu, commit_mu, mu; hook_mu alone or
// under commit_mu, never under mu.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apis/lumpc/accounts/accounts.pb.h"
#include "core/boltdb/boltdb.h"
#include "core/logging/logging.h"
#include "core/safemap/rw_lock.h"
#include "settings/account_repo/account_repo.h"

namespace lumora::settings::account_repo {

namespace pb = apis::lumpc::accounts;

namespace internal {

inline constexpr std::string_view kBucket = "accounts";
inline constexpr std::string_view kActiveKey = "active";
inline constexpr std::string_view kUserPrefix = "user/";
inline constexpr std::string_view kSettingsBucket = "settings";

// A read-write lock whose holds may be released on any thread, writers first.
class GameStartLock {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_ = false;
};

// Takes commit_mu and records the owner for the hold's lifetime.
class CommitHold {
 public:
  explicit CommitHold(Store::Impl& impl);
  ~CommitHold();
  CommitHold(const CommitHold&) = delete;
  CommitHold& operator=(const CommitHold&) = delete;

 private:
  Store::Impl& impl_;
};

}  // namespace internal

struct Store::Impl {
  Store* self = nullptr;
  Deps deps;
  logging::Logger log = logging::Named("repo.accounts");

  internal::GameStartLock game_start_mu;
  std::mutex commit_mu;
  std::atomic<std::thread::id> commit_owner{};
  mutable core::safemap::RwLock mu;

  bool ready = false;
  bool init_started = false;
  std::map<std::uint64_t, pb::StoredUser> users;
  std::uint64_t active = 0;
  std::int64_t leases = 0;
  // Every HoldGameStartLease call, those on a context that holds one already included.
  std::atomic<std::int64_t> game_start_lease_calls{0};
  std::map<std::uint64_t, std::int64_t> user_leases;
  std::uint64_t revision = 0;
  std::map<std::uint64_t, std::uint64_t> deleted;
  std::uint64_t deletion_seq = 0;
  // What ActiveUserID answers (`active` once ready, else 0), read without the
  // lock: every SDK call's observation records read it twice. Stored under mu
  // by PublishActive after each change of `ready` or `active`.
  std::atomic<std::uint64_t> published_active{0};

  std::mutex hook_mu;
  std::vector<ChangeHook> hooks;
  std::vector<CommitObserver> observers;

  std::uint64_t NowMS() const { return deps.now_ms(); }
  // Under mu, held exclusively.
  void PublishActive() { published_active.store(ready ? active : 0, std::memory_order_release); }
  bool HoldsCommit() const { return commit_owner.load() == std::this_thread::get_id(); }

  // ---- records (under mu)
  const pb::StoredUser* Find(std::uint64_t id) const;
  std::optional<EncryptedCredential> AvailableCredential(std::uint64_t id) const;
  // Whether `id` is AVAILABLE with exactly this sealed credential (no copy).
  bool IsAvailableCredential(std::uint64_t id, const EncryptedCredential& sealed) const;
  InfoPtr InfoLocked() const;

  // ---- sealing
  // The credential sealed for `user_id`; a plain "cannot encode credential"
  // or the sealer's error.
  Result<EncryptedCredential> EncryptCredential(std::uint64_t user_id,
                                                const AccessToken& credential) const;
  // ErrNoCredential for every failure; `key_store_failed` tells apart a key
  // store that could not be used from a value that does not open.
  Result<AccessToken> DecryptCredential(std::uint64_t user_id,
                                        const std::optional<EncryptedCredential>& sealed,
                                        bool* key_store_failed = nullptr) const;

  // ---- writing (under commit_mu and mu held exclusively)
  using Check = std::function<Error(core::boltdb::Bucket&)>;
  Error WriteChecked(const std::vector<pb::StoredUser>& puts,
                     const std::vector<std::uint64_t>& deletes,
                     std::optional<std::uint64_t> new_active, const Check& check);
  // Persists NEEDS_RELOGIN for `id` and fills `change`.
  Error NeedsReloginLocked(std::uint64_t id, Change* change);

  // ---- publication (under commit_mu, not under mu)
  void Publish(const Change& change);
  account_repo::Snapshot PublicationSnapshot();

  // ---- load
  void Migrate(const Context& ctx, const IdentityFunc& identity);
  Error Load();
  void DeleteLegacyKey();
};

namespace internal {

// "user/<id>".
std::string UserKey(std::uint64_t id);
std::string EncodeActive(std::uint64_t id);
std::optional<EncryptedCredential> FromProto(const pb::StoredUser& user);
bool SameSealed(const std::optional<EncryptedCredential>& a,
                const std::optional<EncryptedCredential>& b);

}  // namespace internal
}  // namespace lumora::settings::account_repo
