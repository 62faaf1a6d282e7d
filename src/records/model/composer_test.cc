/*
 * Checks the live status objects against the messages they are built from and turn into. Most
 * tests load a Composer, change it through its setters and inspect a fresh Proto; the last one
 * does this from eight threads at once. Two kinds of emptiness matter throughout: a composer built
 * from null has no stats at all, while SetStats with null gives it four zero entries.
 */
#include "records/model/composer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lumora::records::model {
namespace {

using M = apis::lumpc::m::Composer;

TEST(ComposerTest, FromNothingHasNoStats) {
  ComposerPtr c = NewComposerFromProto(nullptr);
  EXPECT_EQ(c->Action(), M::NONE);
  EXPECT_EQ(c->Status(), M::UNKNOWN);
  EXPECT_EQ(c->Stats(), nullptr);
  EXPECT_EQ(c->Error(), nullptr);
  M m = c->Proto();
  EXPECT_FALSE(m.has_stats());
  EXPECT_FALSE(m.has_error());
}

// The message exists but has no stats, which is a different case from a null message: the composer
// gets a stats object, and its four zero entries are present in the output.
TEST(ComposerTest, FromMessageWithoutStatsGetsFourZeroEntries) {
  M in;
  in.set_action(M::UPDATE);
  in.set_status(M::PAUSED);
  ComposerPtr c = NewComposerFromProto(&in);
  ASSERT_NE(c->Stats(), nullptr);
  M m = c->Proto();
  EXPECT_EQ(m.action(), M::UPDATE);
  EXPECT_EQ(m.status(), M::PAUSED);
  ASSERT_TRUE(m.has_stats());
  EXPECT_TRUE(m.stats().has_verify());
  EXPECT_TRUE(m.stats().has_download());
  EXPECT_TRUE(m.stats().has_install());
  EXPECT_TRUE(m.stats().has_dependency());
  EXPECT_EQ(m.stats().download().total(), 0u);
}

TEST(ComposerTest, ResumesStoredCountsSpeedsAndError) {
  M in;
  in.set_action(M::INSTALL);
  in.set_status(M::FAILED);
  // Only download is filled in, so the test also shows that a partly filled stats message loads
  // without losing the other entries.
  in.mutable_stats()->mutable_download()->set_processed(7);
  in.mutable_stats()->mutable_download()->set_total(9);
  in.mutable_stats()->set_network_recv_speed_bps(11);
  in.mutable_stats()->set_disk_write_speed_bps(12);
  in.mutable_error()->set_code(1001);
  in.mutable_error()->set_reason("net");
  ComposerPtr c = NewComposerFromProto(&in);
  M m = c->Proto();
  EXPECT_EQ(m.stats().download().processed(), 7u);
  EXPECT_EQ(m.stats().download().total(), 9u);
  EXPECT_TRUE(m.stats().has_verify());  // absent entries start at zero
  EXPECT_EQ(m.stats().network_recv_speed_bps(), 11u);
  EXPECT_EQ(m.stats().disk_write_speed_bps(), 12u);
  EXPECT_EQ(m.error().code(), 1001u);
  EXPECT_EQ(m.error().reason(), "net");
}

TEST(ComposerTest, SetStatsNoneGivesZeroStats) {
  M in;
  // The 5 is there to be lost. It would still show below if null kept the old stats object instead
  // of replacing it.
  in.mutable_stats()->mutable_install()->set_processed(5);
  ComposerPtr c = NewComposerFromProto(&in);
  c->SetStats(nullptr);
  M m = c->Proto();
  EXPECT_TRUE(m.stats().has_verify());
  EXPECT_TRUE(m.stats().has_dependency());
  EXPECT_EQ(m.stats().install().processed(), 0u);
  EXPECT_EQ(m.stats().network_recv_speed_bps(), 0u);
}

TEST(ComposerTest, AbsentProgressIsLeftOut) {
  ComposerPtr c = NewComposerFromProto(nullptr);
  // Needed first: a composer built from null has no stats, and the next line would dereference a
  // null pointer.
  c->SetStats(nullptr);
  c->Stats()->SetVerify(nullptr);
  M m = c->Proto();
  EXPECT_FALSE(m.stats().has_verify());
  EXPECT_TRUE(m.stats().has_download());
  EXPECT_TRUE(m.stats().has_install());
  EXPECT_TRUE(m.stats().has_dependency());
}

TEST(ComposerTest, SetPreparingClearsTheErrorOnly) {
  M in;
  in.set_action(M::VERIFY);
  in.set_status(M::FAILED);
  // The count of 3 and the VERIFY action are markers that must come through SetPreparing
  // unchanged, while the status and the error do not.
  in.mutable_stats()->mutable_verify()->set_processed(3);
  in.mutable_error()->set_code(2);
  ComposerPtr c = NewComposerFromProto(&in);
  c->SetPreparing();
  M m = c->Proto();
  EXPECT_EQ(m.status(), M::PREPARING);
  EXPECT_EQ(m.action(), M::VERIFY);
  EXPECT_FALSE(m.has_error());
  EXPECT_EQ(m.stats().verify().processed(), 3u);
}

TEST(ComposerTest, NoneGivesNoneAtEveryLevel) {
  EXPECT_EQ(ComposerProto(nullptr), nullptr);
  EXPECT_EQ(ComposerStatsProto(nullptr), nullptr);
  EXPECT_EQ(ProgressProto(nullptr), nullptr);
}

TEST(ComposerTest, CountsWrittenInPlaceShowInTheNextProto) {
  ComposerPtr c = NewComposerFromProto(nullptr);
  c->SetStats(nullptr);
  // This is the live object the composer's stats refer to, not a copy, so the two writes below
  // need no call to store them back.
  ProgressPtr d = c->Stats()->Download();
  d->SetProcessed(40);
  d->SetTotal(100);
  M m = c->Proto();
  EXPECT_EQ(m.stats().download().processed(), 40u);
  EXPECT_EQ(m.stats().download().total(), 100u);
}

TEST(ComposerTest, MessagesShareNothingWithTheLiveObject) {
  ComposerPtr c = NewComposerFromProto(nullptr);
  ErrorMessage e;
  e.set_reason("first");
  c->SetError(e);
  M m = c->Proto();
  // The edit goes to the message's own copy of the error. Both the held record and a second Proto
  // must still say "first".
  m.mutable_error()->set_reason("changed");
  EXPECT_EQ(c->Error()->reason(), "first");
  EXPECT_EQ(c->Proto().error().reason(), "first");
}

// Writers change counts, speeds, status, error and whole stats while readers
// build messages; run under the sanitizer builds this must stay clean, and
// every message must be whole (stats with four entries once set).
TEST(ComposerTest, ConcurrentSettersAndSnapshots) {
  ComposerPtr c = NewComposerFromProto(nullptr);
  // Must come before the threads start: writers dereference Stats() and readers assert has_stats()
  // from their first round.
  c->SetStats(nullptr);
  std::atomic<int> writers_done{0};
  constexpr int kWriters = 4, kReaders = 4, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        // Fetched anew in each round because another writer may replace the stats. The local
        // reference keeps a replaced object alive, so late writes land on a detached object
        // instead of freed memory.
        ComposerStatsPtr s = c->Stats();
        s->Download()->SetProcessed(i);
        s->Download()->SetTotal(kRounds);
        s->SetNetworkRecvSpeedBps(i);
        c->SetStatus(i % 2 ? M::DOING : M::PAUSED);
        c->SetAction(M::INSTALL);
        // Staggers the writers: writer 0 sets an error in rounds 0, 50, 100 and writer 3 in rounds
        // 3, 53, 103. That makes 40 errors per writer, mixed with the clearing done by
        // SetPreparing.
        if (i % 50 == w) {
          ErrorMessage e;
          e.set_code(i);
          c->SetError(e);
        }
        if (i % 97 == 0) c->SetPreparing();
        if (i % 211 == 0) c->SetStats(NewComposerStatsFromProto(nullptr));
        // Swaps in another Progress but not null, so the readers' has_verify() check must hold
        // throughout. In round 0 the line above has just replaced the composer's stats, so this
        // one changes the detached object.
        if (i % 301 == 0) s->SetVerify(std::make_shared<Progress>(1, 2));
      }
      writers_done.fetch_add(1);
    });
  }
  std::atomic<long> snapshots{0};
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      // Readers go on until the writers have finished and 100 snapshots exist. The second
      // condition keeps the final check valid even if the writers finish before the readers get
      // going.
      while (writers_done.load() < kWriters || snapshots.load() < 100) {
        M m = c->Proto();
        ASSERT_TRUE(m.has_stats());
        ASSERT_TRUE(m.stats().has_download());
        ASSERT_TRUE(m.stats().has_verify());
        // The local pointer keeps the record alive while code() reads it, even if a writer clears
        // or replaces the error meanwhile.
        if (ErrorPtr e = c->Error()) (void)e->code();
        snapshots.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(snapshots.load(), 100);
}

}  // namespace
}  // namespace lumora::records::model
