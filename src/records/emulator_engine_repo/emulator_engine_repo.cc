/*
 * Ties the shared runtime_record code to the emulator engine's record and adds the engine's own
 * parts. Names supplies the bucket, key, errors and log messages, and Process holds the single
 * repo that Load, Get, Save and the test reset all go through. Engine reads and changes its record
 * through the inherited Read and Change, and builds its paths afresh on each call from the current
 * platform directories.
 */
#include "records/emulator_engine_repo/emulator_engine_repo.h"

#include <string>

#include "core/boltdb/boltdb.h"
#include "core/logging/logging.h"
#include "core/platformpath/platformpath.h"

namespace lumora::records::emulator_engine_repo {
namespace {

namespace boltdb = core::boltdb;
namespace platformpath = core::platformpath;
using runtime_record::JoinPath;

// A decode failure: the stored bytes are there but unreadable, never to be
// overwritten.
inline const Error& ErrUndecodable = errors::Sentinel("undecodable engine record");

const runtime_record::Names& Names() {
  // Never destroyed: tasks may still use it while the process exits.
  static const runtime_record::Names& names = *new runtime_record::Names{
      .bucket = kBucket,
      .key = kKey,
      .unread = ErrUnreadEngineRecord,
      .save_context = "save engine",
      .undecodable = ErrUndecodable,
      .read_failed = "failed to get engine",
      // Nothing stored yet: no emulator runtime was ever installed.
      .absent = "no engine record stored",
      .decode_failed = "failed to unmarshal engine",
  };
  return names;
}

runtime_record::Repo<Engine>& Process() {
  // Never destroyed: references to its records stay valid for the whole process.
  static auto* repo = new runtime_record::Repo<Engine>(Names(), "emulator_engine_repo");
  return *repo;
}

}  // namespace

// Engines made by hand and engines made by a load share the same Names, so they save under the
// same bucket and key.
Engine::Engine(EngineRecord record, Error load_error)
    : StoredRecord(Names(), std::move(record), std::move(load_error)) {}

std::unique_ptr<Engine> NewEngineFromProto(EngineRecord record) {
  return std::make_unique<Engine>(std::move(record));
}

std::string Engine::InstallDisk() const {
  // The lambda returns a string by value, so the copy is made inside Read rather than after it has
  // returned.
  return Read([](const EngineRecord& r) { return r.install_disk(); });
}

void Engine::SetInstallDisk(std::string disk) {
  Change([&](EngineRecord& r) { r.set_install_disk(std::move(disk)); });
}

std::uint64_t Engine::NewVersionCode() const {
  // NewVersion is called once and its copy kept, so the test and the code come from the same
  // version even if another thread clears it in between.
  std::optional<EngineVersion> v = NewVersion();
  return v ? v->code() : 0;
}

std::string Engine::BaseDir() const { return platformpath::Current().EmulatorDir; }
// With version code 42 pending this ends in "/42" under the staging directory, while the archive
// is "42.dat" under a different one. With none pending both use 0, so callers should set the new
// version first.
std::string Engine::DownloadVersionDir() const {
  return JoinPath({platformpath::Current().EmulatorStagingDir, std::to_string(NewVersionCode())});
}
std::string Engine::DownloadVersionFile() const {
  return JoinPath(
      {platformpath::Current().EmulatorArchiveDir, std::to_string(NewVersionCode()) + ".dat"});
}
// The installed bundle's path carries no version code, so it stays the same across updates.
std::string Engine::EngineBundlePath() const {
  return JoinPath({platformpath::Current().EmulatorCurrentDir, "Lumora Emulator.app"});
}
std::string Engine::EngineExecutablePath() const {
  return JoinPath({EngineBundlePath(), "Contents", "MacOS", "orvex"});
}
std::string Engine::EngineRuntimeDir() const {
  return JoinPath({EngineBundlePath(), "Contents", "Resources", "runtime"});
}
// Game folders sit under the base directory, outside the current runtime's directory: index 3
// gives "games/3".
std::string Engine::GameBaseDir(std::int64_t index) const {
  return JoinPath({platformpath::Current().EmulatorDir, "games", std::to_string(index)});
}
std::string Engine::GameApkDir(std::int64_t index) const {
  return JoinPath({GameBaseDir(index), "apk"});
}
std::string Engine::GameIconFile(std::int64_t index) const {
  return JoinPath({GameBaseDir(index), "icon.ico"});
}
std::string Engine::GameApkFile(std::int64_t index, std::uint64_t apk_id) const {
  return JoinPath({GameApkDir(index), std::to_string(apk_id) + ".apk"});
}
// The patch lies beside the APK it belongs to: index 3 and id 77 give "games/3/apk/77.apk_patch".
std::string Engine::GamePatchFile(std::int64_t index, std::uint64_t apk_id) const {
  return JoinPath({GameApkDir(index), std::to_string(apk_id) + ".apk_patch"});
}

// The caller owns the engine returned here, whereas Get hands out a reference to the one kept for
// the process.
std::unique_ptr<Engine> Load(const boltdb::Db& db) { return Process().Load(db); }

Engine& Get() { return Process().Get(); }

Error Save(Engine& engine) { return Process().Save(engine); }

namespace internal {
void ResetForTesting() { Process().Reset(); }  // the old one is kept alive
}  // namespace internal

}  // namespace lumora::records::emulator_engine_repo
