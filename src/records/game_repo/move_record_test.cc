/*
 * Checks the ownership rule of the move-record table, that records cross it only as copies, and
 * that re-keying changes both the key and the stored id. The tests build their own local tables,
 * so they leave nothing behind for the last one, which needs the process-wide table to be
 * untouched.
 */
#include "records/game_repo/move_record.h"

#include <gtest/gtest.h>

#include "core/boltdb/boltdb.h"

namespace lumora::records::game_repo {
namespace {

MoveRecord Record(std::uint64_t app, const std::string& task) {
  MoveRecord r;
  r.TaskID = task;
  r.AppID = app;
  platform::relocationfs::Tree t;
  t.path = "/Volumes/A/games/1";
  // One entry inside the tree gives the copy test something nested to alter.
  t.entries.push_back({.path = "bin/game", .bytes = 10});
  r.SourceGame = t;
  r.TargetDir = "/Volumes/B/games/1";
  return r;
}

TEST(MoveRecordTest, OwnershipByTask) {
  MoveRecords table;
  ASSERT_FALSE(table.Save(Record(1, "t1")));
  MoveRecord again = Record(1, "t1");
  again.Reason = "busy";
  ASSERT_FALSE(table.Save(again));
  EXPECT_EQ(table.Get(1)->Reason, "busy");
  // The refused save must also leave the stored record alone, hence the check of the task id after
  // it.
  EXPECT_TRUE(errors::Is(table.Save(Record(1, "t2")), ErrRelocationOwnershipChanged));
  EXPECT_EQ(table.Get(1)->TaskID, "t1");

  EXPECT_TRUE(errors::Is(table.Delete(1, "t2"), ErrRelocationCleanupTaskChanged));
  EXPECT_TRUE(table.Get(1).has_value());
  // No record has id 99, so the foreign task id is never compared and the call succeeds.
  EXPECT_FALSE(table.Delete(99, "t2"));
  EXPECT_FALSE(table.Delete(1, "t1"));
  Result<MoveRecord> gone = table.Get(1);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(errors::Is(gone.error(), core::boltdb::ErrNotFound));
}

TEST(MoveRecordTest, CopiesBothWays) {
  MoveRecords table;
  MoveRecord mine = Record(2, "t");
  ASSERT_FALSE(table.Save(mine));
  // A copy that shared its entry list with the table would let this change show up in the stored
  // record.
  mine.SourceGame->entries[0].path = "changed";
  EXPECT_EQ(table.Get(2)->SourceGame->entries[0].path, "bin/game");

  MoveRecord got = *table.Get(2);
  got.SourceGame->entries.clear();
  std::vector<MoveRecord> listed = table.List();
  ASSERT_EQ(listed.size(), 1u);
  listed[0].SourceGame->entries[0].path = "x";
  EXPECT_EQ(table.Get(2)->SourceGame->entries.size(), 1u);
  EXPECT_EQ(table.Get(2)->SourceGame->entries[0].path, "bin/game");
}

TEST(MoveRecordTest, RekeyMovesTheRecord) {
  MoveRecords table;
  ASSERT_FALSE(table.Save(Record(3, "t")));
  {
    // RekeyLocked does no locking itself; the block ends the lock before Get takes it again, which
    // would otherwise deadlock.
    std::unique_lock lock(table.Mutex());
    table.RekeyLocked(3, 4);
  }
  EXPECT_FALSE(table.Get(3).has_value());
  EXPECT_EQ(table.Get(4)->AppID, 4u);
}

TEST(MoveRecordTest, ProcessTableStartsEmpty) { EXPECT_TRUE(ListMoveRecords().empty()); }

}  // namespace
}  // namespace lumora::records::game_repo
