// The game store: the game library in the database bucket "game" and one
// shared Game object per app id in memory.
//
// Storage. Key: the app id in decimal digits; value: the Game record in
// binary form, as `Game::Proto` gives it. The same bucket holds other records
// under keys that are not decimal numbers (shortcut records, "android_sc:..."
// and "cloud_sc:..."); the store never reads, changes or deletes those.
//
// The cache. The bucket is read into the cache on the first operation that
// needs it; from then on the cache is the library's truth in the process and
// every save writes from the objects to the database. Every caller asking for
// an app id gets the same object. A read of the bucket that fails (the
// database not open, a failing transaction) is no empty library: the
// operations that need the cache return that error, nothing is written, and
// the next operation reads again. A stored record that does not decode, or
// whose key is no decimal number, is skipped: its id counts as unknown, and a
// later save of a game with that id writes over it.
//
// Saving. `Save` writes a batch in one write transaction; a game with no part
// that counts (HasPCGame, HasAndroidGame, HasMiniappGame) and no Epic or
// Steam binding is deleted instead. When the cache holds a different object
// for the same app id with a managed install directory and neither side has a
// local install, the new object takes over its install disk, folder name and
// managed directory. A failed transaction leaves database and cache as they
// were.
//
// Re-keying. `MigratePCGame(from, to)` moves a game to another app id keeping
// its folders (they are named after MigrateFromAppID). It refuses when a move
// record exists for `to`, when the move record of `from` names another app id,
// and when `to` already holds a game with a part or binding of its own
// (ErrTargetHoldsAnotherGame): nothing under `to` is overwritten.
//
// Threads. Any thread. Lock order: the update lock (UpdateGames), the save
// lock (Save, MigratePCGame), the move-record lock, a game's lock, a part's
// lock, the live status locks; the cache's own lock innermost. The function
// given to UpdateGames must not call UpdateGames.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/safemap/safemap.h"
#include "records/game_repo/game.h"
#include "records/game_repo/move_record.h"

namespace lumora::core::boltdb {
class Db;
}

namespace lumora::records::game_repo {

inline constexpr std::string_view kBucket = "game";

inline const Error& ErrGameRecordsMissing = errors::Sentinel("game records are missing");
inline const Error& ErrTargetHasRelocation =
    errors::Sentinel("target App ID has relocation files to clean up");
inline const Error& ErrRelocationAppIDMismatch =
    errors::Sentinel("relocation record App ID does not match");
inline const Error& ErrTargetHoldsAnotherGame =
    errors::Sentinel("target App ID already holds another game");

class Store {
 public:
  explicit Store(core::boltdb::Db& db, MoveRecords& moves = GlobalMoveRecords());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The cached game; core::boltdb::ErrNotFound for an unknown id.
  Result<GamePtr> Get(std::uint64_t app_id);
  // The cached game and false, or a new empty game with that id (cached, not
  // yet stored) and true; racing callers get the object cached first.
  Result<std::pair<GamePtr, bool>> GetOrNew(std::uint64_t app_id);
  Result<PCGamePtr> GetPC(std::uint64_t app_id);
  // The database the records live in (also the key-value store's).
  core::boltdb::Db& Database() { return db_; }
  Result<MiniappGamePtr> GetMiniapp(std::uint64_t app_id);
  Result<MiniappGamePtr> GetOrCreateMiniapp(std::uint64_t app_id);
  // Every cached game by ascending app id.
  Result<std::vector<GamePtr>> List();

  Error Save(const std::vector<GamePtr>& games);
  Error SavePC(const std::vector<PCGamePtr>& parts);
  Error SaveMiniapp(const std::vector<MiniappGamePtr>& parts);
  // Resets each part, then saves the owning games (an emptied game is deleted).
  Error DelPC(const std::vector<PCGamePtr>& parts);
  Error DelAndroid(const std::vector<AndroidGamePtr>& parts);

  // Lists, lets `fn` choose what to save, saves it; serialised against other
  // UpdateGames calls only. An error of `fn` is returned and nothing saved.
  using UpdateFn = std::function<Result<std::vector<GamePtr>>(const std::vector<GamePtr>&)>;
  Error UpdateGames(const UpdateFn& fn);

  // Moves the game of `from` to `to` (see above); the same object, now keyed
  // `to`, remembering `from` as its migrate-from id.
  Result<GamePtr> MigratePCGame(std::uint64_t from, std::uint64_t to);

 private:
  Error Fill();

  core::boltdb::Db& db_;
  MoveRecords& moves_;
  core::safemap::SafeMap<std::uint64_t, GamePtr> cache_;
  std::mutex fill_mu_;
  std::atomic<bool> filled_{false};
  std::mutex save_mu_;
  std::mutex update_mu_;
};

// The process-wide store over core::boltdb::Handle().
Store& DefaultStore();

}  // namespace lumora::records::game_repo
