/*
 * Serves games from an in-memory cache that is filled from the database once, and writes changes
 * back in transactions. Lookups, saves and re-keying first make sure the cache is filled, so a
 * failed read stops them before they touch anything. Saves go to the database first and reach the
 * cache only after the commit. The part-based calls turn parts into their owning games and end in
 * Save, which alone decides whether a game is written or deleted. Re-keying has its own
 * transaction, because the database, the move records, the game object and the cache must all
 * change to the new id.
 */
#include "records/game_repo/store.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include "core/boltdb/boltdb.h"

#include "core/logging/logging.h"
#include "schema/codec.h"

namespace lumora::records::game_repo {
namespace {

namespace boltdb = core::boltdb;

const logging::Logger& StoreLog() {
  static const logging::Logger& logger = *new logging::Logger(logging::Named("game_repo"));
  return logger;
}

// Tells game keys from the bucket's other keys: "100" gives 100, "android_sc:7" is turned down at
// its first letter, and a number too large for 64 bits is turned down by from_chars.
std::optional<std::uint64_t> ParseKey(std::string_view key) {
  if (key.empty()) return std::nullopt;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  if (ec != std::errc() || p != key.data() + key.size()) return std::nullopt;
  return v;
}

// Save uses this to choose between writing and deleting, and MigratePCGame to tell whether the
// target id is taken.
bool HasAnything(const Game& g) {
  return g.HasPCGame() || g.HasAndroidGame() || g.HasMiniappGame() || g.HasEpicGame() ||
         g.HasSteamGame();
}

// For writes a missing bucket is an error, whereas Fill reads it as an empty library; the bucket
// is not created here.
Result<boltdb::Bucket> GameBucket(boltdb::Tx& tx) {
  Result<boltdb::Bucket> b = tx.GetBucket(kBucket);
  if (!b && errors::Is(b.error(), boltdb::ErrBucketNotFound)) return Fail(ErrGameRecordsMissing);
  return b;
}

}  // namespace

Store::Store(boltdb::Db& db, MoveRecords& moves) : db_(db), moves_(moves) {}

Error Store::Fill() {
  if (filled_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(fill_mu_);
  // Checked again under the lock, since another thread may have finished the fill while this one
  // waited.
  if (filled_.load(std::memory_order_acquire)) return nullptr;
  // Games are gathered here first, so a read that fails halfway leaves the cache empty for the
  // next attempt.
  std::map<std::uint64_t, GamePtr> loaded;
  Error err = db_.View([&](boltdb::Tx& tx) -> Error {
    Result<boltdb::Bucket> bucket = tx.GetBucket(kBucket);
    if (!bucket) {
      // No bucket: no games stored.
      return errors::Is(bucket.error(), boltdb::ErrBucketNotFound) ? nullptr : bucket.error();
    }
    return bucket->ForEach([&](std::string_view key, std::optional<std::string_view> value) {
      if (!value) return Error();
      std::optional<std::uint64_t> id = ParseKey(key);
      if (!id) return Error();  // another kind of record of this bucket
      auto record = std::make_unique<GameRecord>();
      // Returning success skips just this record; an error would end the walk and fail the whole
      // fill.
      if (Error decode = schema::DecodeBinary(*value, record.get()); decode) return Error();
      // The has_ checks come first because the mutable_ calls below would create the sub-messages
      // where they are absent.
      if (record->has_pc_game() && record->pc_game().has_composer() &&
          record->pc_game().composer().has_error()) {
        record->mutable_pc_game()->mutable_composer()->mutable_error()->clear_owner_process_names();
      }
      loaded[*id] = NewGameFromProto(std::move(record));
      return Error();
    });
  });
  if (err) {
    StoreLog().WithError(err).Error("failed to read game records");
    return errors::Wrap(err, "read game records");
  }
  for (auto& [id, game] : loaded) cache_.SetIfNotExist(id, game);
  // Set last, with release order: a thread that reads true on the lock-free path also sees the
  // games put into the cache above.
  filled_.store(true, std::memory_order_release);
  return nullptr;
}

Result<GamePtr> Store::Get(std::uint64_t app_id) {
  RETURN_IF_ERROR(Fill());
  auto [game, ok] = cache_.Get(app_id);
  if (!ok) return Fail(boltdb::ErrNotFound);
  return game;
}

Result<std::pair<GamePtr, bool>> Store::GetOrNew(std::uint64_t app_id) {
  RETURN_IF_ERROR(Fill());
  if (auto [game, ok] = cache_.Get(app_id); ok) return std::make_pair(game, false);
  auto record = std::make_unique<GameRecord>();
  record->set_app_id(app_id);
  GamePtr fresh = NewGameFromProto(std::move(record));
  // Two callers can both miss the lookup above. The insert picks one winner, and the loser drops
  // its own object and returns the cached one.
  if (cache_.SetIfNotExist(app_id, fresh)) return std::make_pair(fresh, true);
  auto [game, ok] = cache_.Get(app_id);
  if (!ok) return Fail(boltdb::ErrNotFound);  // removed again meanwhile
  return std::make_pair(game, false);
}

Result<PCGamePtr> Store::GetPC(std::uint64_t app_id) {
  ASSIGN_OR_RETURN(GamePtr game, Get(app_id));
  return game->PC();
}

Result<MiniappGamePtr> Store::GetMiniapp(std::uint64_t app_id) {
  ASSIGN_OR_RETURN(GamePtr game, Get(app_id));
  return game->Miniapp();
}

Result<MiniappGamePtr> Store::GetOrCreateMiniapp(std::uint64_t app_id) {
  ASSIGN_OR_RETURN(auto got, GetOrNew(app_id));
  return got.first->Miniapp();
}

Result<std::vector<GamePtr>> Store::List() {
  RETURN_IF_ERROR(Fill());
  std::vector<std::pair<std::uint64_t, GamePtr>> entries;
  cache_.ForEach([&](const std::uint64_t& id, const GamePtr& g) { entries.emplace_back(id, g); });
  // The ids are sorted as numbers, so 5, 30, 100, while the bucket's text order is 100, 30, 5.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<GamePtr> out;
  out.reserve(entries.size());
  for (auto& [id, g] : entries) out.push_back(std::move(g));
  return out;
}

Error Store::Save(const std::vector<GamePtr>& games) {
  if (games.empty()) return nullptr;
  RETURN_IF_ERROR(Fill());
  // Held from the snapshots to the cache update, so that saves and re-keyings cannot interleave
  // and leave cache and database with different results.
  std::lock_guard lock(save_mu_);
  // Keyed by id, so a game listed twice in the batch is written once, with the later snapshot.
  std::map<std::uint64_t, std::string> values;
  std::map<std::uint64_t, GamePtr> objects;
  std::vector<std::uint64_t> deleted;
  for (const GamePtr& game : games) {
    if (!game) continue;
    const std::uint64_t id = game->AppID();
    if (!HasAnything(*game)) {
      deleted.push_back(id);
      continue;
    }
    GameRecord record = game->Proto();
    // Only a different object can lack the managed directory the cached one knows; saving the
    // cached object itself needs no takeover.
    if (auto [cached, ok] = cache_.Get(id); ok && cached && cached != game) {
      PCGamePtr old = cached->PC();
      if (!old->ManagedInstallDir().empty() && !old->LocalInstall().has_value() &&
          !record.pc_game().has_local_install()) {
        const std::string disk = old->InstallDisk();
        const std::string folder = old->InstallFolderName();
        const std::string managed = old->ManagedInstallDir();
        // The snapshot was taken before this point, so the values go into both the record to be
        // written and the live object.
        PCRecord* pc = record.mutable_pc_game();
        pc->set_install_disk(disk);
        pc->set_install_folder_name(folder);
        pc->set_managed_install_dir(managed);
        PCGamePtr now = game->PC();
        now->SetInstallDisk(disk);
        now->SetInstallFolderName(folder);
        now->SetManagedInstallDir(managed);
      }
    }
    values[id] = schema::EncodeBinary(record);
    objects[id] = game;
  }
  if (!values.empty() || !deleted.empty()) {
    RETURN_IF_ERROR(db_.Update([&](boltdb::Tx& tx) -> Error {
      ASSIGN_OR_RETURN(boltdb::Bucket bucket, GameBucket(tx));
      for (const auto& [id, bytes] : values) RETURN_IF_ERROR(bucket.Put(std::to_string(id), bytes));
      for (std::uint64_t id : deleted) RETURN_IF_ERROR(bucket.Delete(std::to_string(id)));
      return nullptr;
    }));
  }
  // Reached only after the commit; an error above returns with the cache as it was.
  for (auto& [id, game] : objects) cache_.Set(id, game);
  for (std::uint64_t id : deleted) cache_.Del(id);
  return nullptr;
}

Error Store::SavePC(const std::vector<PCGamePtr>& parts) {
  if (parts.empty()) return nullptr;
  std::vector<GamePtr> games;
  for (const PCGamePtr& p : parts) {
    // Should an owner be null, Save passes over it.
    if (p) games.push_back(p->Owner());
  }
  return Save(games);
}

Error Store::SaveMiniapp(const std::vector<MiniappGamePtr>& parts) {
  if (parts.empty()) return nullptr;
  std::vector<GamePtr> games;
  for (const MiniappGamePtr& p : parts) {
    if (p) games.push_back(p->Owner());
  }
  return Save(games);
}

Error Store::DelPC(const std::vector<PCGamePtr>& parts) {
  if (parts.empty()) return nullptr;
  std::vector<GamePtr> games;
  for (const PCGamePtr& p : parts) {
    if (!p) continue;
    if (GamePtr g = p->Owner()) {
      // The part is reset on the shared object before saving. A game left with nothing is then
      // deleted by Save, while one that still has, say, an Android part is written without its PC
      // part.
      g->DelPC();
      games.push_back(std::move(g));
    }
  }
  return Save(games);
}

Error Store::DelAndroid(const std::vector<AndroidGamePtr>& parts) {
  if (parts.empty()) return nullptr;
  std::vector<GamePtr> games;
  for (const AndroidGamePtr& p : parts) {
    if (!p) continue;
    if (GamePtr g = p->Owner()) {
      g->DelAndroid();
      games.push_back(std::move(g));
    }
  }
  return Save(games);
}

Error Store::UpdateGames(const UpdateFn& fn) {
  std::lock_guard lock(update_mu_);
  // These are the shared cached objects, so what `fn` changes on them is visible to other callers
  // at once; its return value decides only what gets stored.
  ASSIGN_OR_RETURN(std::vector<GamePtr> games, List());
  ASSIGN_OR_RETURN(std::vector<GamePtr> changed, fn(games));
  return Save(changed);
}

Result<GamePtr> Store::MigratePCGame(std::uint64_t from, std::uint64_t to) {
  RETURN_IF_ERROR(Fill());
  std::lock_guard lock(save_mu_);
  ASSIGN_OR_RETURN(GamePtr game, Get(from));
  if (from == to) return game;
  // The new id goes into a snapshot first, so a refusal or failed transaction below leaves the
  // live game unchanged.
  GameRecord record = game->Proto();
  // Only the first move sets this: going 100 to 200 to 250 keeps 100, the id the folders are named
  // after.
  if (record.migrate_from_app_id() == 0) record.set_migrate_from_app_id(from);
  record.set_app_id(to);
  record.mutable_pc_game()->clear_mini_handoff_id();
  const std::string bytes = schema::EncodeBinary(record);

  // Held until the end, so no move task can save a record for either id between the checks and the
  // re-keying.
  std::unique_lock moves_lock(moves_.Mutex());
  if (moves_.FindLocked(to)) return Fail(ErrTargetHasRelocation);
  if (MoveRecord* r = moves_.FindLocked(from); r && r->AppID != from) {
    return Fail(ErrRelocationAppIDMismatch);
  }
  // An empty game under `to`, such as one GetOrNew made and nobody filled, does not block the
  // move; the cache entry is replaced below.
  if (auto [target, ok] = cache_.Get(to); ok && target && target != game && HasAnything(*target)) {
    return Fail(errors::Wrapf(ErrTargetHoldsAnotherGame, "move game {} to {}", from, to));
  }
  RETURN_IF_ERROR(db_.Update([&](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(boltdb::Bucket bucket, GameBucket(tx));
    // Put and delete share one transaction, so the database never holds the game under both ids or
    // neither.
    RETURN_IF_ERROR(bucket.Put(std::to_string(to), bytes));
    return bucket.Delete(std::to_string(from));
  }));
  moves_.RekeyLocked(from, to);
  game->SetMigrate(to);
  if (game->HasPCGame()) game->PC()->SetMiniHandoffID("");
  // Set before Del, so a concurrent lookup finds the game under at least one of the two ids.
  cache_.Set(to, game);
  cache_.Del(from);
  return game;
}

Store& DefaultStore() {
  static auto* store = new Store(boltdb::Handle());  // never destroyed: late tasks may use it
  return *store;
}

}  // namespace lumora::records::game_repo
