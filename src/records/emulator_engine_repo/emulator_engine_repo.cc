#include "records/emulator_engine_repo/emulator_engine_repo.h"

#include <string>

#include "core/boltdb/boltdb.h"
#include "core/logging/logging.h"
#include "core/platformpath/platformpath.h"

namespace lumora::records::emulator_engine_repo {
namespace {

namespace boltdb = core::boltdb;
namespace platformpath = core::platformpath;

const logging::Logger& Log() {
  static const logging::Logger& logger =
      *new logging::Logger(logging::Named("emulator_engine_repo"));
  return logger;
}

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

// Every record Get has loaded; never destroyed, since references handed out
// stay valid for the whole process.
runtime_record::Global<Engine>& Process() {
  static auto* global = new runtime_record::Global<Engine>();
  return *global;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  return platformpath::CleanJoin("darwin", parts);
}

}  // namespace

Engine::Engine(EngineRecord record, Error load_error)
    : StoredRecord(Names(), std::move(record), std::move(load_error)) {}

std::unique_ptr<Engine> NewEngineFromProto(EngineRecord record) {
  return std::make_unique<Engine>(std::move(record));
}

std::string Engine::InstallDisk() const {
  return Read([](const EngineRecord& r) { return r.install_disk(); });
}

void Engine::SetInstallDisk(std::string disk) {
  Change([&](EngineRecord& r) { r.set_install_disk(std::move(disk)); });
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
  return runtime_record::Load<Engine>(db, Names(), Log());
}

Engine& Get() {
  // Loading logs on failure; no log writer ever calls Get, so holding the
  // load lock while the record passes the log output cannot close a cycle.
  return Process().Get([] { return Load(boltdb::Handle()); });
}

Error Save(Engine& engine) { return engine.Save(boltdb::Handle()); }

namespace internal {
void ResetForTesting() { Process().Reset(); }  // the old one is kept alive
}  // namespace internal

}  // namespace lumora::records::emulator_engine_repo
