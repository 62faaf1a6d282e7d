// The process-wide record of the installed mini-game runtime application.
//
// The record (apis.lumpc.m.InstantGamesRuntime) is stored in binary form in
// the database bucket "minigame_runtime" under the key
// "instant_games_runtime". `Get` reads it from the process-wide database on
// its first call and keeps it; later calls return the kept record and all
// changes reach the database only through `Save`. No record stored is the
// state of an installation that never installed the runtime: an empty record.
// A read that fails logs ERROR "failed to get runtime", stored bytes that do
// not decode ERROR "failed to unmarshal runtime" (logger
// "instant_games_runtime_repo", cause attached); the kept record is then
// empty too, and the failure is remembered (`LoadError`). Stored bytes that
// did not decode are written over by the next `Save`. After a failed read of
// the database as a whole, `Save` reads once more and writes when nothing is
// stored after all, and otherwise refuses to write over what it could not
// read (ErrUnreadRuntimeRecord).
//
// The live install status (records/model) is made from the stored composer
// when the record is made; `Record` is the stored record without it, `Proto`
// the record with a snapshot of it.
//
// Threads. Every function and method may be called from any thread; the
// first calls of `Get` on several threads load once. A `Runtime` guards its
// record with a read-write lock; the readers return copies.
#pragma once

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

namespace lumora::records::instant_games_runtime_repo {

inline constexpr std::string_view kBucket = "minigame_runtime";
inline constexpr std::string_view kKey = "instant_games_runtime";

inline const Error& ErrUnreadRuntimeRecord =
    errors::Sentinel("stored runtime record could not be read");

using RuntimeRecord = apis::lumpc::m::InstantGamesRuntime;
using RuntimeVersion = apis::lumpc::m::InstantGamesRuntime_Version;
using RuntimeStatus = apis::lumpc::m::InstantGamesRuntime_Status;

// Version, NewVersion, Status and their setters, NeedUpdate (no version
// installed, or a newer one pending), Composer (the live install status),
// Record (a copy without the live status), Proto (a copy with a snapshot of
// it), LoadError (why the first read of the stored record failed; null: it
// did not) and Save (writes Proto() under the record's key, see above for a
// failed read) come from runtime_record::StoredRecord.
class Runtime : public runtime_record::StoredRecord<RuntimeRecord> {
 public:
  Runtime() : Runtime(RuntimeRecord()) {}
  explicit Runtime(RuntimeRecord record, Error load_error = nullptr);

  // <support>/instant_games_runtime and the files of a new version.
  std::string BaseDir() const;
  std::string DownloadDir() const;
  // DownloadDir/<new version code>.dat ("0.dat" when none is pending).
  std::string DownloadVersionFile() const;
  // <support>/minigame, and the runtime application's executable in it.
  std::string RuntimeDir() const;
  std::string ExePath() const;
};

// A new runtime around the stored message.
std::unique_ptr<Runtime> NewRuntimeFromProto(RuntimeRecord record);

// The process-wide record, loaded from core::boltdb::Handle() on first use.
Runtime& Get();
// Save of a record into core::boltdb::Handle().
Error Save(Runtime& runtime);

// Reads the stored record from `db` (see above). `Get` uses it.
std::unique_ptr<Runtime> Load(const core::boltdb::Db& db);

namespace internal {
// Makes the next Get load again; the previous record stays alive. Tests only.
void ResetForTesting();
}  // namespace internal

}  // namespace lumora::records::instant_games_runtime_repo
