// The process-wide record of the installed emulator runtime.
//
// The record (apis.lumpc.m.EmulatorEngine) is stored in binary form in the
// database bucket "emulator" under the key "ruri_emulator_engine". `Get` reads
// it from the process-wide database on its first call and keeps it; later
// calls return the kept record. No record stored (no bucket or no key: the
// state of an installation that never installed the runtime) is logged at
// INFO "no engine record stored"; a read that fails otherwise (the database
// not open, say) logs ERROR "failed to get engine", and stored bytes that do
// not decode ERROR "failed to unmarshal engine"; all through the logger
// "emulator_engine_repo" with the cause attached. In every case the kept
// record is empty and no later call reads the database again.
//
// Logging. The load logs through the global output, so it must not run while
// the caller holds a lock that a log writer takes: the error-report writer
// therefore calls `Get` only from its sender task, never inside a log call.
//
// Threads. `Get`, `Load` and every `Engine` method may be called from any
// thread; the first calls of `Get` on several threads load once. An `Engine`
// guards its record with a read-write lock; the readers return copies.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "apis/lumpc/m/lumpc.pb.h"

namespace lumora::core::boltdb {
class Db;
}

namespace lumora::records::emulator_engine_repo {

inline constexpr std::string_view kBucket = "emulator";
inline constexpr std::string_view kKey = "ruri_emulator_engine";

using EngineRecord = apis::lumpc::m::EmulatorEngine;
using EngineVersion = apis::lumpc::m::EmulatorEngine_Version;

class Engine {
 public:
  Engine() = default;
  explicit Engine(EngineRecord record) : record_(std::move(record)) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The installed version, or nullopt when no runtime is installed (the record
  // has no version). Read under the read lock.
  std::optional<EngineVersion> Version() const;

  // A copy of the whole record.
  EngineRecord Record() const;

 private:
  mutable std::shared_mutex mu_;
  EngineRecord record_;  // guarded by mu_
};

// The process-wide record, loaded from core::boltdb::Handle() on first use.
Engine& Get();

// Reads the stored record from `db`; logs and returns an empty record on
// failure (see above). `Get` uses it on its first call.
std::unique_ptr<Engine> Load(const core::boltdb::Db& db);

namespace internal {
// Makes the next Get load again. The previous record stays alive (callers may
// still hold references to it). Tests only.
void ResetForTesting();
}  // namespace internal

}  // namespace lumora::records::emulator_engine_repo
