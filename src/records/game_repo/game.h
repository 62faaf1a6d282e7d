// The game library in memory: one `Game` per app id with its PC, Android and
// mini-game parts.
//
// Each object wraps its schema record (apis.lumpc.m.Game, PCGame, AndroidGame,
// MiniappGame) behind a lock of its own, offers getters and setters for the
// fields the managers use, answers derived questions (install directory,
// launch entry, whether a game may be uninstalled) and turns itself back into
// a record (`Proto`) for storing and showing. The store (store.h) makes and
// caches the objects; every task that asks it for a game gets the same
// object, changes it through these setters and asks the store to save it.
//
// Invariants. A Game made by NewGameFromProto has all three parts; `PC`,
// `Android` and `Miniapp` also make a missing part on first use. A PC or
// Android part's record always holds a composer message with stats and all
// four progress entries, from which its live status (records/model) is made.
// A new Android record has emulator_index -1 (no emulator instance). The Epic
// part of a game is absent or holds only a trimmed non-empty namespace, the
// Steam part absent or only a non-zero steam_app_id.
//
// Threads. Every method holds its own object's lock for its whole body unless
// noted. Lock order: a Game's lock before a part's lock, a part's lock before
// its live Composer's locks. A part never holds its own lock while it takes
// its game's lock. Nested records cross the interface only as copies; the live
// Composer is the one thing handed out by reference.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apis/lumpc/m/lumpc.pb.h"
#include "core/errors/error.h"
#include "records/model/composer.h"

namespace lumora::records::game_repo {

using GameRecord = apis::lumpc::m::Game;
using PCRecord = apis::lumpc::m::PCGame;
using AndroidRecord = apis::lumpc::m::AndroidGame;
using MiniappRecord = apis::lumpc::m::MiniappGame;
using LaunchRecord = apis::lumpc::m::PCGame_Launch;
using LocalInstallRecord = apis::lumpc::m::PCGame_LocalInstall;
using LocalInstallProvider = apis::lumpc::m::PCGame_LocalInstall_Provider;
using ApkRecord = apis::lumpc::m::AndroidGame_APK;
using GameStatus = apis::lumpc::m::Game_Status;

// A launch entry that would leave the installation directory (absolute, ".."
// parts, or a link that points outside it).
inline const Error& ErrEntryOutsideInstallDir =
    errors::Sentinel("launch entry leaves the installation directory");

// `entry` joined under `install_dir`, or ErrEntryOutsideInstallDir when it
// would end up outside: absolute entries and ".." escapes are refused
// lexically, then links are followed as far as the path exists.
Result<std::string> EntryInside(const std::string& install_dir, const std::string& entry);

// Where games, support folders and mini games live: the application-data
// directory and the three folder names under it.
struct DataDirs {
  std::string data_root;
  std::string games_name = "games";
  std::string support_name = "support";
  std::string miniapp_name = "miniapp";
};

// The current directories: by default the data root and the folder-name
// settings (LUMORA_DATA_GAME_DIR_NAME, _SUPPORT_, _MINIAPP_).
DataDirs CurrentDataDirs();

class Game;
class PCGame;
class AndroidGame;
class MiniappGame;
using GamePtr = std::shared_ptr<Game>;
using PCGamePtr = std::shared_ptr<PCGame>;
using AndroidGamePtr = std::shared_ptr<AndroidGame>;
using MiniappGamePtr = std::shared_ptr<MiniappGame>;

// Takes the record (null: an empty one), normalises its Epic and Steam parts
// and makes the three parts from its part records.
GamePtr NewGameFromProto(std::unique_ptr<GameRecord> record);
GamePtr NewGameFromProto(const GameRecord& record);

class PCGame {
 public:
  std::uint64_t PackageId() const;
  void SetPackageId(std::uint64_t v);
  std::string MiniHandoffID() const;
  void SetMiniHandoffID(std::string v);
  std::string Version() const;
  void SetVersion(std::string v);
  std::string Name() const;
  void SetName(std::string v);
  std::string InstallDisk() const;
  void SetInstallDisk(std::string v);
  std::string InstallFolderName() const;
  void SetInstallFolderName(std::string v);
  // Trimmed both ways; "" means the default layout.
  std::string ManagedInstallDir() const;
  void SetManagedInstallDir(std::string_view v);
  std::string MetaVersion() const;
  void SetMetaVersion(std::string v);
  GameStatus Status() const;
  void SetStatus(GameStatus v);

  // The owning game (null when it is gone).
  GamePtr Owner() const { return game_.lock(); }
  // The owning game's ids (0 when the game is gone).
  std::uint64_t AppID() const;
  std::uint64_t MigrateFromAppID() const;

  // The live install status itself.
  model::ComposerPtr Composer() const;

  // The selected launch entry (a copy), or nullopt.
  std::optional<LaunchRecord> Launch() const;
  // Clears the options list and the loaded flag, then stores a copy of the
  // entry (null clears it).
  void SetLaunch(const LaunchRecord* entry);
  // Replaces the options with copies of the entries; the first becomes the
  // selected entry; marks the list loaded.
  void SetLaunchOptions(const std::vector<LaunchRecord>& options);
  // Stores options fetched without the lock only when the record still
  // matches `snapshot` and no options are loaded; true when it did.
  bool BackfillLaunchOptions(const PCRecord& snapshot, const std::vector<LaunchRecord>& options,
                             std::string_view name);
  // (revision, whether background-filled options wait for a save).
  std::pair<std::uint64_t, bool> LaunchOptionsSaveRevision() const;
  // Clears the pending flag when `revision` is still the current one.
  void MarkLaunchOptionsSaved(std::uint64_t revision);

  bool IsLocal() const;
  std::optional<LocalInstallRecord> LocalInstall() const;
  std::string LocalExecutablePath() const;
  game_repo::LocalInstallProvider LocalInstallProvider() const;
  void SetLocalInstall(const LocalInstallRecord* record);
  void SetLocalExecutablePath(std::string_view path);
  void ClearLocalInstall();
  std::string LocalInstallDir() const;

  // The installation directory: the local install's, else the managed one,
  // else <data>/<games>/<install_folder_name>, the folder name being fixed to
  // the migrate-from id on first use.
  std::string InstallDir();
  // <data>/<support>/<migrate-from id>: the install engine's work directory.
  std::string SupportDir() const;
  // The program to start: the local executable when there is one; else the
  // launch entry inside InstallDir ("" when there is none).
  // ErrEntryOutsideInstallDir when the entry is absolute, climbs out with
  // "..", or resolves through links to a place outside the installation.
  Result<std::string> EntryPath();
  std::vector<std::string> EntryArgs() const;
  bool Uninstallable() const;

  // Replaces the record with a copy of `record` (null: empty) and makes a new
  // live status from it.
  void ApplyProto(const PCRecord* record);
  // Back to an empty record with a fresh live status.
  void Uninstall();
  // Puts a snapshot of the live status into the record and returns a copy.
  PCRecord Proto();

 private:
  friend class Game;
  friend GamePtr NewGameFromProto(std::unique_ptr<GameRecord> record);
  PCGame(std::weak_ptr<Game> game, PCRecord record);
  void InitLocked();

  mutable std::mutex mu_;
  const std::weak_ptr<Game> game_;
  PCRecord pb_;
  model::ComposerPtr composer_;
  std::uint64_t launch_options_revision_ = 0;
  bool launch_options_pending_save_ = false;
};

class AndroidGame {
 public:
  std::uint64_t ApkId() const;
  void SetApkId(std::uint64_t v);
  std::optional<ApkRecord> InstalledApk() const;
  void SetInstalledApk(const ApkRecord* v);
  std::string GameName() const;
  void SetGameName(std::string v);
  std::string PackageName() const;
  void SetPackageName(std::string v);
  std::string VersionName() const;
  void SetVersionName(std::string v);
  std::uint64_t VersionCode() const;
  void SetVersionCode(std::uint64_t v);
  std::string Md5() const;
  void SetMd5(std::string v);
  GameStatus Status() const;
  void SetStatus(GameStatus v);
  std::int64_t EmulatorIndex() const;
  void SetEmulatorIndex(std::int64_t v);
  bool HasEmulatorIndex() const;
  void ResetEmulatorIndex();
  model::ComposerPtr Composer() const;
  GamePtr Owner() const { return game_.lock(); }
  std::uint64_t AppID() const;
  void Uninstall();
  AndroidRecord Proto();

 private:
  friend class Game;
  friend GamePtr NewGameFromProto(std::unique_ptr<GameRecord> record);
  AndroidGame(std::weak_ptr<Game> game, AndroidRecord record);
  void InitLocked();

  mutable std::mutex mu_;
  const std::weak_ptr<Game> game_;
  AndroidRecord pb_;
  model::ComposerPtr composer_;
};

class MiniappGame {
 public:
  std::string MiniappId() const;
  void SetMiniappId(std::string v);
  GameStatus Status() const;
  void SetStatus(GameStatus v);
  std::string InstallDisk() const;
  void SetInstallDisk(std::string v);
  // <data>/<miniapp>/<app id>.
  std::string InstallDir() const;
  GamePtr Owner() const { return game_.lock(); }
  std::uint64_t AppID() const;
  void Uninstall();
  MiniappRecord Proto() const;

 private:
  friend class Game;
  friend GamePtr NewGameFromProto(std::unique_ptr<GameRecord> record);
  MiniappGame(std::weak_ptr<Game> game, MiniappRecord record);

  mutable std::mutex mu_;
  const std::weak_ptr<Game> game_;
  MiniappRecord pb_;
};

class Game : public std::enable_shared_from_this<Game> {
 public:
  std::uint64_t AppID() const;
  void SetAppID(std::uint64_t id);
  // migrate_from_app_id, or app_id when that is 0: the id naming the game's
  // install and support folders.
  std::uint64_t MigrateFromAppID() const;
  // Re-keying: migrate_from_app_id takes the current id when it is 0, then
  // app_id becomes `id`.
  void SetMigrate(std::uint64_t id);

  PCGamePtr PC();
  AndroidGamePtr Android();
  MiniappGamePtr Miniapp();
  // The part exists and is not NOT_INSTALLED.
  bool HasPCGame() const;
  bool HasAndroidGame() const;
  // The mini-game part has a miniapp_id (status does not count).
  bool HasMiniappGame() const;
  void DelPC();
  void DelAndroid();
  void DelMiniapp();

  std::string EpicNamespace() const;
  void SetEpicNamespace(std::string_view ns);
  std::pair<bool, std::string> BindEpicNamespace(std::string_view ns);
  bool HasEpicGame() const;
  std::uint64_t SteamAppID() const;
  void SetSteamAppID(std::uint64_t id);
  std::pair<bool, std::uint64_t> BindSteamAppID(std::uint64_t id);
  bool HasSteamGame() const;

  // A copy of the whole game sharing nothing with the live objects; always
  // carries all three part records.
  GameRecord Proto() const;

  // Use NewGameFromProto.
  explicit Game(std::unique_ptr<GameRecord> record);

 private:
  friend GamePtr NewGameFromProto(std::unique_ptr<GameRecord> record);

  mutable std::mutex mu_;
  std::unique_ptr<GameRecord> pb_;  // ids and bindings; its part fields are not read
  PCGamePtr pc_;
  AndroidGamePtr android_;
  MiniappGamePtr miniapp_;
};

namespace internal {
// Replaces the source of CurrentDataDirs (null: the default). Tests only.
void SetDataDirsForTesting(std::function<DataDirs()> dirs);
}  // namespace internal

}  // namespace lumora::records::game_repo
