// The back end's one database file: an embedded key-value store with named
// buckets that may nest, one write transaction at a time and any number of
// parallel read transactions.
//
//   Error err = boltdb::Handle().Update([&](boltdb::Tx& tx) -> Error {
//     ASSIGN_OR_RETURN(boltdb::Bucket web, tx.GetBucket("web"));
//     ASSIGN_OR_RETURN(boltdb::Bucket group, web.CreateBucketIfNotExists("default"));
//     return group.Put("key", "value");
//   });
//
// Storage. The store is LMDB, opened as a single file (MDB_NOSUBDIR) beside
// which LMDB keeps its lock file "<file>-lock". Buckets are not LMDB databases:
// everything lives in LMDB's one unnamed database, and a bucket is a key
// prefix. A bucket path [b1, ..., bn] is encoded as, for each name,
// 0x01 | 2-byte big-endian length | name bytes; a record of that bucket is
// stored under <path encoding> 0x00 <key>. So a bucket's own records are one
// contiguous, sorted key range, a bucket together with everything nested in it
// is one contiguous range (deleting it is a range delete), and nesting depth is
// unbounded without LMDB's fixed table of named databases. The price: a
// bucket's path counts against LMDB's key limit (511 bytes), so the encoded path
// plus the key must fit in it ("key too large" otherwise). Every stored value
// starts with a tag byte: 0x00 for a plain value, 0x01 for the entry that marks
// a nested bucket in its parent (as in bolt, a key names either a value or a
// bucket, never both). Only this module reads the encoding; `lumora-dbdump`
// lists the nesting through this API.
//
// Durability. Commits flush the data pages but not the meta page
// (MDB_NOMETASYNC): a system crash may lose the last commit, never the file's
// soundness. `Close` forces a full sync.
//
// Damage. LMDB maps the file and trusts the page numbers in it, so a file
// cut short or with overwritten pages would crash the process (SIGBUS) on
// first access. `Open` therefore checks the file's structure with plain reads
// before mapping it (see internal/file_check.h) and fails with
// "open <path>: database file damaged: <cause>"; the file is never truncated
// or removed. It is rewritten in one case only: when one meta page is damaged
// and the other is sound with sound trees, a writable open writes the sound
// one over it and opens from that snapshot (at most the last commit is lost),
// with a WARN "database opened from its other meta page"; a read-only open
// refuses such a file. An empty file is a new database.
//
// Exclusive use. A writable open takes an exclusive flock(2) on the database
// file itself and waits up to `lock_timeout` (1 s by default) for it, failing
// with `ErrTimeout`; a second writable open of the same file, from this
// process or another, therefore fails that way too. The lock descriptor is
// close-on-exec, so child programs never keep the file locked. LMDB's own
// locks are fcntl locks on the "-lock" file and do not interfere. A read-only
// open takes no lock: LMDB lets readers in other processes run beside the one
// writer, which is what the dump tool relies on. (LMDB does not allow one file
// to be open twice in one process, so a process that writes the file must not
// also open it read-only.)
//
// Map size. The map starts at `map_size` (1 GiB; the file stays sparse) and
// doubles whenever a write transaction finds it full, up to 64 GiB. The write
// transaction is then run again from the start on the larger map, so an
// `Update` function may run more than once and must keep its effects inside
// the transaction. Growing needs every transaction of the process to finish
// first; a transaction nested inside another on the same thread cannot wait
// for that and fails with the store's "map full" error instead.
//
// Threads. A `Db` may be used from any thread. `View` and `Update` run their
// function on the calling thread; a `Tx` and the `Bucket`s taken from it belong
// to that call and must not be kept or handed to another thread. Read
// transactions are not bound to threads (MDB_NOTLS). Write transactions are
// serialised by the store; a second `Update` on a thread that already runs one
// fails with "nested write transaction" instead of deadlocking; a `View`
// inside an `Update` is allowed and sees the last commit, not the pending
// writes. A `Tx` or `Bucket` used after its transaction ended fails with
// `ErrTxClosed`. A function given to `View` or `Update` must not wait for a
// transaction on another thread: a queued `Close` or map growth may hold that
// one back until this one ends.
//
// Lifecycle. `Close` waits for running transactions, then syncs and closes;
// transactions started afterwards, and every call on a never-opened `Db`, fail
// with `ErrDatabaseNotOpen`. `Close` of a database that is not open returns no
// error. Errors are values; nothing here throws (an exception thrown by the
// caller's own function rolls its transaction back and passes through).
//
// The process-wide database. `Handle()` is the one shared `Db`; start-up calls
// `Init` once (after the single-instance lock), every subsystem then runs its
// own transactions on `Handle()`, and shutdown calls `Close` among its last
// steps. `Init`'s error already reads "failed to initialize boltdb: <cause>",
// so start-up returns it as it is. A failed `Init` leaves the handle not open.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace lumora::core::boltdb {

// A key is absent.
inline const Error& ErrNotFound = errors::Sentinel("not found");
// Another process holds the file lock for longer than the lock time-out.
inline const Error& ErrTimeout = errors::Sentinel("timeout");
// The database was never opened, or has been closed.
inline const Error& ErrDatabaseNotOpen = errors::Sentinel("database not open");
// A transaction, or a bucket taken from it, was used after it ended.
inline const Error& ErrTxClosed = errors::Sentinel("tx closed");
// A write in a read transaction.
inline const Error& ErrTxNotWritable = errors::Sentinel("tx not writable");
// A write transaction on a read-only database.
inline const Error& ErrDatabaseReadOnly = errors::Sentinel("database is in read-only mode");
inline const Error& ErrBucketNotFound = errors::Sentinel("bucket not found");
inline const Error& ErrBucketExists = errors::Sentinel("bucket already exists");
inline const Error& ErrBucketNameRequired = errors::Sentinel("bucket name required");
inline const Error& ErrKeyRequired = errors::Sentinel("key required");
inline const Error& ErrKeyTooLarge = errors::Sentinel("key too large");
// A value operation on a key that names a bucket, or the reverse.
inline const Error& ErrIncompatibleValue = errors::Sentinel("incompatible value");

namespace internal {
struct TxState;
struct DbImpl;
}  // namespace internal

class Tx;

// A bucket of one transaction. Cheap to copy; valid until its transaction ends.
class Bucket {
 public:
  // The value of `key`; ErrNotFound when absent or when `key` names a bucket.
  Result<std::string> Get(std::string_view key) const;
  // Sets `key` to `value`. ErrKeyRequired, ErrKeyTooLarge, ErrTxNotWritable,
  // ErrIncompatibleValue (the key names a bucket).
  Error Put(std::string_view key, std::string_view value);
  // Removes `key`; an absent key is no error. ErrIncompatibleValue for a bucket.
  Error Delete(std::string_view key);

  // Calls `fn` for every entry in key order: values with their value, nested
  // buckets with nullopt. Stops at, and returns, the first error `fn` returns.
  // `fn` may write to this bucket; entries it adds after the current key are
  // visited too. The views are valid only during the call.
  using ForEachFn =
      std::function<Error(std::string_view key, std::optional<std::string_view> value)>;
  Error ForEach(const ForEachFn& fn) const;

  // The nested bucket `name`; ErrBucketNotFound (or ErrIncompatibleValue when
  // `name` is a plain key).
  Result<Bucket> GetBucket(std::string_view name) const;
  // A new nested bucket; ErrBucketExists when it is there.
  Result<Bucket> CreateBucket(std::string_view name);
  Result<Bucket> CreateBucketIfNotExists(std::string_view name);
  // Removes the nested bucket and everything in it; ErrBucketNotFound.
  Error DeleteBucket(std::string_view name);

  bool Writable() const;

 private:
  friend class Tx;
  Bucket(std::shared_ptr<internal::TxState> tx, std::string prefix);

  std::shared_ptr<internal::TxState> tx_;
  std::string prefix_;  // the encoded bucket path ("" for the top level)
  // The transaction's bucket-deletion count when this bucket was last known
  // to exist.
  mutable std::uint64_t seen_deletions_ = 0;
};

// A transaction. Given to the function of `Db::View` or `Db::Update`.
class Tx {
 public:
  // The top-level buckets, as on `Bucket`.
  Result<Bucket> GetBucket(std::string_view name) const;
  Result<Bucket> CreateBucket(std::string_view name);
  Result<Bucket> CreateBucketIfNotExists(std::string_view name);
  Error DeleteBucket(std::string_view name);
  // Calls `fn` for every top-level bucket in name order.
  Error ForEach(const std::function<Error(std::string_view name, Bucket& bucket)>& fn) const;

  bool Writable() const;

 private:
  friend class Db;
  friend struct internal::DbImpl;
  explicit Tx(std::shared_ptr<internal::TxState> state);
  Bucket Root() const;

  std::shared_ptr<internal::TxState> state_;
};

// How to open a database file.
struct Options {
  // Wait at most this long for the exclusive file lock.
  std::chrono::milliseconds lock_timeout{1000};
  // Open for reading only: no file lock, no writes, the file must exist.
  bool read_only = false;
  // The initial map size in bytes.
  std::size_t map_size = std::size_t{1} << 30;
  // Top-level buckets made, in this order, in one write transaction before the
  // database becomes usable; a failure is "create bucket: <cause>" and leaves
  // the database closed and the file's buckets unchanged.
  std::vector<std::string> buckets;
};

// One open database file.
class Db {
 public:
  Db();
  ~Db();  // closes the database when it is still open
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens (creating when missing, mode 0600, as is LMDB's lock file) the file
  // at `path`. Fails when already open, with ErrTimeout when the lock is held
  // elsewhere, with "database file damaged" (see "Damage"), or with the
  // store's error. A read-only open ignores `options.buckets`.
  Error Open(const std::string& path, const Options& options = {});
  // Waits for running transactions, syncs and closes. Not open: no error.
  Error Close();

  bool IsOpen() const;
  // The path given to the last successful Open ("" before).
  std::string Path() const;

  // Runs `fn` in a read transaction.
  Error View(const std::function<Error(Tx&)>& fn) const;
  // Runs `fn` in a write transaction and commits when it returns no error;
  // otherwise rolls back and returns its error. See "Map size" above.
  Error Update(const std::function<Error(Tx&)>& fn);

  // Testing: the current map size in bytes (0 when not open).
  std::size_t MapSizeForTesting() const;

 private:
  std::unique_ptr<internal::DbImpl> impl_;
};

// ---------------------------------------------------------------- process handle

// The top-level buckets that the back end's database always has, in creation
// order: game, web, dep, main, emulator, minigame_runtime, settings, accounts,
// local_game, custom_game_profile.
const std::vector<std::string>& Buckets();

// "lumora.db" for server "prod", "lumora-staging.db" for "staging", by the
// build constants of the moment; any other server is an error.
Result<std::string> DatabaseFileName();

// The process-wide database. Not open until `Init` succeeds; after `Close` it
// stays closed, so late users get ErrDatabaseNotOpen. Never destroyed.
Db& Handle();

// Opens <data root>/<DatabaseFileName()> as the process-wide database (see
// InitDatabase). The error reads "failed to initialize boltdb: <cause>".
Error Init();

// Opens the database file at `path` into `db`: creates the directory and its
// parents (0755; a failure there shows in the open), opens with the 1 s lock
// time-out and creates the missing buckets of Buckets(). Logs "init database"
// at DEBUG with the file name and the time taken, on every way out.
Error InitDatabase(Db& db, const std::string& path);

// Closes the process-wide database; no error when it was never opened.
Error Close();

}  // namespace lumora::core::boltdb
