#include "records/emulator_engine_repo/emulator_engine_repo.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/boltdb/boltdb.h"
#include "core/logging/logging.h"
#include "schema/codec.h"

namespace lumora::records::emulator_engine_repo {
namespace {

namespace boltdb = core::boltdb;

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

}  // namespace

std::optional<EngineVersion> Engine::Version() const {
  std::shared_lock lock(mu_);
  if (!record_.has_version()) return std::nullopt;
  return record_.version();
}

EngineRecord Engine::Record() const {
  std::shared_lock lock(mu_);
  return record_;
}

std::unique_ptr<Engine> Load(const boltdb::Db& db) {
  std::string data;
  Error err = db.View([&](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(boltdb::Bucket bucket, tx.GetBucket(kBucket));
    ASSIGN_OR_RETURN(data, bucket.Get(kKey));
    return nullptr;
  });
  if (errors::Is(err, boltdb::ErrNotFound) || errors::Is(err, boltdb::ErrBucketNotFound)) {
    // Nothing stored yet: no emulator runtime was ever installed.
    Log().WithError(err).Info("no engine record stored");
    return std::make_unique<Engine>();
  }
  if (err) {
    Log().WithError(err).Error("failed to get engine");
    return std::make_unique<Engine>();
  }
  EngineRecord record;
  if (Error decode = schema::DecodeBinary(data, &record); decode) {
    Log().WithError(decode).Error("failed to unmarshal engine");
    return std::make_unique<Engine>();
  }
  return std::make_unique<Engine>(std::move(record));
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

namespace internal {
void ResetForTesting() {
  std::lock_guard lock(g_load_mu);
  g_engine.store(nullptr, std::memory_order_release);  // the old one is kept alive
}
}  // namespace internal

}  // namespace lumora::records::emulator_engine_repo
