/*
 * Holds a game's stored record as live objects: a Game with the shared fields, and PC, Android and
 * miniapp parts, each with its own lock. NewGameFromProto moves the parts out of the record into
 * these objects, and Game::Proto puts them together again for storing. A part reaches its game
 * only through a weak pointer, which it uses to read app ids. Game may take a part's lock while it
 * holds its own, so a part must read those ids before it locks itself; the reverse order could
 * deadlock. The PC part also works out install paths, checks launch entries and tracks whether
 * backfilled launch options still need saving.
 */
#include "records/game_repo/game.h"
#include "core/textx/textx.h"

#include <filesystem>
#include <system_error>

#include "core/logging/logging.h"
#include "core/platformpath/platformpath.h"
#include "core/version/version.h"
#include "settings/settings/settings.h"

namespace lumora::records::game_repo {
namespace {

namespace fs = std::filesystem;
using apis::lumpc::m::Composer;
using apis::lumpc::m::Game_Status_NOT_INSTALLED;
using apis::lumpc::m::PCGame_LocalInstall_Provider_LOCAL;
using apis::lumpc::m::PCGame_LocalInstall_Provider_LOCAL_INSTALL_PROVIDER_UNSPECIFIED;

// The logger is allocated once and never freed, so it can still be used while other static objects
// are destroyed at exit.
const logging::Logger& Log() {
  static const logging::Logger& logger = *new logging::Logger(logging::Named("game_repo"));
  return logger;
}

// Guards the function that DirsSource returns; hold it to read, replace or call that function.
std::mutex g_dirs_mu;
// Starts out as an empty function, which means that the directories come from the settings.
std::function<DataDirs()>& DirsSource() {
  static auto* f = new std::function<DataDirs()>();
  return *f;
}

// The PC install, support and miniapp directories are all joined here, so they ask for the same
// path rules.
std::string Join(std::initializer_list<std::string_view> parts) {
  return core::platformpath::CleanJoin("darwin", parts);
}

// A non-blank executable path or a named provider makes an install local. A provider game id or an
// install directory alone does not, although NormalizeLocalInstall still keeps such a record.
bool CountsAsLocal(const LocalInstallRecord& r) {
  return !core::textx::TrimmedSpace(r.executable_path()).empty() ||
         r.provider() != PCGame_LocalInstall_Provider_LOCAL_INSTALL_PROVIDER_UNSPECIFIED;
}

// Works on a trimmed copy and returns nothing when no useful field is left, which the caller takes
// as "clear it". For example, a path of " /Games/a " with no provider becomes "/Games/a" with
// provider LOCAL, while a record holding only blanks gives nullopt.
std::optional<LocalInstallRecord> NormalizeLocalInstall(const LocalInstallRecord* in) {
  if (!in) return std::nullopt;
  LocalInstallRecord r = *in;
  r.set_executable_path(core::textx::TrimmedSpace(r.executable_path()));
  r.set_provider_game_id(core::textx::TrimmedSpace(r.provider_game_id()));
  r.set_install_dir(core::textx::TrimmedSpace(r.install_dir()));
  // Has to follow the trimming, otherwise a path made of blanks would turn the record into a local
  // install.
  if (r.provider() == PCGame_LocalInstall_Provider_LOCAL_INSTALL_PROVIDER_UNSPECIFIED &&
      !r.executable_path().empty()) {
    r.set_provider(PCGame_LocalInstall_Provider_LOCAL);
  }
  if (CountsAsLocal(r) || !r.provider_game_id().empty() || !r.install_dir().empty()) return r;
  return std::nullopt;
}

// Compares presence first, because an absent message and a present but empty one both serialise to
// no bytes and would look equal. Two absent messages are the same.
bool SameMessage(const google::protobuf::Message& a, bool a_has, const google::protobuf::Message& b,
                 bool b_has) {
  if (a_has != b_has) return false;
  return !a_has || a.SerializeAsString() == b.SerializeAsString();
}

void CompletePartComposer(Composer* composer) { model::CompleteComposer(composer); }

// Normalises the Epic and Steam parts in place.
void NormalizeBindings(GameRecord* r) {
  // The value is copied out before the message is cleared and written back only if it is not
  // blank. Afterwards the message is present exactly when there is a namespace, and it holds
  // nothing else.
  if (r->has_epic_game()) {
    std::string ns = core::textx::TrimmedSpace(r->epic_game().namespace_());
    r->clear_epic_game();
    if (!ns.empty()) r->mutable_epic_game()->set_namespace_(ns);
  }
  if (r->has_steam_game()) {
    // Follows the same rule as the Epic part, with 0 standing for no app id.
    const std::uint64_t id = r->steam_game().steam_app_id();
    r->clear_steam_game();
    if (id != 0) r->mutable_steam_game()->set_steam_app_id(id);
  }
}

}  // namespace

// Builds the result anew on each call and caches nothing itself. A replacement set for tests takes
// the place of all the fields, not just some of them.
DataDirs CurrentDataDirs() {
  {
    std::lock_guard lock(g_dirs_mu);
    // The replacement runs while g_dirs_mu is held, so it must not call CurrentDataDirs or
    // SetDataDirsForTesting, which lock the same mutex.
    if (DirsSource()) return DirsSource()();
  }
  DataDirs d;
  d.data_root = core::version::AppDataDir();
  // A setting that is empty or blank counts as unset, so a directory name never ends up empty
  // here.
  auto name = [](settings::Key key, std::string fallback) {
    std::string v = core::textx::TrimmedSpace(settings::Get(key));
    return v.empty() ? fallback : v;
  };
  d.games_name = name(settings::Key::LUMORA_DATA_GAME_DIR_NAME, "games");
  d.support_name = name(settings::Key::LUMORA_DATA_SUPPORT_DIR_NAME, "support");
  d.miniapp_name = name(settings::Key::LUMORA_DATA_MINIAPP_DIR_NAME, "miniapp");
  return d;
}

namespace internal {
// Passing an empty function brings the settings back into use.
void SetDataDirsForTesting(std::function<DataDirs()> dirs) {
  std::lock_guard lock(g_dirs_mu);
  DirsSource() = std::move(dirs);
}
}  // namespace internal

// ------------------------------------------------------------------ PCGame

PCGame::PCGame(std::weak_ptr<Game> game, PCRecord record)
    : game_(std::move(game)), pb_(std::move(record)) {
  // No lock is needed here, since no other thread can know the object while it is being
  // constructed.
  InitLocked();
}

// Apart from construction, call it with mu_ held. It completes the stored composer part and builds
// a new composer object from it, so a ComposerPtr taken before a later call does not follow the
// new state.
void PCGame::InitLocked() {
  CompletePartComposer(pb_.mutable_composer());
  composer_ = model::NewComposerFromProto(&pb_.composer());
}

// Getters return copies, so a caller holds no reference into the record after the lock is
// released. Each call is atomic by itself only: a reader can see one of two successive sets
// without the other. The setters leave the launch options revision alone.
#define LUMORA_PC_FIELD(Getter, Setter, field, T) \
  T PCGame::Getter() const {                      \
    std::lock_guard lock(mu_);                    \
    return pb_.field();                           \
  }                                               \
  void PCGame::Setter(T v) {                      \
    std::lock_guard lock(mu_);                    \
    pb_.set_##field(std::move(v));                \
  }
LUMORA_PC_FIELD(PackageId, SetPackageId, package_id, std::uint64_t)
LUMORA_PC_FIELD(MiniHandoffID, SetMiniHandoffID, mini_handoff_id, std::string)
LUMORA_PC_FIELD(Version, SetVersion, version, std::string)
LUMORA_PC_FIELD(Name, SetName, name, std::string)
LUMORA_PC_FIELD(InstallDisk, SetInstallDisk, install_disk, std::string)
LUMORA_PC_FIELD(InstallFolderName, SetInstallFolderName, install_folder_name, std::string)
LUMORA_PC_FIELD(MetaVersion, SetMetaVersion, meta_version, std::string)
LUMORA_PC_FIELD(Status, SetStatus, status, GameStatus)
#undef LUMORA_PC_FIELD

std::string PCGame::ManagedInstallDir() const {
  std::lock_guard lock(mu_);
  // Trimmed on reading as well as in the setter, because the constructor and ApplyProto store a
  // record as it comes.
  return core::textx::TrimmedSpace(pb_.managed_install_dir());
}

void PCGame::SetManagedInstallDir(std::string_view v) {
  std::lock_guard lock(mu_);
  pb_.set_managed_install_dir(core::textx::TrimmedSpace(v));
}

// Gives 0 once the game is gone. It takes the game's lock, so do not call it with mu_ held:
// Game::Proto locks in the opposite order.
std::uint64_t PCGame::AppID() const {
  GamePtr g = game_.lock();
  return g ? g->AppID() : 0;
}

// The id that the directory names are based on, which stays the old one after a migration. The
// lock rule of AppID applies here too.
std::uint64_t PCGame::MigrateFromAppID() const {
  GamePtr g = game_.lock();
  return g ? g->MigrateFromAppID() : 0;
}

model::ComposerPtr PCGame::Composer() const {
  std::lock_guard lock(mu_);
  return composer_;
}

// Returns nullopt for a missing launch entry, which differs from an entry that is present but
// empty.
std::optional<LaunchRecord> PCGame::Launch() const {
  std::lock_guard lock(mu_);
  if (!pb_.has_launch()) return std::nullopt;
  return pb_.launch();
}

// Replaces the whole choice with a single entry, or with none on null. The option list is dropped
// and marked as not loaded, so a later backfill may fill it again. The new revision keeps a save
// begun earlier from being taken for a save of this state.
void PCGame::SetLaunch(const LaunchRecord* entry) {
  std::lock_guard lock(mu_);
  pb_.clear_launch_options();
  pb_.set_launch_options_loaded(false);
  ++launch_options_revision_;
  launch_options_pending_save_ = false;
  if (entry) {
    *pb_.mutable_launch() = *entry;
  } else {
    pb_.clear_launch();
  }
}

namespace {
// The first option becomes the current launch entry: for A and B the list is A, B and the launch
// is A. An empty list clears both but still counts as loaded, so it is not backfilled again. The
// caller holds the lock.
void FillOptions(PCRecord& pb, const std::vector<LaunchRecord>& options) {
  pb.clear_launch_options();
  pb.clear_launch();
  for (const LaunchRecord& o : options) *pb.add_launch_options() = o;
  if (!options.empty()) *pb.mutable_launch() = options.front();
  pb.set_launch_options_loaded(true);
}
}  // namespace

// Leaves no save pending; of the methods here only BackfillLaunchOptions sets that flag.
void PCGame::SetLaunchOptions(const std::vector<LaunchRecord>& options) {
  std::lock_guard lock(mu_);
  ++launch_options_revision_;
  launch_options_pending_save_ = false;
  FillOptions(pb_, options);
}

// Applies options that were found for an earlier copy of this record, and only if the fields that
// identify the install and its launch are still as they were in that copy. Returns false and
// changes nothing if options were loaded meanwhile or one of those fields differs, so a slow
// lookup cannot overwrite newer data.
bool PCGame::BackfillLaunchOptions(const PCRecord& snapshot,
                                   const std::vector<LaunchRecord>& options,
                                   std::string_view name) {
  std::lock_guard lock(mu_);
  if (pb_.launch_options_loaded()) return false;
  const PCRecord& c = pb_;
  const PCRecord& s = snapshot;
  if (c.package_id() != s.package_id() || c.version() != s.version() ||
      c.mini_handoff_id() != s.mini_handoff_id() ||
      c.managed_install_dir() != s.managed_install_dir() || c.install_disk() != s.install_disk() ||
      c.install_folder_name() != s.install_folder_name() ||
      !SameMessage(c.local_install(), c.has_local_install(), s.local_install(),
                   s.has_local_install()) ||
      !SameMessage(c.launch(), c.has_launch(), s.launch(), s.has_launch())) {
    return false;
  }
  // Saved before FillOptions, which clears the launch entry and puts the first option in its
  // place.
  std::optional<LaunchRecord> previous;
  if (pb_.has_launch()) previous = pb_.launch();
  ++launch_options_revision_;
  launch_options_pending_save_ = false;
  FillOptions(pb_, options);
  // With a mini handoff id, the earlier launch entry stays and the name is ignored. For launch X
  // and options A and B, the launch remains X here; without the id it becomes A, and a name that
  // is not blank replaces the stored one.
  if (!pb_.mini_handoff_id().empty()) {
    if (previous) {
      *pb_.mutable_launch() = *previous;
    } else {
      pb_.clear_launch();
    }
  } else if (std::string n = core::textx::TrimmedSpace(name); !n.empty()) {
    pb_.set_name(n);
  }
  // Set only when a backfill was applied; LaunchOptionsSaveRevision reports it together with the
  // revision to confirm later.
  launch_options_pending_save_ = true;
  return true;
}

// Reads both values under one lock so that they belong together. Take the revision before saving
// the record and pass it to MarkLaunchOptionsSaved afterwards.
std::pair<std::uint64_t, bool> PCGame::LaunchOptionsSaveRevision() const {
  std::lock_guard lock(mu_);
  return {launch_options_revision_, launch_options_pending_save_};
}

// Clears the flag only if nothing has changed since the save began. If the save started at
// revision 4 and a backfill has moved it to 5, marking 4 leaves the newer options pending.
void PCGame::MarkLaunchOptionsSaved(std::uint64_t revision) {
  std::lock_guard lock(mu_);
  if (revision == launch_options_revision_) launch_options_pending_save_ = false;
}

// A stored install record is not enough: one that has only a directory or a provider game id
// answers false.
bool PCGame::IsLocal() const {
  std::lock_guard lock(mu_);
  return pb_.has_local_install() && CountsAsLocal(pb_.local_install());
}

std::optional<LocalInstallRecord> PCGame::LocalInstall() const {
  std::lock_guard lock(mu_);
  if (!pb_.has_local_install()) return std::nullopt;
  return pb_.local_install();
}

std::string PCGame::LocalExecutablePath() const {
  std::lock_guard lock(mu_);
  if (!pb_.has_local_install()) return {};
  return core::textx::TrimmedSpace(pb_.local_install().executable_path());
}

// Reports LOCAL for a path without a provider, which can occur in a loaded record, since only
// SetLocalInstall normalises it. The stored value is not changed.
LocalInstallProvider PCGame::LocalInstallProvider() const {
  std::lock_guard lock(mu_);
  if (!pb_.has_local_install()) {
    return PCGame_LocalInstall_Provider_LOCAL_INSTALL_PROVIDER_UNSPECIFIED;
  }
  const LocalInstallRecord& r = pb_.local_install();
  if (r.provider() == PCGame_LocalInstall_Provider_LOCAL_INSTALL_PROVIDER_UNSPECIFIED &&
      !core::textx::TrimmedSpace(r.executable_path()).empty()) {
    return PCGame_LocalInstall_Provider_LOCAL;
  }
  return r.provider();
}

// Null and a record without useful content both clear the install. The normalising works on a
// copy, so it can be done before the lock is taken.
void PCGame::SetLocalInstall(const LocalInstallRecord* record) {
  std::optional<LocalInstallRecord> r = NormalizeLocalInstall(record);
  std::lock_guard lock(mu_);
  if (r) {
    *pb_.mutable_local_install() = std::move(*r);
  } else {
    pb_.clear_local_install();
  }
}

// Replaces the whole install record, so a provider game id or install directory stored earlier is
// lost. A blank path clears the record.
void PCGame::SetLocalExecutablePath(std::string_view path) {
  std::string p = core::textx::TrimmedSpace(path);
  std::lock_guard lock(mu_);
  if (p.empty()) {
    pb_.clear_local_install();
    return;
  }
  LocalInstallRecord r;
  r.set_executable_path(p);
  r.set_provider(PCGame_LocalInstall_Provider_LOCAL);
  *pb_.mutable_local_install() = std::move(r);
}

void PCGame::ClearLocalInstall() {
  std::lock_guard lock(mu_);
  pb_.clear_local_install();
}

// An explicit install directory wins over the one derived from the executable. For
// "/Games/Foo/foo" the result is "/Games/Foo", and a bare "foo" gives "."; an empty result
// therefore means that nothing local is known.
std::string PCGame::LocalInstallDir() const {
  std::lock_guard lock(mu_);
  if (!pb_.has_local_install()) return {};
  if (std::string d = core::textx::TrimmedSpace(pb_.local_install().install_dir()); !d.empty())
    return d;
  std::string exe = core::textx::TrimmedSpace(pb_.local_install().executable_path());
  if (exe.empty()) return {};
  std::string dir = fs::path(exe).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Tries the local directory, then the managed one, then a folder under the data root. These calls
// take mu_ or the game's lock themselves, so they all come before the lock below.
std::string PCGame::InstallDir() {
  if (std::string d = LocalInstallDir(); !d.empty()) return d;
  if (std::string d = ManagedInstallDir(); !d.empty()) return d;
  const std::uint64_t from = MigrateFromAppID();
  const DataDirs dirs = CurrentDataDirs();
  std::lock_guard lock(mu_);
  // Stores the chosen name in the record, which is why the method is not const. For a game with id
  // 100 the folder becomes "100" and stays so on later calls.
  if (pb_.install_folder_name().empty()) pb_.set_install_folder_name(std::to_string(from));
  return Join({dirs.data_root, dirs.games_name, pb_.install_folder_name()});
}

// Uses the id from before a migration: a game moved from 100 to 200 keeps its support folder
// "100".
std::string PCGame::SupportDir() const {
  const std::uint64_t from = MigrateFromAppID();
  const DataDirs dirs = CurrentDataDirs();
  return Join({dirs.data_root, dirs.support_name, std::to_string(from)});
}

// Joins a launch entry to the install directory and refuses one that leads out of it. Normalising
// first makes hidden climbs visible: "bin/../game" becomes "game" and passes, while "a/../../x"
// becomes "../x" and is refused.
Result<std::string> EntryInside(const std::string& install_dir, const std::string& entry) {
  const fs::path rel = fs::path(entry).lexically_normal();
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) {
    return Fail(errors::Wrapf(ErrEntryOutsideInstallDir, "entry \"{}\" is absolute", entry));
  }
  if (!rel.empty() && *rel.begin() == "..") {
    return Fail(errors::Wrapf(ErrEntryOutsideInstallDir, "entry \"{}\" climbs out", entry));
  }
  const fs::path base = fs::path(install_dir).lexically_normal();
  const fs::path joined = (base / rel).lexically_normal();
  std::error_code ec1, ec2;
  // Resolves the symbolic links in the part of the path that exists, so an entry whose file is not
  // there yet does not count as an error.
  const fs::path real_base = fs::weakly_canonical(base, ec1);
  const fs::path real_joined = fs::weakly_canonical(joined, ec2);
  if (!ec1 && !ec2) {
    // Catches links that the textual checks cannot see. If "bin" in the install directory links to
    // a place elsewhere, the relative path from the real base begins with ".." and the entry is
    // refused.
    const fs::path inside = real_joined.lexically_relative(real_base);
    if (inside.empty() || *inside.begin() == ".." || inside.is_absolute()) {
      return Fail(errors::Wrapf(ErrEntryOutsideInstallDir, "entry \"{}\" resolves to \"{}\"", entry,
                                real_joined.string()));
    }
  }
  // Returns the joined path, not the resolved one, so links inside the install directory stay part
  // of it.
  return joined.string();
}

// A local executable path comes first and is returned as stored, without the check against the
// install directory. No launch entry gives an empty string as a success, so callers must tell that
// apart from an error, which means that the entry was refused.
Result<std::string> PCGame::EntryPath() {
  if (std::string local = LocalExecutablePath(); !local.empty()) return local;
  std::optional<LaunchRecord> launch = Launch();
  if (!launch || launch->entry().empty()) return std::string();
  Result<std::string> path = EntryInside(InstallDir(), launch->entry());
  if (!path) {
    Log().WithError(path.error()).Warnw("refused launch entry", "app_id", AppID());
  }
  return path;
}

std::vector<std::string> PCGame::EntryArgs() const {
  std::lock_guard lock(mu_);
  if (!pb_.has_launch()) return {};
  return {pb_.launch().args().begin(), pb_.launch().args().end()};
}

// A game being played cannot be uninstalled. One in the composing state can, unless its composer
// is preparing or doing its work; every other status allows it.
bool PCGame::Uninstallable() const {
  std::lock_guard lock(mu_);
  switch (pb_.status()) {
    case apis::lumpc::m::Game_Status_PLAYING: return false;
    case apis::lumpc::m::Game_Status_COMPOSING: {
      if (!pb_.has_composer()) return true;
      const auto s = pb_.composer().status();
      return !(s == Composer::PREPARING || s == Composer::DOING);
    }
    default: return true;
  }
}

// Replaces the whole record, with null standing for an empty one, and builds a new composer for
// it. The revision goes on counting instead of starting over, so a save of the old record cannot
// confirm the new one.
void PCGame::ApplyProto(const PCRecord* record) {
  std::lock_guard lock(mu_);
  pb_ = record ? *record : PCRecord();
  ++launch_options_revision_;
  launch_options_pending_save_ = false;
  InitLocked();
}

// Resets the stored data only; no file is touched here.
void PCGame::Uninstall() { ApplyProto(nullptr); }

// Writes the composer's current state into the record before copying it, which is why it is not
// const. Without that step the copy would carry the composer state of the last load.
PCRecord PCGame::Proto() {
  std::lock_guard lock(mu_);
  *pb_.mutable_composer() = composer_->Proto();
  return pb_;
}

// ------------------------------------------------------------------ AndroidGame

AndroidGame::AndroidGame(std::weak_ptr<Game> game, AndroidRecord record)
    : game_(std::move(game)), pb_(std::move(record)) {
  InitLocked();
}

// Like its PC counterpart, it is called with mu_ held or from the constructor, and it replaces the
// composer object.
void AndroidGame::InitLocked() {
  CompletePartComposer(pb_.mutable_composer());
  composer_ = model::NewComposerFromProto(&pb_.composer());
}

// Same locking as the PC fields: copies out, one field per call.
#define LUMORA_ANDROID_FIELD(Getter, Setter, field, T) \
  T AndroidGame::Getter() const {                      \
    std::lock_guard lock(mu_);                         \
    return pb_.field();                                \
  }                                                    \
  void AndroidGame::Setter(T v) {                      \
    std::lock_guard lock(mu_);                         \
    pb_.set_##field(std::move(v));                     \
  }
LUMORA_ANDROID_FIELD(ApkId, SetApkId, apk_id, std::uint64_t)
LUMORA_ANDROID_FIELD(GameName, SetGameName, game_name, std::string)
LUMORA_ANDROID_FIELD(PackageName, SetPackageName, package_name, std::string)
LUMORA_ANDROID_FIELD(VersionName, SetVersionName, version_name, std::string)
LUMORA_ANDROID_FIELD(VersionCode, SetVersionCode, version_code, std::uint64_t)
LUMORA_ANDROID_FIELD(Md5, SetMd5, md5, std::string)
LUMORA_ANDROID_FIELD(Status, SetStatus, status, GameStatus)
LUMORA_ANDROID_FIELD(EmulatorIndex, SetEmulatorIndex, emulator_index, std::int64_t)
#undef LUMORA_ANDROID_FIELD

std::optional<ApkRecord> AndroidGame::InstalledApk() const {
  std::lock_guard lock(mu_);
  if (!pb_.has_installed_apk()) return std::nullopt;
  return pb_.installed_apk();
}

// Stores a copy; null removes the entry, so that InstalledApk returns nullopt.
void AndroidGame::SetInstalledApk(const ApkRecord* v) {
  std::lock_guard lock(mu_);
  if (v) {
    *pb_.mutable_installed_apk() = *v;
  } else {
    pb_.clear_installed_apk();
  }
}

// Index 0 is a valid emulator, so the protobuf default cannot mean "none" and -1 does. Code that
// makes a fresh Android record therefore has to set -1 itself.
bool AndroidGame::HasEmulatorIndex() const {
  std::lock_guard lock(mu_);
  return pb_.emulator_index() != -1;
}

void AndroidGame::ResetEmulatorIndex() {
  std::lock_guard lock(mu_);
  pb_.set_emulator_index(-1);
}

model::ComposerPtr AndroidGame::Composer() const {
  std::lock_guard lock(mu_);
  return composer_;
}

std::uint64_t AndroidGame::AppID() const {
  GamePtr g = game_.lock();
  return g ? g->AppID() : 0;
}

void AndroidGame::Uninstall() {
  std::lock_guard lock(mu_);
  // The new record starts with emulator index 0, so the next line must set it to -1, or the game
  // would seem tied to the first emulator.
  pb_ = AndroidRecord();
  pb_.set_emulator_index(-1);
  InitLocked();
}

// Takes over the composer's current state first, as the PC part does.
AndroidRecord AndroidGame::Proto() {
  std::lock_guard lock(mu_);
  *pb_.mutable_composer() = composer_->Proto();
  return pb_;
}

// ------------------------------------------------------------------ MiniappGame

MiniappGame::MiniappGame(std::weak_ptr<Game> game, MiniappRecord record)
    : game_(std::move(game)), pb_(std::move(record)) {}

#define LUMORA_MINIAPP_FIELD(Getter, Setter, field, T) \
  T MiniappGame::Getter() const {                      \
    std::lock_guard lock(mu_);                         \
    return pb_.field();                                \
  }                                                    \
  void MiniappGame::Setter(T v) {                      \
    std::lock_guard lock(mu_);                         \
    pb_.set_##field(std::move(v));                     \
  }
LUMORA_MINIAPP_FIELD(MiniappId, SetMiniappId, miniapp_id, std::string)
LUMORA_MINIAPP_FIELD(Status, SetStatus, status, GameStatus)
LUMORA_MINIAPP_FIELD(InstallDisk, SetInstallDisk, install_disk, std::string)
#undef LUMORA_MINIAPP_FIELD

std::string MiniappGame::InstallDir() const {
  // Uses the current app id, not the one from before a migration, so unlike the PC support folder
  // this directory changes with the id. The id is read without holding mu_.
  const std::uint64_t id = AppID();
  const DataDirs dirs = CurrentDataDirs();
  return Join({dirs.data_root, dirs.miniapp_name, std::to_string(id)});
}

std::uint64_t MiniappGame::AppID() const {
  GamePtr g = game_.lock();
  return g ? g->AppID() : 0;
}

void MiniappGame::Uninstall() {
  std::lock_guard lock(mu_);
  pb_ = MiniappRecord();
}

// Can be const, since a miniapp has no composer whose state must be written back.
MiniappRecord MiniappGame::Proto() const {
  std::lock_guard lock(mu_);
  return pb_;
}

// ------------------------------------------------------------------ Game

Game::Game(std::unique_ptr<GameRecord> record) : pb_(std::move(record)) {}

// Takes over the record, with null giving an empty game, and splits it up. An absent Android part
// needs emulator index -1, whereas the other two parts can start from their defaults.
GamePtr NewGameFromProto(std::unique_ptr<GameRecord> record) {
  if (!record) record = std::make_unique<GameRecord>();
  NormalizeBindings(record.get());
  PCRecord pc = std::move(*record->mutable_pc_game());
  AndroidRecord android;
  if (record->has_android_game()) {
    android = std::move(*record->mutable_android_game());
  } else {
    android.set_emulator_index(-1);
  }
  MiniappRecord miniapp = std::move(*record->mutable_miniapp_game());
  // The parts now live in their own objects. Clearing them here leaves one place for each value,
  // and Game::Proto fills them in again.
  record->clear_pc_game();
  record->clear_android_game();
  record->clear_miniapp_game();
  auto game = std::make_shared<Game>(std::move(record));
  // The parts get a weak pointer because the game owns them; a shared one would form a cycle and
  // neither side would ever be freed.
  std::weak_ptr<Game> weak = game;
  game->pc_.reset(new PCGame(weak, std::move(pc)));
  game->android_.reset(new AndroidGame(weak, std::move(android)));
  game->miniapp_.reset(new MiniappGame(weak, std::move(miniapp)));
  return game;
}

// Copies the record, so the caller's own stays as it was.
GamePtr NewGameFromProto(const GameRecord& record) {
  return NewGameFromProto(std::make_unique<GameRecord>(record));
}

std::uint64_t Game::AppID() const {
  std::lock_guard lock(mu_);
  return pb_->app_id();
}

void Game::SetAppID(std::uint64_t id) {
  std::lock_guard lock(mu_);
  pb_->set_app_id(id);
}

// A stored 0 means that the game was never migrated, and the current id is used instead.
std::uint64_t Game::MigrateFromAppID() const {
  std::lock_guard lock(mu_);
  return pb_->migrate_from_app_id() != 0 ? pb_->migrate_from_app_id() : pb_->app_id();
}

// Records the old id on the first migration only. Going from 100 to 200 and then to 300 leaves 300
// as the app id and 100 as the origin, so the directories named after 100 are still found.
void Game::SetMigrate(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (pb_->migrate_from_app_id() == 0) pb_->set_migrate_from_app_id(pb_->app_id());
  pb_->set_app_id(id);
}

// Creates an empty part on first use. The pointer returned may outlive the game, in which case the
// part's AppID gives 0. The weak pointer made here works only if the game itself is held by a
// shared pointer.
PCGamePtr Game::PC() {
  std::lock_guard lock(mu_);
  if (!pc_) pc_.reset(new PCGame(weak_from_this(), PCRecord()));
  return pc_;
}

AndroidGamePtr Game::Android() {
  std::lock_guard lock(mu_);
  if (!android_) {
    // Needs the explicit -1, like every fresh Android record.
    AndroidRecord r;
    r.set_emulator_index(-1);
    android_.reset(new AndroidGame(weak_from_this(), std::move(r)));
  }
  return android_;
}

MiniappGamePtr Game::Miniapp() {
  std::lock_guard lock(mu_);
  if (!miniapp_) miniapp_.reset(new MiniappGame(weak_from_this(), MiniappRecord()));
  return miniapp_;
}

// Takes the part's lock while holding the game's, which fixes the lock order for the whole file. A
// part that exists but is not installed counts as absent.
bool Game::HasPCGame() const {
  std::lock_guard lock(mu_);
  return pc_ && pc_->Status() != Game_Status_NOT_INSTALLED;
}

bool Game::HasAndroidGame() const {
  std::lock_guard lock(mu_);
  return android_ && android_->Status() != Game_Status_NOT_INSTALLED;
}

// Decides by the miniapp id and not by the status, unlike the two checks above.
bool Game::HasMiniappGame() const {
  std::lock_guard lock(mu_);
  return miniapp_ && !miniapp_->MiniappId().empty();
}

// Empties the part but keeps the object, so pointers to it that others hold stay valid and show
// the reset state. A part that does not exist yet is created first.
void Game::DelPC() { PC()->Uninstall(); }
void Game::DelAndroid() { Android()->Uninstall(); }
void Game::DelMiniapp() { Miniapp()->Uninstall(); }

std::string Game::EpicNamespace() const {
  std::lock_guard lock(mu_);
  return pb_->has_epic_game() ? core::textx::TrimmedSpace(pb_->epic_game().namespace_())
                              : std::string();
}

// Overwrites an existing binding, and a blank value removes it. Use BindEpicNamespace to keep a
// binding that is already there.
void Game::SetEpicNamespace(std::string_view ns) {
  std::string n = core::textx::TrimmedSpace(ns);
  std::lock_guard lock(mu_);
  pb_->clear_epic_game();
  if (!n.empty()) pb_->mutable_epic_game()->set_namespace_(n);
}

// Binds only if nothing is bound yet and reports the namespace now in force. With "a" bound,
// binding "b" gives false and "a"; a blank value on an unbound game gives false and an empty
// string. Check and write share one lock, so of two competing calls just one succeeds.
std::pair<bool, std::string> Game::BindEpicNamespace(std::string_view ns) {
  std::string n = core::textx::TrimmedSpace(ns);
  std::lock_guard lock(mu_);
  std::string existing =
      pb_->has_epic_game() ? core::textx::TrimmedSpace(pb_->epic_game().namespace_()) : "";
  if (n.empty() || !existing.empty()) return {false, existing};
  pb_->clear_epic_game();
  pb_->mutable_epic_game()->set_namespace_(n);
  return {true, n};
}

bool Game::HasEpicGame() const { return !EpicNamespace().empty(); }

std::uint64_t Game::SteamAppID() const {
  std::lock_guard lock(mu_);
  return pb_->has_steam_game() ? pb_->steam_game().steam_app_id() : 0;
}

// Overwrites an existing id, and 0 removes the binding.
void Game::SetSteamAppID(std::uint64_t id) {
  std::lock_guard lock(mu_);
  pb_->clear_steam_game();
  if (id != 0) pb_->mutable_steam_game()->set_steam_app_id(id);
}

// The Steam counterpart of BindEpicNamespace: the first non-zero id wins, and a later call returns
// false with the id already bound.
std::pair<bool, std::uint64_t> Game::BindSteamAppID(std::uint64_t id) {
  std::lock_guard lock(mu_);
  const std::uint64_t bound = pb_->has_steam_game() ? pb_->steam_game().steam_app_id() : 0;
  if (id == 0 || bound != 0) return {false, bound};
  pb_->clear_steam_game();
  pb_->mutable_steam_game()->set_steam_app_id(id);
  return {true, id};
}

bool Game::HasSteamGame() const { return SteamAppID() != 0; }

// Puts the full record together from a copy of the shared fields and the current state of each
// part. The game's lock is held throughout while each part locks itself in turn, so no part may
// call back into the game from its Proto.
GameRecord Game::Proto() const {
  std::lock_guard lock(mu_);
  GameRecord out = *pb_;
  if (pc_) {
    *out.mutable_pc_game() = pc_->Proto();
  } else {
    *out.mutable_pc_game() = PCRecord();
  }
  if (android_) {
    *out.mutable_android_game() = android_->Proto();
  } else {
    // A missing Android part is still written, with -1, so that reading the record back does not
    // point to emulator 0.
    out.mutable_android_game()->set_emulator_index(-1);
  }
  if (miniapp_) {
    *out.mutable_miniapp_game() = miniapp_->Proto();
  } else {
    *out.mutable_miniapp_game() = MiniappRecord();
  }
  // Writes the Epic and Steam bindings anew by the same rule as on loading: present only with a
  // real value. An empty message in the stored record is thus not passed on.
  out.clear_epic_game();
  if (pb_->has_epic_game()) {
    if (std::string ns = core::textx::TrimmedSpace(pb_->epic_game().namespace_()); !ns.empty()) {
      out.mutable_epic_game()->set_namespace_(ns);
    }
  }
  out.clear_steam_game();
  if (pb_->has_steam_game() && pb_->steam_game().steam_app_id() != 0) {
    out.mutable_steam_game()->set_steam_app_id(pb_->steam_game().steam_app_id());
  }
  return out;
}

}  // namespace lumora::records::game_repo
