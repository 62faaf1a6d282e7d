#include "records/instant_games_runtime_repo/instant_games_runtime_repo.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/boltdb/boltdb.h"
#include "core/logging/logging.h"
#include "core/platformpath/platformpath.h"
#include "schema/codec.h"

namespace lumora::records::instant_games_runtime_repo {
namespace {

namespace boltdb = core::boltdb;
namespace platformpath = core::platformpath;

const logging::Logger& Log() {
  static const logging::Logger logger = logging::Named("instant_games_runtime_repo");
  return logger;
}

std::atomic<Runtime*> g_runtime{nullptr};
std::mutex g_load_mu;
std::vector<std::unique_ptr<Runtime>>& Loaded() {
  static auto* loaded = new std::vector<std::unique_ptr<Runtime>>();  // never destroyed
  return *loaded;
}

inline const Error& ErrUndecodable = errors::Sentinel("undecodable runtime record");

model::ComposerPtr LiveStatus(RuntimeRecord& record) {
  model::CompleteComposer(record.mutable_composer());
  model::ComposerPtr c = model::NewComposerFromProto(&record.composer());
  record.clear_composer();
  return c;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  return platformpath::CleanJoin("darwin", parts);
}

Result<std::optional<std::string>> ReadStored(const boltdb::Db& db) {
  std::string data;
  Error err = db.View([&](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(boltdb::Bucket bucket, tx.GetBucket(kBucket));
    ASSIGN_OR_RETURN(data, bucket.Get(kKey));
    return nullptr;
  });
  if (errors::Is(err, boltdb::ErrNotFound) || errors::Is(err, boltdb::ErrBucketNotFound)) {
    return std::optional<std::string>();
  }
  if (err) return Fail(err);
  return std::optional<std::string>(std::move(data));
}

}  // namespace

Runtime::Runtime(RuntimeRecord record, Error load_error)
    : record_(std::move(record)),
      load_error_(std::move(load_error)),
      composer_(LiveStatus(record_)) {}

std::unique_ptr<Runtime> NewRuntimeFromProto(RuntimeRecord record) {
  return std::make_unique<Runtime>(std::move(record));
}

std::optional<RuntimeVersion> Runtime::Version() const {
  std::shared_lock lock(mu_);
  if (!record_.has_version()) return std::nullopt;
  return record_.version();
}

void Runtime::SetVersion(const RuntimeVersion* v) {
  std::unique_lock lock(mu_);
  if (v) {
    *record_.mutable_version() = *v;
  } else {
    record_.clear_version();
  }
}

std::optional<RuntimeVersion> Runtime::NewVersion() const {
  std::shared_lock lock(mu_);
  if (!record_.has_new_version()) return std::nullopt;
  return record_.new_version();
}

void Runtime::SetNewVersion(const RuntimeVersion* v) {
  std::unique_lock lock(mu_);
  if (v) {
    *record_.mutable_new_version() = *v;
  } else {
    record_.clear_new_version();
  }
}

bool Runtime::NeedUpdate() const { return !Version().has_value() || NewVersion().has_value(); }

RuntimeStatus Runtime::Status() const {
  std::shared_lock lock(mu_);
  return record_.status();
}

void Runtime::SetStatus(RuntimeStatus s) {
  std::unique_lock lock(mu_);
  record_.set_status(s);
}

RuntimeRecord Runtime::Record() const {
  std::shared_lock lock(mu_);
  return record_;
}

RuntimeRecord Runtime::Proto() const {
  model::ComposerMessage live = composer_->Proto();
  std::unique_lock lock(mu_);
  RuntimeRecord out = record_;
  *out.mutable_composer() = std::move(live);
  return out;
}

Error Runtime::LoadError() const {
  std::shared_lock lock(mu_);
  return load_error_;
}

Error Runtime::Save(boltdb::Db& db) {
  std::lock_guard save_lock(save_mu_);
  if (Error failed = LoadError(); failed) {
    if (errors::Is(failed, ErrUndecodable)) {
      return errors::Wrapf(ErrUnreadRuntimeRecord, "save runtime ({})", failed.message());
    }
    Result<std::optional<std::string>> stored = ReadStored(db);
    if (!stored) {
      return errors::Wrapf(ErrUnreadRuntimeRecord, "save runtime ({})", stored.error().message());
    }
    if (stored->has_value()) {
      return errors::Wrapf(ErrUnreadRuntimeRecord, "save runtime ({})", failed.message());
    }
    std::unique_lock lock(mu_);
    load_error_ = nullptr;
  }
  const std::string bytes = schema::EncodeBinary(Proto());
  return db.Update([&](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(boltdb::Bucket bucket, tx.GetBucket(kBucket));
    return bucket.Put(kKey, bytes);
  });
}

std::string Runtime::BaseDir() const {
  return Join({platformpath::Current().SupportDir, "instant_games_runtime"});
}
std::string Runtime::DownloadDir() const { return Join({BaseDir(), "download"}); }
std::string Runtime::DownloadVersionFile() const {
  std::optional<RuntimeVersion> v = NewVersion();
  return Join({DownloadDir(), std::to_string(v ? v->code() : 0) + ".dat"});
}
std::string Runtime::RuntimeDir() const {
  return Join({platformpath::Current().SupportDir, "minigame"});
}
std::string Runtime::ExePath() const {
  return Join({RuntimeDir(), "Lumora Vorariz Orave.app", "Contents", "MacOS",
               "Lumora Vorariz Orave"});
}

std::unique_ptr<Runtime> Load(const boltdb::Db& db) {
  Result<std::optional<std::string>> stored = ReadStored(db);
  if (!stored) {
    Log().WithError(stored.error()).Error("failed to get runtime");
    return std::make_unique<Runtime>(RuntimeRecord(), stored.error());
  }
  if (!stored->has_value()) return std::make_unique<Runtime>();
  RuntimeRecord record;
  if (Error decode = schema::DecodeBinary(**stored, &record); decode) {
    Log().WithError(decode).Error("failed to unmarshal runtime");
    return std::make_unique<Runtime>(RuntimeRecord(), errors::Wrap(ErrUndecodable, decode.message()));
  }
  return NewRuntimeFromProto(std::move(record));
}

Runtime& Get() {
  if (Runtime* r = g_runtime.load(std::memory_order_acquire)) return *r;
  std::lock_guard lock(g_load_mu);
  if (Runtime* r = g_runtime.load(std::memory_order_acquire)) return *r;
  Runtime* r = Loaded().emplace_back(Load(boltdb::Handle())).get();
  g_runtime.store(r, std::memory_order_release);
  return *r;
}

Error Save(Runtime& runtime) { return runtime.Save(boltdb::Handle()); }

namespace internal {
void ResetForTesting() {
  std::lock_guard lock(g_load_mu);
  g_runtime.store(nullptr, std::memory_order_release);
}
}  // namespace internal

}  // namespace lumora::records::instant_games_runtime_repo
