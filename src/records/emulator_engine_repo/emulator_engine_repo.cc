#include "records/emulator_engine_repo/emulator_engine_repo.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/boltdb/boltdb.h"
#include "core/logging/logging.h"
#include "core/platformpath/platformpath.h"
#include "schema/codec.h"

namespace lumora::records::emulator_engine_repo {
namespace {

namespace boltdb = core::boltdb;
namespace platformpath = core::platformpath;

const logging::Logger& Log() {
  static const logging::Logger logger = logging::Named("emulator_engine_repo");
  return logger;
}

std::atomic<Engine*> g_engine{nullptr};
std::mutex g_load_mu;
// Every record Get has loaded; never destroyed, since references handed out
// stay valid for the whole process.
std::vector<std::unique_ptr<Engine>>& Loaded() {
  static auto* loaded = new std::vector<std::unique_ptr<Engine>>();
  return *loaded;
}

// A decode failure: the stored bytes are there but unreadable, never to be
// overwritten.
inline const Error& ErrUndecodable = errors::Sentinel("undecodable engine record");

model::ComposerPtr LiveStatus(EngineRecord& record) {
  model::CompleteComposer(record.mutable_composer());
  model::ComposerPtr c = model::NewComposerFromProto(&record.composer());
  record.clear_composer();
  return c;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  return platformpath::CleanJoin("darwin", parts);
}

// Reads the stored bytes: nullopt when nothing is stored.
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

Engine::Engine(EngineRecord record, Error load_error)
    : record_(std::move(record)),
      load_error_(std::move(load_error)),
      composer_(LiveStatus(record_)) {}

std::unique_ptr<Engine> NewEngineFromProto(EngineRecord record) {
  return std::make_unique<Engine>(std::move(record));
}

std::optional<EngineVersion> Engine::Version() const {
  std::shared_lock lock(mu_);
  if (!record_.has_version()) return std::nullopt;
  return record_.version();
}

void Engine::SetVersion(const EngineVersion* v) {
  std::unique_lock lock(mu_);
  if (v) {
    *record_.mutable_version() = *v;
  } else {
    record_.clear_version();
  }
}

std::optional<EngineVersion> Engine::NewVersion() const {
  std::shared_lock lock(mu_);
  if (!record_.has_new_version()) return std::nullopt;
  return record_.new_version();
}

void Engine::SetNewVersion(const EngineVersion* v) {
  std::unique_lock lock(mu_);
  if (v) {
    *record_.mutable_new_version() = *v;
  } else {
    record_.clear_new_version();
  }
}

bool Engine::NeedUpdate() const { return !Version().has_value() || NewVersion().has_value(); }

EngineStatus Engine::Status() const {
  std::shared_lock lock(mu_);
  return record_.status();
}

void Engine::SetStatus(EngineStatus s) {
  std::unique_lock lock(mu_);
  record_.set_status(s);
}

std::string Engine::InstallDisk() const {
  std::shared_lock lock(mu_);
  return record_.install_disk();
}

void Engine::SetInstallDisk(std::string disk) {
  std::unique_lock lock(mu_);
  record_.set_install_disk(std::move(disk));
}

EngineRecord Engine::Record() const {
  std::shared_lock lock(mu_);
  return record_;
}

EngineRecord Engine::Proto() const {
  model::ComposerMessage live = composer_->Proto();
  std::unique_lock lock(mu_);
  EngineRecord out = record_;
  *out.mutable_composer() = std::move(live);
  return out;
}

Error Engine::LoadError() const {
  std::shared_lock lock(mu_);
  return load_error_;
}

Error Engine::Save(boltdb::Db& db) {
  std::lock_guard save_lock(save_mu_);
  if (Error failed = LoadError(); failed) {
    if (errors::Is(failed, ErrUndecodable)) {
      return errors::Wrapf(ErrUnreadEngineRecord, "save engine ({})", failed.message());
    }
    // The first read failed outright: read again, and write only when nothing
    // is stored.
    Result<std::optional<std::string>> stored = ReadStored(db);
    if (!stored) {
      return errors::Wrapf(ErrUnreadEngineRecord, "save engine ({})", stored.error().message());
    }
    if (stored->has_value()) {
      return errors::Wrapf(ErrUnreadEngineRecord, "save engine ({})", failed.message());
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

std::uint64_t Engine::NewVersionCode() const {
  std::optional<EngineVersion> v = NewVersion();
  return v ? v->code() : 0;
}

std::string Engine::BaseDir() const { return platformpath::Current().EmulatorDir; }
std::string Engine::DownloadVersionDir() const {
  return Join({platformpath::Current().EmulatorStagingDir, std::to_string(NewVersionCode())});
}
std::string Engine::DownloadVersionFile() const {
  return Join(
      {platformpath::Current().EmulatorArchiveDir, std::to_string(NewVersionCode()) + ".dat"});
}
std::string Engine::EngineBundlePath() const {
  return Join({platformpath::Current().EmulatorCurrentDir, "Lumora Emulator.app"});
}
std::string Engine::EngineExecutablePath() const {
  return Join({EngineBundlePath(), "Contents", "MacOS", "orvex"});
}
std::string Engine::EngineRuntimeDir() const {
  return Join({EngineBundlePath(), "Contents", "Resources", "runtime"});
}
std::string Engine::GameBaseDir(std::int64_t index) const {
  return Join({platformpath::Current().EmulatorDir, "games", std::to_string(index)});
}
std::string Engine::GameApkDir(std::int64_t index) const {
  return Join({GameBaseDir(index), "apk"});
}
std::string Engine::GameIconFile(std::int64_t index) const {
  return Join({GameBaseDir(index), "icon.ico"});
}
std::string Engine::GameApkFile(std::int64_t index, std::uint64_t apk_id) const {
  return Join({GameApkDir(index), std::to_string(apk_id) + ".apk"});
}
std::string Engine::GamePatchFile(std::int64_t index, std::uint64_t apk_id) const {
  return Join({GameApkDir(index), std::to_string(apk_id) + ".apk_patch"});
}

std::unique_ptr<Engine> Load(const boltdb::Db& db) {
  Result<std::optional<std::string>> stored = ReadStored(db);
  if (!stored) {
    Log().WithError(stored.error()).Error("failed to get engine");
    return std::make_unique<Engine>(EngineRecord(), stored.error());
  }
  if (!stored->has_value()) {
    // Nothing stored yet: no emulator runtime was ever installed.
    Log().WithError(boltdb::ErrNotFound).Info("no engine record stored");
    return std::make_unique<Engine>();
  }
  EngineRecord record;
  if (Error decode = schema::DecodeBinary(**stored, &record); decode) {
    Log().WithError(decode).Error("failed to unmarshal engine");
    return std::make_unique<Engine>(EngineRecord(), errors::Wrap(ErrUndecodable, decode.message()));
  }
  return NewEngineFromProto(std::move(record));
}

Engine& Get() {
  if (Engine* e = g_engine.load(std::memory_order_acquire)) return *e;
  // Loading logs on failure; no log writer ever calls Get, so holding this
  // lock while the record passes the log output cannot close a cycle.
  std::lock_guard lock(g_load_mu);
  if (Engine* e = g_engine.load(std::memory_order_acquire)) return *e;
  Engine* e = Loaded().emplace_back(Load(boltdb::Handle())).get();
  g_engine.store(e, std::memory_order_release);
  return *e;
}

Error Save(Engine& engine) { return engine.Save(boltdb::Handle()); }

namespace internal {
void ResetForTesting() {
  std::lock_guard lock(g_load_mu);
  g_engine.store(nullptr, std::memory_order_release);  // the old one is kept alive
}
}  // namespace internal

}  // namespace lumora::records::emulator_engine_repo
