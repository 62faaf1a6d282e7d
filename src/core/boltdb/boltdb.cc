#include "core/boltdb/boltdb.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "core/boltdb/internal/file_check.h"
#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/scopex/scope_exit.h"
#include "core/version/version.h"

namespace lumora::core::boltdb {
namespace {

// Key encoding (see the header): a bucket path is a run of components
// kComponent | u16 length | name; a record key follows its bucket's path after
// kRecord.
constexpr char kRecord = '\x00';
constexpr char kComponent = '\x01';
// Value tags.
constexpr char kPlainValue = '\x00';
constexpr char kBucketMarker = '\x01';

constexpr std::size_t kMaxMapSize = std::size_t{64} << 30;
constexpr unsigned kMaxReaders = 512;
constexpr auto kLockRetry = std::chrono::milliseconds(50);

const logging::Logger& Log() {
  static const logging::Logger& logger = *new logging::Logger(logging::Named("boltdb"));
  return logger;
}

Error StoreError(int rc, std::string_view op) {
  if (rc > 0) return errors::Wrap(errors::FromErrno(rc), op);
  return errors::Newf("{}: {}", op, mdb_strerror(rc));
}

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view View(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string RecordKey(std::string_view prefix, std::string_view key) {
  std::string k;
  k.reserve(prefix.size() + 1 + key.size());
  k.append(prefix);
  k.push_back(kRecord);
  k.append(key);
  return k;
}

std::string ChildPrefix(std::string_view prefix, std::string_view name) {
  std::string k;
  k.reserve(prefix.size() + 3 + name.size());
  k.append(prefix);
  k.push_back(kComponent);
  k.push_back(static_cast<char>((name.size() >> 8) & 0xff));
  k.push_back(static_cast<char>(name.size() & 0xff));
  k.append(name);
  return k;
}

// What the thread is doing with one database: how many of its transactions
// it runs (nested ones included) and whether one of them writes.
struct ThreadUse {
  const void* db = nullptr;
  int txns = 0;
  bool writing = false;
};
thread_local std::vector<ThreadUse> t_uses;

ThreadUse* FindUse(const void* db) {
  for (ThreadUse& u : t_uses) {
    if (u.db == db) return &u;
  }
  return nullptr;
}

ThreadUse& UseFor(const void* db) {
  if (ThreadUse* u = FindUse(db)) return *u;
  t_uses.push_back(ThreadUse{db});
  return t_uses.back();
}

void DropUseIfIdle(const void* db) {
  std::erase_if(t_uses, [db](const ThreadUse& u) { return u.db == db && u.txns == 0; });
}

}  // namespace

namespace internal {

// One LMDB transaction as the buckets see it. Used by one thread only.
struct TxState {
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  bool writable = false;
  bool done = false;
  std::size_t max_key = 0;
  // A store error that spoils the transaction: it cannot be committed.
  Error failure;
  bool map_full = false;
  // Raised by every bucket deletion, so that buckets re-check that they still
  // exist before writing.
  std::uint64_t deletions = 0;

  Error Usable() const {
    if (done || txn == nullptr) return ErrTxClosed;
    return failure;
  }
  Error Writable() const {
    RETURN_IF_ERROR(Usable());
    if (!writable) return ErrTxNotWritable;
    return nullptr;
  }
  // Records a failed write: the transaction must not commit.
  Error Spoil(int rc, std::string_view op) {
    Error err = StoreError(rc, op);
    if (rc == MDB_MAP_FULL) map_full = true;
    if (!failure) failure = err;
    return err;
  }

  // Looks `key` up: 1 found, 0 absent, or an error.
  Result<bool> Lookup(std::string_view key, MDB_val* out) {
    if (key.size() > max_key) return false;
    MDB_val k = Val(key);
    int rc = mdb_get(txn, dbi, &k, out);
    if (rc == MDB_NOTFOUND) return false;
    if (rc != 0) return Fail(writable ? Spoil(rc, "get") : StoreError(rc, "get"));
    if (out->mv_size == 0) return Fail(errors::New("invalid value encoding"));
    return true;
  }

  Error PutRaw(std::string_view key, std::string_view tagged_value) {
    MDB_val k = Val(key);
    MDB_val v = Val(tagged_value);
    int rc = mdb_put(txn, dbi, &k, &v, 0);
    if (rc != 0) return Spoil(rc, "put");
    return nullptr;
  }

  Error DelRaw(std::string_view key) {
    MDB_val k = Val(key);
    int rc = mdb_del(txn, dbi, &k, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) return Spoil(rc, "delete");
    return nullptr;
  }

  // Deletes every key that starts with `prefix`.
  Error DeleteRange(std::string_view prefix) {
    MDB_cursor* cur = nullptr;
    int rc = mdb_cursor_open(txn, dbi, &cur);
    if (rc != 0) return Spoil(rc, "cursor");
    Error err;
    for (;;) {
      MDB_val k = Val(prefix);
      MDB_val v;
      rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
      if (rc == MDB_NOTFOUND || (rc == 0 && !StartsWith(View(k), prefix))) break;
      if (rc != 0) {
        err = Spoil(rc, "cursor");
        break;
      }
      rc = mdb_cursor_del(cur, 0);
      if (rc != 0) {
        err = Spoil(rc, "delete");
        break;
      }
    }
    mdb_cursor_close(cur);
    return err;
  }
};

}  // namespace internal

using internal::DbImpl;
using internal::TxState;

// ---------------------------------------------------------------- Bucket

namespace {

// Bucket methods work on the encoded prefix; a bucket's own marker lives in its
// parent at <parent prefix> kRecord <name>.
std::string MarkerKeyOf(std::string_view prefix) {
  // The last component: kComponent, 2 length bytes, the name.
  std::size_t pos = 0, last = 0;
  while (pos < prefix.size()) {
    last = pos;
    std::size_t len = (static_cast<unsigned char>(prefix[pos + 1]) << 8) |
                      static_cast<unsigned char>(prefix[pos + 2]);
    pos += 3 + len;
  }
  return RecordKey(prefix.substr(0, last), prefix.substr(last + 3));
}

// Checks, after a bucket deletion in this transaction, that the bucket with
// `prefix` still exists, so that no write lands in a deleted bucket.
Error StillExists(TxState& tx, std::string_view prefix, std::uint64_t& seen_deletions) {
  if (prefix.empty() || seen_deletions == tx.deletions) return nullptr;
  MDB_val v;
  ASSIGN_OR_RETURN(bool found, tx.Lookup(MarkerKeyOf(prefix), &v));
  if (!found || View(v)[0] != kBucketMarker) return ErrBucketNotFound;
  seen_deletions = tx.deletions;
  return nullptr;
}

Error CheckName(std::string_view name, std::string_view prefix, std::size_t max_key,
                const Error& empty_error) {
  if (name.empty()) return empty_error;
  // A nested bucket must leave room for its own path and a one-byte key.
  if (name.size() > 0xffff || prefix.size() + 3 + name.size() + 2 > max_key) return ErrKeyTooLarge;
  return nullptr;
}

}  // namespace

Bucket::Bucket(std::shared_ptr<TxState> tx, std::string prefix)
    : tx_(std::move(tx)), prefix_(std::move(prefix)) {
  if (tx_) seen_deletions_ = tx_->deletions;
}

Result<std::string> Bucket::Get(std::string_view key) const {
  if (!tx_) return Fail(ErrTxClosed);
  RETURN_IF_ERROR(tx_->Usable());
  if (key.empty()) return Fail(ErrNotFound);
  MDB_val v;
  ASSIGN_OR_RETURN(bool found, tx_->Lookup(RecordKey(prefix_, key), &v));
  if (!found) return Fail(ErrNotFound);
  std::string_view tagged = View(v);
  if (tagged[0] != kPlainValue) return Fail(ErrNotFound);
  return std::string(tagged.substr(1));
}

Error Bucket::Put(std::string_view key, std::string_view value) {
  if (!tx_) return ErrTxClosed;
  RETURN_IF_ERROR(tx_->Writable());
  if (key.empty()) return ErrKeyRequired;
  std::string full = RecordKey(prefix_, key);
  if (full.size() > tx_->max_key) return ErrKeyTooLarge;
  RETURN_IF_ERROR(StillExists(*tx_, prefix_, seen_deletions_));
  MDB_val old;
  ASSIGN_OR_RETURN(bool found, tx_->Lookup(full, &old));
  if (found && View(old)[0] == kBucketMarker) return ErrIncompatibleValue;
  std::string tagged;
  tagged.reserve(value.size() + 1);
  tagged.push_back(kPlainValue);
  tagged.append(value);
  return tx_->PutRaw(full, tagged);
}

Error Bucket::Delete(std::string_view key) {
  if (!tx_) return ErrTxClosed;
  RETURN_IF_ERROR(tx_->Writable());
  if (key.empty()) return ErrKeyRequired;
  std::string full = RecordKey(prefix_, key);
  MDB_val old;
  ASSIGN_OR_RETURN(bool found, tx_->Lookup(full, &old));
  if (!found) return nullptr;
  if (View(old)[0] == kBucketMarker) return ErrIncompatibleValue;
  return tx_->DelRaw(full);
}

Error Bucket::ForEach(const ForEachFn& fn) const {
  if (!tx_) return ErrTxClosed;
  RETURN_IF_ERROR(tx_->Usable());
  if (!fn) return errors::New("no function given");
  TxState& tx = *tx_;
  const std::string start = RecordKey(prefix_, "");
  MDB_cursor* cur = nullptr;
  int rc = mdb_cursor_open(tx.txn, tx.dbi, &cur);
  if (rc != 0) return StoreError(rc, "cursor");
  core::scopex::ScopeExit closer{[cur] { mdb_cursor_close(cur); }};

  MDB_val k = Val(start);
  MDB_val v;
  rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
  std::string key_copy, value_copy;
  for (;;) {
    if (rc == MDB_NOTFOUND) return nullptr;
    if (rc != 0) return tx.writable ? tx.Spoil(rc, "cursor") : StoreError(rc, "cursor");
    std::string_view full = View(k);
    if (!StartsWith(full, start)) return nullptr;
    std::string_view key = full.substr(start.size());
    std::string_view tagged = View(v);
    if (tagged.empty()) return errors::New("invalid value encoding");
    std::optional<std::string_view> value;
    if (tagged[0] == kPlainValue) value = tagged.substr(1);

    if (!tx.writable) {
      // Read transactions see a fixed snapshot: the views stay valid.
      RETURN_IF_ERROR(fn(key, value));
      rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
      continue;
    }
    // A write in `fn` may move pages: hand out copies and find the next key
    // again afterwards.
    key_copy.assign(full);
    if (value) {
      value_copy.assign(*value);
      value = value_copy;
    }
    RETURN_IF_ERROR(fn(std::string_view(key_copy).substr(start.size()), value));
    RETURN_IF_ERROR(tx.Usable());
    k = Val(key_copy);
    rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
    if (rc == 0 && View(k) == key_copy) rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
  }
}

Result<Bucket> Bucket::GetBucket(std::string_view name) const {
  if (!tx_) return Fail(ErrTxClosed);
  RETURN_IF_ERROR(tx_->Usable());
  if (name.empty()) return Fail(ErrBucketNameRequired);
  MDB_val v;
  ASSIGN_OR_RETURN(bool found, tx_->Lookup(RecordKey(prefix_, name), &v));
  if (!found) return Fail(ErrBucketNotFound);
  if (View(v)[0] != kBucketMarker) return Fail(ErrIncompatibleValue);
  return Bucket(tx_, ChildPrefix(prefix_, name));
}

Result<Bucket> Bucket::CreateBucket(std::string_view name) {
  if (!tx_) return Fail(ErrTxClosed);
  RETURN_IF_ERROR(tx_->Writable());
  RETURN_IF_ERROR(CheckName(name, prefix_, tx_->max_key, ErrBucketNameRequired));
  RETURN_IF_ERROR(StillExists(*tx_, prefix_, seen_deletions_));
  std::string marker = RecordKey(prefix_, name);
  MDB_val v;
  ASSIGN_OR_RETURN(bool found, tx_->Lookup(marker, &v));
  if (found) return Fail(View(v)[0] == kBucketMarker ? ErrBucketExists : ErrIncompatibleValue);
  RETURN_IF_ERROR(tx_->PutRaw(marker, std::string_view(&kBucketMarker, 1)));
  return Bucket(tx_, ChildPrefix(prefix_, name));
}

Result<Bucket> Bucket::CreateBucketIfNotExists(std::string_view name) {
  Result<Bucket> created = CreateBucket(name);
  if (!created && errors::Is(created.error(), ErrBucketExists)) return GetBucket(name);
  return created;
}

Error Bucket::DeleteBucket(std::string_view name) {
  if (!tx_) return ErrTxClosed;
  RETURN_IF_ERROR(tx_->Writable());
  if (name.empty()) return ErrBucketNameRequired;
  std::string marker = RecordKey(prefix_, name);
  MDB_val v;
  ASSIGN_OR_RETURN(bool found, tx_->Lookup(marker, &v));
  if (!found) return ErrBucketNotFound;
  if (View(v)[0] != kBucketMarker) return ErrIncompatibleValue;
  RETURN_IF_ERROR(tx_->DelRaw(marker));
  ++tx_->deletions;
  return tx_->DeleteRange(ChildPrefix(prefix_, name));
}

bool Bucket::Writable() const { return tx_ && tx_->writable && !tx_->done; }

// ---------------------------------------------------------------- Tx

Tx::Tx(std::shared_ptr<TxState> state) : state_(std::move(state)) {}

Bucket Tx::Root() const { return Bucket(state_, std::string()); }

Result<Bucket> Tx::GetBucket(std::string_view name) const { return Root().GetBucket(name); }
Result<Bucket> Tx::CreateBucket(std::string_view name) { return Root().CreateBucket(name); }
Result<Bucket> Tx::CreateBucketIfNotExists(std::string_view name) {
  return Root().CreateBucketIfNotExists(name);
}
Error Tx::DeleteBucket(std::string_view name) { return Root().DeleteBucket(name); }

Error Tx::ForEach(const std::function<Error(std::string_view, Bucket&)>& fn) const {
  if (!fn) return errors::New("no function given");
  Bucket root = Root();
  return root.ForEach([&](std::string_view name, std::optional<std::string_view> value) -> Error {
    if (value) return nullptr;  // the top level holds only buckets
    Bucket b(state_, ChildPrefix("", name));
    return fn(name, b);
  });
}

bool Tx::Writable() const { return state_ && state_->writable && !state_->done; }

// ---------------------------------------------------------------- Db

namespace {
// The outcome of one run of a transaction: an error, or a request to resize
// the map (full, or grown by another process) and run again.
struct Attempt {
  Error err;
  bool map_full = false;
  bool resized = false;
};
}  // namespace

struct internal::DbImpl {
  // Serialises Open and Close.
  std::mutex open_mu;

  // Guards everything below. Transactions enter shared; growing the map and
  // closing take it exclusively once running transactions have left. Waiting
  // exclusive users hold off new (not nested) transactions.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable int active = 0;
  int exclusive_waiting = 0;
  bool exclusive = false;

  bool open = false;
  bool read_only = false;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  int lock_fd = -1;
  std::size_t map_size = 0;
  std::size_t max_key = 0;
  std::string path;

  Error Enter(bool nested) const {
    std::unique_lock lock(mu);
    if (!nested) cv.wait(lock, [&] { return !exclusive && exclusive_waiting == 0; });
    if (!open) return ErrDatabaseNotOpen;
    ++active;
    return nullptr;
  }
  void Leave() const {
    std::lock_guard lock(mu);
    if (--active == 0) cv.notify_all();
  }
  void LockExclusive() {
    std::unique_lock lock(mu);
    ++exclusive_waiting;
    cv.wait(lock, [&] { return !exclusive && active == 0; });
    --exclusive_waiting;
    exclusive = true;
  }
  void UnlockExclusive() {
    std::lock_guard lock(mu);
    exclusive = false;
    cv.notify_all();
  }

  Attempt RunOnce(bool write, const std::function<Error(Tx&)>& fn, std::size_t& seen_map_size);
  Error Run(bool write, const std::function<Error(Tx&)>& fn);

  // Doubles the map when it is still `seen` bytes (another thread may have
  // grown it already), or adopts the size another process set (`adopt`).
  Error Resize(std::size_t seen, bool adopt) {
    LockExclusive();
    Error err;
    if (!open) {
      err = ErrDatabaseNotOpen;
    } else if (adopt || map_size == seen) {
      std::size_t want = adopt ? 0 : seen * 2;
      if (!adopt && want > kMaxMapSize) {
        err = errors::Newf("database map full at {} bytes", seen);
      } else if (int rc = mdb_env_set_mapsize(env, want); rc != 0) {
        err = StoreError(rc, "set map size");
      } else {
        MDB_envinfo info;
        mdb_env_info(env, &info);
        map_size = info.me_mapsize;
        if (!adopt) Log().Infow("database map grown", "bytes", map_size);
      }
    }
    UnlockExclusive();
    return err;
  }
};

namespace {

Error LockFile(int fd, const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return nullptr;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return errors::PathErrorFromErrno("flock", path, err);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ErrTimeout;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kLockRetry, deadline - now));
  }
}

// A read-only open refuses a file with one damaged meta page: only a writer
// may put the sound one in its place.
Error CheckOnce(int fd, const std::string& path) {
  Result<internal::FileMeta> meta = internal::CheckFile(fd, path);
  if (!meta) return meta.error();
  return meta->damage;
}

// Checks the file's structure before LMDB maps it (see internal/file_check.h).
// A writable open holds the file lock, so nothing changes the file meanwhile;
// when one meta page is damaged and the other sound, it writes the sound one
// over the damaged one and opens from it, with a WARN.
// A read-only open may run beside a writer in another process, whose commits
// can reuse pages of the snapshot being checked: a damage verdict counts only
// when no commit happened during the check, and a check that keeps being
// overtaken is left to LMDB (a live writer is using the file).
Error CheckBeforeMapping(int lock_fd, const std::string& path, bool read_only) {
  if (!read_only) {
    Result<internal::FileMeta> meta = internal::CheckFile(lock_fd, path);
    if (!meta) return meta.error();
    if (meta->damaged_meta < 0) return nullptr;
    RETURN_IF_ERROR(internal::RepairMeta(lock_fd, path, *meta));
    Log()
        .WithError(meta->damage)
        .Warnw("database opened from its other meta page", "path", path, "damaged_meta",
               meta->damaged_meta, "txnid", meta->txnid);
    return nullptr;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;  // LMDB reports a missing or unreadable file itself
  Error verdict;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::uint64_t before = internal::NewestTxnId(fd);
    verdict = CheckOnce(fd, path);
    if (!verdict || internal::NewestTxnId(fd) == before) break;
    verdict = nullptr;
  }
  ::close(fd);
  return verdict;
}

}  // namespace

Db::Db() : impl_(std::make_unique<DbImpl>()) {}

Db::~Db() { (void)Close(); }

Error Db::Open(const std::string& path, const Options& options) {
  std::lock_guard open_lock(impl_->open_mu);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->open) return errors::New("database already open");
  }

  int fd = -1;
  if (!options.read_only) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errors::PathErrorFromErrno("open", path, errno);
    if (Error err = LockFile(fd, path, options.lock_timeout); err) {
      ::close(fd);
      return err;
    }
  }

  // LMDB maps the file and trusts the page numbers in it: damage that points
  // past the end would be a SIGBUS later, so the file is checked first.
  if (Error err = CheckBeforeMapping(fd, path, options.read_only); err) {
    if (fd >= 0) ::close(fd);
    return err;
  }

  MDB_env* env = nullptr;
  auto fail = [&](Error err) {
    if (env != nullptr) mdb_env_close(env);
    if (fd >= 0) ::close(fd);
    return err;
  };
  if (int rc = mdb_env_create(&env); rc != 0) {
    env = nullptr;
    return fail(StoreError(rc, "create environment"));
  }
  if (int rc = mdb_env_set_mapsize(env, options.map_size); rc != 0) {
    return fail(StoreError(rc, "set map size"));
  }
  if (int rc = mdb_env_set_maxreaders(env, kMaxReaders); rc != 0) {
    return fail(StoreError(rc, "set max readers"));
  }
  unsigned flags = MDB_NOSUBDIR | MDB_NOTLS | MDB_NOMETASYNC;
  if (options.read_only) flags |= MDB_RDONLY;
  if (int rc = mdb_env_open(env, path.c_str(), flags, 0600); rc != 0) {
    return fail(errors::WithCause(fmt::format("open {}: {}", path, mdb_strerror(rc)),
                                  rc > 0 ? errors::FromErrno(rc) : nullptr));
  }
  int dead = 0;
  (void)mdb_reader_check(env, &dead);

  // Find the main database and make the buckets, before anyone can see it.
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env, nullptr, options.read_only ? MDB_RDONLY : 0, &txn); rc != 0) {
    return fail(StoreError(rc, "begin transaction"));
  }
  MDB_dbi dbi = 0;
  if (int rc = mdb_dbi_open(txn, nullptr, 0, &dbi); rc != 0) {
    mdb_txn_abort(txn);
    return fail(StoreError(rc, "open main database"));
  }
  const std::size_t max_key = static_cast<std::size_t>(mdb_env_get_maxkeysize(env));
  if (!options.read_only && !options.buckets.empty()) {
    auto state = std::make_shared<TxState>();
    state->txn = txn;
    state->dbi = dbi;
    state->writable = true;
    state->max_key = max_key;
    Tx tx(state);
    for (const std::string& name : options.buckets) {
      Result<Bucket> b = tx.CreateBucketIfNotExists(name);
      if (!b) {
        state->done = true;
        mdb_txn_abort(txn);
        return fail(errors::Wrap(b.error(), "create bucket"));
      }
    }
    state->done = true;
  }
  if (int rc = mdb_txn_commit(txn); rc != 0) {
    return fail(errors::Wrap(StoreError(rc, "commit"), "create bucket"));
  }

  MDB_envinfo info;
  mdb_env_info(env, &info);
  std::lock_guard lock(impl_->mu);
  impl_->env = env;
  impl_->dbi = dbi;
  impl_->lock_fd = fd;
  impl_->read_only = options.read_only;
  impl_->map_size = info.me_mapsize;
  impl_->max_key = max_key;
  impl_->path = path;
  impl_->open = true;
  return nullptr;
}

Error Db::Close() {
  if (ThreadUse* use = FindUse(impl_.get()); use != nullptr && use->txns > 0) {
    return errors::New("close inside a transaction");
  }
  std::lock_guard open_lock(impl_->open_mu);
  impl_->LockExclusive();
  Error err;
  if (impl_->open) {
    // Open and Close also serialise on `open_mu`, but `IsOpen` reads under
    // `mu` alone: it answers false from here on.
    {
      std::lock_guard lock(impl_->mu);
      impl_->open = false;
    }
    if (!impl_->read_only) {
      if (int rc = mdb_env_sync(impl_->env, 1); rc != 0)
        err = StoreError(rc, "sync " + impl_->path);
    }
    mdb_env_close(impl_->env);
    impl_->env = nullptr;
    if (impl_->lock_fd >= 0) ::close(impl_->lock_fd);
    impl_->lock_fd = -1;
  }
  impl_->UnlockExclusive();
  return err;
}

bool Db::IsOpen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

std::string Db::Path() const {
  std::lock_guard lock(impl_->mu);
  return impl_->path;
}

std::size_t Db::MapSizeForTesting() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open ? impl_->map_size : 0;
}

// Runs `fn` in one transaction on an entered database.
Attempt DbImpl::RunOnce(bool write, const std::function<Error(Tx&)>& fn,
                        std::size_t& seen_map_size) {
  DbImpl& db = *this;
  Attempt out;
  {
    std::lock_guard lock(db.mu);
    seen_map_size = db.map_size;
  }
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(db.env, nullptr, write ? 0 : MDB_RDONLY, &txn);
  if (rc == MDB_MAP_RESIZED) {
    out.resized = true;
    return out;
  }
  if (rc != 0) {
    out.err = StoreError(rc, "begin transaction");
    return out;
  }
  auto state = std::make_shared<TxState>();
  state->txn = txn;
  state->dbi = db.dbi;
  state->writable = write;
  state->max_key = db.max_key;
  // Ends the transaction on every way out, an exception from `fn` included.
  struct Ender {
    TxState& s;
    bool committed = false;
    ~Ender() {
      if (!committed) mdb_txn_abort(s.txn);
      s.done = true;
      s.txn = nullptr;
    }
  } ender{*state};

  Tx tx(state);
  Error err = fn(tx);
  if (state->map_full) {
    out.map_full = true;
    return out;
  }
  if (state->failure) {
    // The function may have ignored the failed write; the transaction is
    // spoilt either way and is rolled back.
    out.err = err ? err : state->failure;
    return out;
  }
  if (err) {
    out.err = std::move(err);
    return out;
  }
  if (!write) return out;
  ender.committed = true;  // mdb_txn_commit frees the transaction, even on failure
  state->done = true;
  rc = mdb_txn_commit(txn);
  if (rc == MDB_MAP_FULL) {
    out.map_full = true;
  } else if (rc != 0) {
    out.err = StoreError(rc, "commit");
  }
  return out;
}

// Shared by View and Update: enters, runs, resizes and runs again as needed.
Error DbImpl::Run(bool write, const std::function<Error(Tx&)>& fn) {
  DbImpl& db = *this;
  if (!fn) return errors::New("no function given");
  ThreadUse& use = UseFor(&db);
  if (write && use.writing) return errors::New("nested write transaction");
  const bool nested = use.txns > 0;
  for (;;) {
    if (Error err = db.Enter(nested); err) {
      DropUseIfIdle(&db);
      return err;
    }
    if (write && db.read_only) {
      db.Leave();
      DropUseIfIdle(&db);
      return ErrDatabaseReadOnly;
    }
    // Entered: the use record stays in place until left (no other entry is
    // added or removed for this thread meanwhile except nested ones, which
    // leave theirs as they found them).
    ++UseFor(&db).txns;
    if (write) UseFor(&db).writing = true;
    std::size_t seen = 0;
    Attempt a;
    struct Leaver {
      DbImpl& db;
      bool write;
      ~Leaver() {
        ThreadUse& u = UseFor(&db);
        --u.txns;
        if (write) u.writing = false;
        db.Leave();
        DropUseIfIdle(&db);
      }
    };
    {
      Leaver leaver{db, write};
      a = RunOnce(write, fn, seen);
    }
    if (!a.map_full && !a.resized) return a.err;
    if (nested) {
      return a.resized ? errors::New("database map resized by another process")
                       : StoreError(MDB_MAP_FULL, "put");
    }
    RETURN_IF_ERROR(db.Resize(seen, a.resized));
  }
}

Error Db::View(const std::function<Error(Tx&)>& fn) const { return impl_->Run(false, fn); }

Error Db::Update(const std::function<Error(Tx&)>& fn) { return impl_->Run(true, fn); }

// ---------------------------------------------------------------- process handle

const std::vector<std::string>& Buckets() {
  // Never destroyed: tasks may still use it while the process exits.
  static const std::vector<std::string>& kBuckets = *new std::vector<std::string>({
      "game",                 // game records and shortcut records
      "web",                  // the user interface's key-value store, a bucket per group
      "dep",                  // prerequisite-installer records
      "main",                 // mini-game markers (nested "miniapp_tracking")
      "emulator",             // emulator runtime record and key-mapping selections
      "minigame_runtime",     // mini-game runtime record
      "settings",             // numbered settings
      "accounts",             // multi-account credential store
      "local_game",           // games installed outside the client
      "custom_game_profile",  // custom game profiles
  });
  return kBuckets;
}

Result<std::string> DatabaseFileName() {
  const std::string& server = buildinfo::Get().server;
  if (server == "prod") return std::string("lumora.db");
  if (server == "staging") return std::string("lumora-staging.db");
  return Fail(errors::Newf("no database file for server environment \"{}\"", server));
}

Db& Handle() {
  static Db* const db = new Db();  // never destroyed: late tasks get "database not open"
  return *db;
}

namespace {

// Creates `dir` and its missing parents with `mode`. Errors are left to the
// open that follows.
void MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (!part.empty()) ::mkdir(part.c_str(), mode);
  }
}

}  // namespace

Error InitDatabase(Db& db, const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash), 0755);
  Options options;
  options.lock_timeout = std::chrono::seconds(1);
  options.buckets = Buckets();
  Error err = db.Open(path, options);
  Log().WithCost(start).Debugw("init database", "filename", path);
  return err;
}

Error Init() {
  Result<std::string> name = DatabaseFileName();
  if (!name) return errors::Wrap(name.error(), "failed to initialize boltdb");
  const std::string root = version::AppDataDir();
  if (root.empty() || root.front() != '/') {
    return errors::Wrap(errors::Newf("data root is not an absolute path: \"{}\"", root),
                        "failed to initialize boltdb");
  }
  std::string path = root;
  if (path.back() != '/') path += '/';
  path += *name;
  return errors::Wrap(InitDatabase(Handle(), path), "failed to initialize boltdb");
}

Error Close() { return Handle().Close(); }

}  // namespace lumora::core::boltdb
