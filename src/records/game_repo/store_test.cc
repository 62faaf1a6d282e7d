/*
 * Runs the store against a real database file in a temporary directory, with a move-record table
 * of its own. Restart drops the store and reopens the file, so what a test sees afterwards was
 * read from disk and not from the cache. StoredKeys and PutRaw go round the store to look at or
 * plant raw entries. The tests cover saving and deleting, the takeover of managed directories,
 * re-keying and its refusals, failed reads, and saving while other threads change a game.
 */
#include "records/game_repo/store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/boltdb/boltdb.h"
#include "schema/codec.h"

namespace lumora::records::game_repo {
namespace {

namespace boltdb = core::boltdb;
namespace fs = std::filesystem;
using apis::lumpc::m::Game_Status_READY_TO_PLAY;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/lumora-game-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Install and support paths are built from this root, which lets the re-keying test compare
    // whole paths.
    internal::SetDataDirsForTesting([root = dir_] {
      DataDirs d;
      d.data_root = root + "/data";
      return d;
    });
    Open();
  }
  void TearDown() override {
    // The store goes first because it holds a reference to the database object.
    store_.reset();
    db_.reset();
    internal::SetDataDirsForTesting(nullptr);
    fs::remove_all(dir_);
  }
  void Open() {
    db_ = std::make_unique<boltdb::Db>();
    ASSERT_FALSE(boltdb::InitDatabase(*db_, dir_ + "/lumora.db"));
    store_ = std::make_unique<Store>(*db_, moves_);
  }
  // A new process: the store and the database file opened again.
  void Restart() {
    // The move records stay as they are here; only the store and the database are rebuilt.
    store_.reset();
    ASSERT_FALSE(db_->Close());
    db_.reset();
    Open();
  }
  // The id must be unknown so far. The game lives only in the cache until the test saves it.
  GamePtr NewPC(std::uint64_t id) {
    auto got = store_->GetOrNew(id);
    EXPECT_TRUE(got.has_value());
    EXPECT_TRUE(got->second);
    got->first->PC()->SetStatus(Game_Status_READY_TO_PLAY);
    got->first->PC()->SetName("game " + std::to_string(id));
    return got->first;
  }
  std::vector<std::string> StoredKeys() {
    std::vector<std::string> keys;
    EXPECT_FALSE(db_->View([&](boltdb::Tx& tx) -> Error {
      ASSIGN_OR_RETURN(boltdb::Bucket b, tx.GetBucket(kBucket));
      return b.ForEach([&](std::string_view k, std::optional<std::string_view>) {
        keys.emplace_back(k);
        return Error();
      });
    }));
    return keys;
  }
  // Needs the bucket to be there already; a missing one makes GetBucket fail and the assertion
  // with it.
  void PutRaw(const std::string& key, const std::string& value) {
    ASSERT_FALSE(db_->Update([&](boltdb::Tx& tx) -> Error {
      ASSIGN_OR_RETURN(boltdb::Bucket b, tx.GetBucket(kBucket));
      return b.Put(key, value);
    }));
  }

  std::string dir_;
  MoveRecords moves_;
  std::unique_ptr<boltdb::Db> db_;
  std::unique_ptr<Store> store_;
};

std::vector<std::uint64_t> Ids(const std::vector<GamePtr>& games) {
  std::vector<std::uint64_t> ids;
  for (const GamePtr& g : games) ids.push_back(g->AppID());
  return ids;
}

TEST_F(StoreTest, SaveListRestartAndDelete) {
  // Planted to show that saving, listing and deleting games leave the bucket's other records
  // alone.
  PutRaw("android_sc:7", "{\"PendingDesktop\":true}");
  GamePtr g5 = NewPC(5), g100 = NewPC(100), g30 = NewPC(30);
  ASSERT_FALSE(store_->Save({g5, g100, g30}));
  Restart();

  Result<std::vector<GamePtr>> listed = store_->List();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(Ids(*listed), (std::vector<std::uint64_t>{5, 30, 100}));
  EXPECT_EQ((*listed)[1]->PC()->Name(), "game 30");
  // Keys sort as text in the bucket.
  EXPECT_EQ(StoredKeys(), (std::vector<std::string>{"100", "30", "5", "android_sc:7"}));

  Result<PCGamePtr> pc = store_->GetPC(30);
  ASSERT_TRUE(pc.has_value());
  // The PC part is all this game has, so removing it makes Save delete the record and the cache
  // entry.
  ASSERT_FALSE(store_->DelPC({*pc}));
  Result<GamePtr> gone = store_->Get(30);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(errors::Is(gone.error(), boltdb::ErrNotFound));
  EXPECT_EQ(StoredKeys(), (std::vector<std::string>{"100", "5", "android_sc:7"}));

  Restart();
  EXPECT_EQ(Ids(*store_->List()), (std::vector<std::uint64_t>{5, 100}));
  EXPECT_FALSE(store_->Get(30).has_value());
  EXPECT_EQ(StoredKeys(), (std::vector<std::string>{"100", "5", "android_sc:7"}));
}

// GetOrNew caches without writing: the game is listed and handed out again as the same object, yet
// it is gone once the store is rebuilt.
TEST_F(StoreTest, NewGameIsListedButSurvivesOnlyWhenSaved) {
  GamePtr g = NewPC(9);
  EXPECT_EQ(Ids(*store_->List()), std::vector<std::uint64_t>{9});
  auto again = store_->GetOrNew(9);
  EXPECT_FALSE(again->second);
  EXPECT_EQ(again->first, g);
  Restart();
  EXPECT_TRUE(store_->List()->empty());
}

TEST_F(StoreTest, EmptySaveSucceedsAtOnce) {
  ASSERT_FALSE(store_->Save({}));
  ASSERT_FALSE(store_->SavePC({}));
  ASSERT_FALSE(store_->DelPC({}));
}

TEST_F(StoreTest, NewObjectTakesOverTheManagedDirectory) {
  GamePtr old = NewPC(11);
  old->PC()->SetManagedInstallDir("/Volumes/B/g11");
  old->PC()->SetInstallDisk("/Volumes/B");
  old->PC()->SetInstallFolderName("g11");
  ASSERT_FALSE(store_->Save({old}));
  // Built by hand and not through GetOrNew, so it is a different object from the cached one, and
  // it has neither a managed directory nor a local install. That is the case in which Save copies
  // disk, folder name and directory from the old object.
  GameRecord fresh;
  fresh.set_app_id(11);
  fresh.mutable_pc_game()->set_status(Game_Status_READY_TO_PLAY);
  GamePtr replacement = NewGameFromProto(fresh);
  ASSERT_FALSE(store_->Save({replacement}));
  EXPECT_EQ(*store_->Get(11), replacement);
  EXPECT_EQ(replacement->PC()->ManagedInstallDir(), "/Volumes/B/g11");
  // The check above saw the live object; after reopening, the folder name can only come from the
  // written record.
  Restart();
  EXPECT_EQ((*store_->Get(11))->PC()->InstallFolderName(), "g11");
}

TEST_F(StoreTest, UpdateGamesSavesWhatTheFunctionReturns) {
  ASSERT_FALSE(store_->Save({NewPC(1), NewPC(2)}));
  ASSERT_FALSE(store_->UpdateGames([](const std::vector<GamePtr>& all) {
    std::vector<GamePtr> out;
    for (const GamePtr& g : all) {
      // Only game 2 is returned, so only it is written in this call.
      if (g->AppID() == 2) {
        g->SetSteamAppID(700);
        out.push_back(g);
      }
    }
    return Result<std::vector<GamePtr>>(out);
  }));
  // An error from the function must come back to the caller instead of being taken as nothing to
  // save.
  Error failed =
      store_->UpdateGames([](const std::vector<GamePtr>&) -> Result<std::vector<GamePtr>> {
        return Fail(errors::New("no"));
      });
  EXPECT_TRUE(failed);
  Restart();
  EXPECT_EQ((*store_->Get(2))->SteamAppID(), 700u);
}

TEST_F(StoreTest, MigrateKeepsTheFolders) {
  GamePtr g = NewPC(100);
  g->PC()->SetMiniHandoffID("handoff");
  ASSERT_FALSE(store_->Save({g}));
  // Noted before the move, when the folder still follows the current app id, 100.
  const std::string install = g->PC()->InstallDir();
  EXPECT_EQ(install, dir_ + "/data/games/100");

  Result<GamePtr> moved = store_->MigratePCGame(100, 200);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(*moved, g);
  EXPECT_TRUE(errors::Is(store_->Get(100).error(), boltdb::ErrNotFound));
  EXPECT_EQ(*store_->Get(200), g);
  EXPECT_EQ(g->AppID(), 200u);
  EXPECT_EQ(g->MigrateFromAppID(), 100u);
  EXPECT_EQ(g->PC()->MiniHandoffID(), "");
  EXPECT_EQ(g->PC()->InstallDir(), dir_ + "/data/games/100");
  EXPECT_EQ(g->PC()->SupportDir(), dir_ + "/data/support/100");
  // Equal ids return the game as it is, before the move records are looked at.
  EXPECT_EQ(*store_->MigratePCGame(200, 200), g);
  // Nothing is left under 100 after the first move, so the lookup of the source fails.
  EXPECT_TRUE(errors::Is(store_->MigratePCGame(100, 300).error(), boltdb::ErrNotFound));

  Restart();
  EXPECT_FALSE(store_->Get(100).has_value());
  GamePtr back = *store_->Get(200);
  EXPECT_EQ(back->Proto().migrate_from_app_id(), 100u);
  EXPECT_EQ(back->PC()->InstallDir(), dir_ + "/data/games/100");
  EXPECT_EQ(back->PC()->MiniHandoffID(), "");
  EXPECT_EQ(StoredKeys(), std::vector<std::string>{"200"});

  // A second re-keying keeps the first migrate-from id.
  ASSERT_TRUE(store_->MigratePCGame(200, 250).has_value());
  // The record already carries 100 from the first move, so the step from 200 to 250 does not
  // replace it with 200.
  EXPECT_EQ(back->MigrateFromAppID(), 100u);
}

TEST_F(StoreTest, MigrateRespectsMoveRecords) {
  ASSERT_FALSE(store_->Save({NewPC(100)}));
  // No game has id 200; the leftover move record alone must be enough to refuse.
  MoveRecord target;
  target.TaskID = "move-1";
  target.AppID = 200;
  ASSERT_FALSE(moves_.Save(target));
  Result<GamePtr> refused = store_->MigratePCGame(100, 200);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), ErrTargetHasRelocation));
  EXPECT_EQ(refused.error().message(), "target App ID has relocation files to clean up");
  EXPECT_TRUE(store_->Get(100).has_value());
  // The refusal comes before the transaction, so the stored key is still the old one.
  EXPECT_EQ(StoredKeys(), std::vector<std::string>{"100"});

  // The source's record moves with the game.
  ASSERT_FALSE(moves_.Delete(200, "move-1"));
  MoveRecord source;
  source.TaskID = "move-2";
  source.AppID = 100;
  ASSERT_FALSE(moves_.Save(source));
  ASSERT_TRUE(store_->MigratePCGame(100, 200).has_value());
  EXPECT_FALSE(moves_.Get(100).has_value());
  // The id inside the record must follow its key, or the next re-keying would fail with a
  // mismatch.
  EXPECT_EQ(moves_.Get(200)->AppID, 200u);
}

TEST_F(StoreTest, MigrateNeverOverwritesAnotherGame) {
  GamePtr a = NewPC(100);
  auto b = store_->GetOrNew(200);
  // The target has only an Android part, which shows that a game without a PC part is protected
  // too.
  b->first->Android()->SetStatus(Game_Status_READY_TO_PLAY);
  b->first->Android()->SetPackageName("com.example.b");
  ASSERT_FALSE(store_->Save({a, b->first}));
  Result<GamePtr> refused = store_->MigratePCGame(100, 200);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), ErrTargetHoldsAnotherGame));
  Restart();
  EXPECT_EQ((*store_->Get(200))->Android()->PackageName(), "com.example.b");
  EXPECT_TRUE(store_->Get(100).has_value());
}

TEST_F(StoreTest, FailedReadIsNoEmptyLibraryAndNothingIsOverwritten) {
  ASSERT_FALSE(store_->Save({NewPC(5)}));
  store_.reset();
  // Only closed, not destroyed: the new store below refers to this same object, which is opened
  // again later.
  ASSERT_FALSE(db_->Close());
  // The database is not open: the read fails.
  store_ = std::make_unique<Store>(*db_, moves_);
  Result<GamePtr> got = store_->Get(5);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), boltdb::ErrDatabaseNotOpen));
  // An empty list here would pass a failed read off as a library without games.
  EXPECT_FALSE(store_->List().has_value());
  EXPECT_FALSE(store_->GetOrNew(5).has_value());
  // Opened again, the next operation reads again and finds the game.
  ASSERT_FALSE(boltdb::InitDatabase(*db_, dir_ + "/lumora.db"));
  // The same store succeeds now, because a failed fill does not set the flag that marks the cache
  // as loaded.
  EXPECT_EQ((*store_->Get(5))->PC()->Name(), "game 5");
}

TEST_F(StoreTest, UndecodableRecordIsSkippedAndTheNextSaveWritesOverIt) {
  const std::string junk("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11);
  PutRaw("8", junk);
  // Saving another game fills the cache, which must get past the bad record without failing.
  ASSERT_FALSE(store_->Save({NewPC(9)}));
  Restart();
  EXPECT_TRUE(errors::Is(store_->Get(8).error(), boltdb::ErrNotFound));
  EXPECT_EQ(Ids(*store_->List()), std::vector<std::uint64_t>{9});
  // The id counts as unknown: a new game takes it, and its save writes over
  // the bytes that did not decode.
  auto fresh = store_->GetOrNew(8);
  ASSERT_TRUE(fresh.has_value());
  // True means the id was unknown, even though the bucket still holds bytes under that key.
  EXPECT_TRUE(fresh->second);
  fresh->first->PC()->SetStatus(Game_Status_READY_TO_PLAY);
  fresh->first->PC()->SetName("game 8");
  ASSERT_FALSE(store_->Save({fresh->first}));
  Restart();
  EXPECT_EQ((*store_->Get(8))->PC()->Name(), "game 8");
  EXPECT_EQ(Ids(*store_->List()), (std::vector<std::uint64_t>{8, 9}));
}

TEST_F(StoreTest, MissingBucketFailsTheSave) {
  ASSERT_FALSE(store_->Save({NewPC(3)}));
  // The first save has already filled the cache, so taking the bucket away affects only the coming
  // write.
  ASSERT_FALSE(db_->Update([](boltdb::Tx& tx) -> Error { return tx.DeleteBucket(kBucket); }));
  GamePtr g = NewPC(4);
  Error err = store_->Save({g});
  EXPECT_TRUE(errors::Is(err, ErrGameRecordsMissing));
  // The cache is unchanged: 4 is still the unsaved new object.
  EXPECT_EQ(*store_->Get(4), g);
}

TEST_F(StoreTest, ConcurrentSettersWhileSaving) {
  GamePtr g = NewPC(77);
  ASSERT_FALSE(store_->Save({g}));
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    // The writer number is captured by value, because the loop variable changes while the threads
    // run.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        PCGamePtr pc = g->PC();
        pc->Composer()->Stats()->Download()->SetProcessed(i);
        pc->Composer()->SetStatus(apis::lumpc::m::Composer::DOING);
        // Which writer finishes last is open, so the final version may be 299, 1299 or 2299 and is
        // not checked.
        pc->SetVersion(std::to_string(w * 1000 + i));
      }
    });
  }
  std::thread saver([&] {
    // Keeps taking snapshots while the setters run, so that the game's locking is really
    // exercised.
    while (!done.load()) {
      EXPECT_FALSE(store_->Save({g}));
      (void)g->Proto();
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  saver.join();
  // The saver's last snapshot may have been taken before the final writes, so one more save is
  // needed after the threads have ended.
  ASSERT_FALSE(store_->Save({g}));
  Restart();
  // Whichever writer comes last, its own last value is 299, so the outcome does not depend on
  // scheduling.
  EXPECT_EQ((*store_->Get(77))->PC()->Composer()->Stats()->Download()->Processed(), 299u);
}

}  // namespace
}  // namespace lumora::records::game_repo
