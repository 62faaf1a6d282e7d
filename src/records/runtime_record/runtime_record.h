// What the emulator engine and mini-game runtime records share: one protobuf
// message stored in binary form under a fixed bucket and key, with a live
// install status (records/model) taken out of it when the record is made.
//
// `StoredRecord<Msg>` keeps the message under a read-write lock (readers return
// copies) and remembers why the first read of the stored message failed.
// Stored bytes that did not decode leave the record empty, and `Save` writes
// over them; after a failed read of the database as a whole, `Save` reads
// once more and writes only when nothing is stored after all (it refuses to
// write over a record it could not read). `Load` reads the stored message and logs a failure with
// the texts the record's `Names` give, through the record's own logger. `Global<T>` is the
// process-wide record loaded once on first use.
//
// Threads: any thread; readers share the lock, one `Save` runs at a time, and
// `Global<T>` loads its record once (again after `Reset`).
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/logging/logging.h"
#include "records/model/composer.h"

namespace google::protobuf {
class Message;
}

namespace lumora::core::boltdb {
class Db;
}

namespace lumora::records::runtime_record {

// Where a record lives and how its failures read. The log messages are made
// where the names are defined, so a logged failure names the record's own file.
struct Names {
  std::string_view bucket;
  std::string_view key;
  // Returned by Save over a failed read, wrapped as "<save_context> (<cause>)".
  const Error& unread;
  std::string_view save_context;
  // Remembered when the stored bytes do not decode.
  const Error& undecodable;
  logging::Message read_failed;
  // Logged at INFO when nothing is stored; an empty text logs nothing.
  logging::Message absent;
  logging::Message decode_failed;
};

// Reads the stored bytes: nullopt when nothing is stored (no bucket or no key).
Result<std::optional<std::string>> ReadStored(const core::boltdb::Db& db, const Names& names);

// Whether a record whose first read failed with `failed` may be written now:
// null when it may (the stored bytes did not decode, or nothing is stored
// after all), else the refusal.
Error CheckOverwrite(const core::boltdb::Db& db, const Names& names, const Error& failed);

// Writes `bytes` under the record's key.
Error Write(core::boltdb::Db& db, const Names& names, const std::string& bytes);

// Reads and decodes the stored message into `out` (left empty on failure),
// logging a failure through `log`. Returns why the read failed (null: it did
// not, or nothing was stored).
Error LoadStored(const core::boltdb::Db& db, const Names& names, const logging::Logger& log,
                 google::protobuf::Message* out);

std::string EncodeBinary(const google::protobuf::Message& message);

template <typename Msg>
class StoredRecord {
 public:
  using Message = Msg;
  using VersionType = std::decay_t<decltype(std::declval<const Msg&>().version())>;
  using StatusType = std::decay_t<decltype(std::declval<const Msg&>().status())>;

  StoredRecord(const StoredRecord&) = delete;
  StoredRecord& operator=(const StoredRecord&) = delete;

  // The installed version, or nullopt when none is installed (the record has
  // no version).
  std::optional<VersionType> Version() const {
    std::shared_lock lock(mu_);
    if (!record_.has_version()) return std::nullopt;
    return record_.version();
  }
  void SetVersion(const VersionType* v) {
    std::unique_lock lock(mu_);
    if (v) {
      *record_.mutable_version() = *v;
    } else {
      record_.clear_version();
    }
  }
  // The offered newer version, or nullopt.
  std::optional<VersionType> NewVersion() const {
    std::shared_lock lock(mu_);
    if (!record_.has_new_version()) return std::nullopt;
    return record_.new_version();
  }
  void SetNewVersion(const VersionType* v) {
    std::unique_lock lock(mu_);
    if (v) {
      *record_.mutable_new_version() = *v;
    } else {
      record_.clear_new_version();
    }
  }
  // No version installed, or a newer one pending.
  bool NeedUpdate() const { return !Version().has_value() || NewVersion().has_value(); }
  StatusType Status() const {
    std::shared_lock lock(mu_);
    return record_.status();
  }
  void SetStatus(StatusType s) {
    std::unique_lock lock(mu_);
    record_.set_status(s);
  }

  // The live install status itself.
  const model::ComposerPtr& Composer() const { return composer_; }

  // A copy of the stored record without the live status.
  Msg Record() const {
    std::shared_lock lock(mu_);
    return record_;
  }
  // A copy of the record with a snapshot of the live status.
  Msg Proto() const {
    model::ComposerMessage live = composer_->Proto();
    std::unique_lock lock(mu_);
    Msg out = record_;
    *out.mutable_composer() = std::move(live);
    return out;
  }

  // Why the first read of the stored record failed (null: it did not).
  Error LoadError() const {
    std::shared_lock lock(mu_);
    return load_error_;
  }

  // Writes Proto() under the record's key (see above for a failed read).
  Error Save(core::boltdb::Db& db) {
    std::lock_guard save_lock(save_mu_);
    if (Error failed = LoadError(); failed) {
      if (Error refused = CheckOverwrite(db, names_, failed); refused) return refused;
      std::unique_lock lock(mu_);
      load_error_ = nullptr;
    }
    return Write(db, names_, EncodeBinary(Proto()));
  }

 protected:
  StoredRecord(const Names& names, Msg record, Error load_error)
      : names_(names),
        record_(std::move(record)),
        load_error_(std::move(load_error)),
        composer_(LiveStatus(record_)) {}
  ~StoredRecord() = default;

  // Reads or changes the record under the lock.
  template <typename F>
  decltype(auto) Read(F&& f) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(f)(record_);
  }
  template <typename F>
  decltype(auto) Change(F&& f) {
    std::unique_lock lock(mu_);
    return std::forward<F>(f)(record_);
  }

 private:
  static model::ComposerPtr LiveStatus(Msg& record) {
    model::CompleteComposer(record.mutable_composer());
    model::ComposerPtr c = model::NewComposerFromProto(&record.composer());
    record.clear_composer();
    return c;
  }

  const Names& names_;
  mutable std::shared_mutex mu_;
  Msg record_;          // guarded by mu_; never holds the composer
  Error load_error_;    // guarded by mu_
  std::mutex save_mu_;  // one Save at a time
  const model::ComposerPtr composer_;
};

// Reads the stored record of type T (a StoredRecord<Msg>, constructible from the
// message and the load error) from `db`; logs and returns an empty record on
// failure.
template <typename T>
std::unique_ptr<T> Load(const core::boltdb::Db& db, const Names& names,
                        const logging::Logger& log) {
  typename T::Message record;
  Error load_error = LoadStored(db, names, log, &record);
  return std::make_unique<T>(std::move(record), std::move(load_error));
}

// The cleaned join of the parts of a record's path (the paths are macOS paths on every
// host).
std::string JoinPath(std::initializer_list<std::string_view> parts);

// The process-wide record: loaded on the first Get, kept afterwards. Every
// record loaded stays alive (references handed out stay valid), so a Global
// is meant to live for the whole process.
template <typename T>
class Global {
 public:
  // `load` makes the record on the first call (it may log: no log writer
  // ever asks for a record, so holding the lock here cannot close a cycle).
  template <typename LoadFn>
  T& Get(LoadFn&& load) {
    if (T* r = current_.load(std::memory_order_acquire)) return *r;
    std::lock_guard lock(load_mu_);
    if (T* r = current_.load(std::memory_order_acquire)) return *r;
    T* r = loaded_.emplace_back(std::forward<LoadFn>(load)()).get();
    current_.store(r, std::memory_order_release);
    return *r;
  }
  // Makes the next Get load again; the previous record stays alive.
  void Reset() {
    std::lock_guard lock(load_mu_);
    current_.store(nullptr, std::memory_order_release);
  }

 private:
  std::atomic<T*> current_{nullptr};
  std::mutex load_mu_;
  std::vector<std::unique_ptr<T>> loaded_;  // guarded by load_mu_
};

// The process database (core::boltdb::Handle()), for Repo.
core::boltdb::Db& ProcessDb();

// One record type's process-wide state: its texts, its logger (named once, never
// destroyed with the repo) and the record loaded on the first Get. Meant to live for the
// whole process, like Global.
template <typename T>
class Repo {
 public:
  Repo(const Names& names, std::string_view logger)
      : names_(names), log_(*new logging::Logger(logging::Named(logger))) {}
  const Names& names() const { return names_; }
  std::unique_ptr<T> Load(const core::boltdb::Db& db) const {
    return runtime_record::Load<T>(db, names_, log_);
  }
  // Loading logs on failure; see Global::Get.
  T& Get() {
    return global_.Get([this] { return Load(ProcessDb()); });
  }
  Error Save(T& record) const { return record.Save(ProcessDb()); }
  // Makes the next Get load again; the previous record stays alive.
  void Reset() { global_.Reset(); }

 private:
  const Names& names_;
  const logging::Logger& log_;
  Global<T> global_;
};

}  // namespace lumora::records::runtime_record
