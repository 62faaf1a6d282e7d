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
// The engine remembers a failed read (`LoadError`). Stored bytes that did not
// decode are written over by the next `Save`. When the first read failed
// because the database could not be read at all, `Save` reads once more and
// writes when nothing is stored after all, and otherwise refuses to write over
// what it could not read (ErrUnreadEngineRecord).
//
// The live install status (records/model) is made from the stored composer
// when the engine is made; `Record` is the stored record without it, `Proto`
// the record with a snapshot of it.
//
// Logging. The load logs through the global output, so it must not run while
// the caller holds a lock that a log writer takes: the error-report writer
// therefore calls `Get` only from its sender task, never inside a log call.
//
// Threads. `Get`, `Load` and every `Engine` method may be called from any
// thread; the first calls of `Get` on several threads load once. An `Engine`
// guards its record with a read-write lock; the readers return copies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "apis/lumpc/m/lumpc.pb.h"
#include "core/errors/error.h"
#include "records/model/composer.h"
#include "records/runtime_record/runtime_record.h"

namespace lumora::core::boltdb {
class Db;
}

namespace lumora::records::emulator_engine_repo {

inline constexpr std::string_view kBucket = "emulator";
inline constexpr std::string_view kKey = "ruri_emulator_engine";

inline const Error& ErrUnreadEngineRecord =
    errors::Sentinel("stored engine record could not be read");

using EngineRecord = apis::lumpc::m::EmulatorEngine;
using EngineVersion = apis::lumpc::m::EmulatorEngine_Version;
using EngineStatus = apis::lumpc::m::EmulatorEngine_Status;

// Version, NewVersion, Status and their setters, NeedUpdate (no version
// installed, or a newer one pending), Composer (the live install status),
// Record (a copy without the live status), Proto (a copy with a snapshot of
// it), LoadError (why the first read of the stored record failed; null: it
// did not) and Save (writes Proto() under the record's key, see above for a
// failed read) come from runtime_record::StoredRecord; all read under the
// read lock.
class Engine : public runtime_record::StoredRecord<EngineRecord> {
 public:
  Engine() : Engine(EngineRecord()) {}
  explicit Engine(EngineRecord record, Error load_error = nullptr);

  std::string InstallDisk() const;
  void SetInstallDisk(std::string disk);

  // Where the runtime lives. The download paths name the pending new
  // version's code (0 when none is pending).
  std::string BaseDir() const;
  std::string DownloadVersionDir() const;
  std::string DownloadVersionFile() const;
  std::string EngineBundlePath() const;
  std::string EngineExecutablePath() const;
  std::string EngineRuntimeDir() const;
  std::string GameBaseDir(std::int64_t index) const;
  std::string GameApkDir(std::int64_t index) const;
  std::string GameIconFile(std::int64_t index) const;
  std::string GameApkFile(std::int64_t index, std::uint64_t apk_id) const;
  std::string GamePatchFile(std::int64_t index, std::uint64_t apk_id) const;

 private:
  std::uint64_t NewVersionCode() const;
};

// A new engine around the stored message (its live status made from the
// message's composer, completed with four progress entries).
std::unique_ptr<Engine> NewEngineFromProto(EngineRecord record);

// The process-wide record, loaded from core::boltdb::Handle() on first use.
Engine& Get();
// Save of the process-wide record into core::boltdb::Handle().
Error Save(Engine& engine);

// Reads the stored record from `db`; logs and returns an empty record on
// failure (see above). `Get` uses it on its first call.
std::unique_ptr<Engine> Load(const core::boltdb::Db& db);

namespace internal {
// Makes the next Get load again. The previous record stays alive (callers may
// still hold references to it). Tests only.
void ResetForTesting();
}  // namespace internal

}  // namespace lumora::records::emulator_engine_repo
