/*
 * Exercises the scoring rules and the write passes against target files held in memory, without
 * touching a disk. The scoring tests feed a FileScore directly and compare its score and chosen
 * ids with hand-worked values. The writer tests buffer contents through AddChunk or a queue, then
 * either call ProcessFiles, so that the result of a single pass can be checked, or call Run where
 * closing the queue, a failure or the release of a producer matters. What a pass wrote is read
 * back from the batches the file recorded, in order. Registering a file with AddFile comes before
 * its chunks, except where dropping an unregistered file's chunk is the point.
 */
#include "composer/chunk_writer/chunk_writer.h"

#include <atomic>
#include <chrono>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "composer/bufpool/bufpool.h"
#include "composer/pb/manifest.pb.h"

namespace lumora::composer::chunk_writer {
namespace {

using namespace std::chrono_literals;

// A target file in memory: `ids[i]` at entry i; records every batch.
class MemFile : public WriterFile {
 public:
  // `present` holds entry indexes, but presence is stored by id: with a repeated id, marking one
  // of its entries makes the others count as installed too.
  MemFile(std::string name, std::vector<std::string> ids, std::set<std::size_t> present = {})
      : name_(std::move(name)) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      pb::Chunk c;
      c.set_id(ids[i]);
      c.set_uncompressed_size(10);
      chunks_.push_back(c);
      if (present.count(i)) written_.insert(ids[i]);
    }
  }
  std::string FileName() const override { return name_; }
  // The pointers refer into chunks_, which is filled in the constructor and not changed
  // afterwards, so they hold for the file's lifetime and need no lock.
  std::vector<const pb::Chunk*> Chunks() const override {
    std::vector<const pb::Chunk*> out;
    for (const auto& c : chunks_) out.push_back(&c);
    return out;
  }
  bool IsChunkInstalled(std::string_view id) const override {
    std::lock_guard l(mu_);
    return written_.count(std::string(id)) != 0;
  }
  std::uint64_t ChunkInstallSize(std::string_view) const override { return 10; }
  // A failing call returns before anything is recorded, so neither the installed ids nor Batches()
  // change. A successful call adds one element, with the ids in the order the writer passed them.
  Error WriteChunks(const std::vector<ChunkContent>& batch) override {
    std::lock_guard l(mu_);
    if (fail_) return errors::New("disk full");
    std::vector<std::string> ids;
    for (const auto& c : batch) {
      ids.push_back(c.id);
      written_.insert(c.id);
    }
    batches_.push_back(ids);
    return nullptr;
  }
  // Walks entries rather than counting ids, so a repeated id needs to be written only once to
  // satisfy all of its entries. A file without entries reports complete.
  bool IsInstalled() const override {
    std::lock_guard l(mu_);
    for (const auto& c : chunks_) {
      if (!written_.count(c.id())) return false;
    }
    return true;
  }
  // Returns a copy made under the lock, so a test can inspect it while a write may still add to
  // the original.
  std::vector<std::vector<std::string>> Batches() const {
    std::lock_guard l(mu_);
    return batches_;
  }
  // Set this before the file can be written: WriteChunks reads it under mu_, but the tests assign
  // it without the lock.
  bool fail_ = false;

 private:
  std::string name_;
  std::vector<pb::Chunk> chunks_;
  // Guards written_ and batches_, which write tasks change while the test thread reads them;
  // mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::set<std::string> written_;
  std::vector<std::vector<std::string>> batches_;
};

std::vector<std::string> Ids(std::size_t n, const std::string& prefix = "c") {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

// Half-open: Range(0, 10) gives 0 to 9, and from >= to gives an empty set.
std::set<std::size_t> Range(std::size_t from, std::size_t to) {
  std::set<std::size_t> s;
  for (std::size_t i = from; i < to; ++i) s.insert(i);
  return s;
}

TEST(FileScoreTest, ScoreCases) {
  struct Case {
    const char* what;
    std::size_t n;
    std::set<std::size_t> written;
    std::vector<std::size_t> downloaded;
    std::uint64_t score;
    // Entry indexes expected from HighestScoreChunkIDs; the comparison is ordered, so list them in
    // entry order.
    std::vector<std::size_t> candidates;
  };
  // Worked values: in the second row the front run covers 0 to 2 across written entry 1 and stops
  // at missing 3, giving 100 + 2. In the fourth, entries 2 and 3 give only 2·2 = 4, so the eight
  // entries 5 to 12 win with 8. In the fifth, entry 0 is missing, so the longest run, 3 and 4,
  // scores 2 and entry 6 is left out.
  const std::vector<Case> cases = {
      {"front run to the end", 5, {}, {0, 1, 2, 3, 4}, 205, {0, 1, 2, 3, 4}},
      {"front run over written entries", 6, {1}, {0, 2}, 102, {0, 2}},
      {"front run of two", 6, {}, {0, 1}, 4, {0, 1}},
      {"longer run elsewhere",
       15,
       {0, 1},
       {2, 3, 5, 6, 7, 8, 9, 10, 11, 12},
       8,
       {5, 6, 7, 8, 9, 10, 11, 12}},
      {"first not written is missing", 10, {}, {3, 4, 6}, 2, {3, 4}},
      {"nothing buffered", 4, {}, {}, 0, {}},
  };
  for (const Case& c : cases) {
    const auto ids = Ids(c.n);
    MemFile f("f", ids, c.written);
    FileScore s(f);
    std::vector<std::string> d;
    for (std::size_t i : c.downloaded) d.push_back(ids[i]);
    s.SetChunkState(ChunkState::kDownloaded, d);
    EXPECT_EQ(s.Score(), c.score) << c.what;
    std::vector<std::string> want;
    for (std::size_t i : c.candidates) want.push_back(ids[i]);
    EXPECT_EQ(s.HighestScoreChunkIDs(), want) << c.what;
  }
}

TEST(FileScoreTest, GrowingFrontRunReachesEight) {
  const auto ids = Ids(20);
  MemFile f("f", ids, Range(0, 10));
  FileScore s(f);
  std::vector<std::uint64_t> scores;
  for (std::size_t i = 10; i < 14; ++i) {
    s.SetChunkState(ChunkState::kDownloaded, {ids[i]});
    scores.push_back(s.Score());
  }
  // The ten written entries lie before the first unwritten one, so they are not part of the front
  // run and earn no 100 bonus; each new entry adds 2, and the fourth reaches kWritableScore
  // exactly.
  EXPECT_EQ(scores, (std::vector<std::uint64_t>{2, 4, 6, 8}));
}

TEST(ChunkWriterTest, PassesWriteFrontRunsAndFallBackAfterASecond) {
  // Time moves only through Advance, so the steps meant to fall within one second do so however
  // slowly the test runs.
  core::clock::ManualClock clock;
  int finished_files = 0;
  std::vector<std::string> reported;
  std::mutex mu;
  ChunkWriter w(
      [&](const FilePtr&, const std::string& id, std::uint64_t) {
        std::lock_guard l(mu);
        reported.push_back(id);
      },
      [&](const FilePtr&) { ++finished_files; }, clock);
  const auto ids = Ids(20);
  auto f = std::make_shared<MemFile>("f", ids, Range(0, 10));
  w.AddFile(f);
  // The first pass finds the zero time and writes the best file at once.
  w.AddChunk(Context::Background(), f, ids[15], "x");
  // Entry 10 is missing, so entry 15 scores just 1 and is written by the fallback, not by its
  // score.
  ASSERT_FALSE(w.ProcessFiles());
  ASSERT_EQ(f->Batches().size(), 1u);
  // Within a second, 10..13 are held until the fourth makes the score 8.
  for (std::size_t i = 10; i < 14; ++i) {
    w.AddChunk(Context::Background(), f, ids[i], "x");
    ASSERT_FALSE(w.ProcessFiles());
    // Scores run 2, 4, 6, 8. Entry 15 is already written, but missing entry 14 ends the front run
    // before it, so it cannot lift the score to the 100 range early.
    EXPECT_EQ(f->Batches().size(), i < 13 ? 1u : 2u);
  }
  EXPECT_EQ(f->Batches()[1], (std::vector<std::string>{ids[10], ids[11], ids[12], ids[13]}));
  // A scattered chunk is not writable; after a second it is written anyway.
  w.AddChunk(Context::Background(), f, ids[18], "x");
  ASSERT_FALSE(w.ProcessFiles());
  EXPECT_EQ(f->Batches().size(), 2u);
  clock.Advance(1100ms);
  ASSERT_FALSE(w.ProcessFiles());
  EXPECT_EQ(f->Batches().size(), 3u);
  EXPECT_EQ(w.PendingCount(), 0);
  // Entries 14, 16, 17 and 19 never arrive, so the file stays incomplete.
  EXPECT_EQ(finished_files, 0);
}

TEST(ChunkWriterTest, RunWritesEverythingRepeatedIdOnceAndDropsUnregistered) {
  std::vector<std::string> reported;
  std::vector<std::string> done_files;
  std::mutex mu;
  ChunkWriter w(
      [&](const FilePtr&, const std::string& id, std::uint64_t) {
        std::lock_guard l(mu);
        reported.push_back(id);
      },
      [&](const FilePtr& f) {
        std::lock_guard l(mu);
        done_files.push_back(f->FileName());
      });
  std::vector<std::string> ids = {"a", "b", "a", "c"};
  auto f = std::make_shared<MemFile>("f", ids);
  auto stranger = std::make_shared<MemFile>("stranger", Ids(2));
  w.AddFile(f);
  ctxx::Chan<ChunkWriteTask> q(100);
  auto run = std::async(std::launch::async, [&] { return w.Run(Context::Background(), q); });
  ASSERT_FALSE(q.Send(Context::Background(), ChunkWriteTask{stranger, "c0", "x"}));
  for (const char* id : {"c", "a", "a", "b"}) {
    ASSERT_FALSE(q.Send(Context::Background(), ChunkWriteTask{f, id, "x"}));
  }
  // Run returns without error only after the queue is closed and drained; without this, run.get()
  // would block.
  q.Close();
  Error err = run.get();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(f->IsInstalled());
  EXPECT_TRUE(stranger->Batches().empty());
  std::multiset<std::string> got(reported.begin(), reported.end());
  // "a" is reported once, unless it arrived again after being written.
  EXPECT_EQ(got.count("b"), 1u);
  EXPECT_EQ(got.count("c"), 1u);
  EXPECT_GE(got.count("a"), 1u);
  EXPECT_EQ(done_files, std::vector<std::string>{"f"});
  EXPECT_EQ(w.ScoreOf("f"), nullptr);
  EXPECT_EQ(w.PendingCount(), 0);
}

TEST(ChunkWriterTest, DuplicateBufferedContentCountsOnce) {
  ChunkWriter w(nullptr, nullptr);
  auto f = std::make_shared<MemFile>("f", std::vector<std::string>{"a", "b", "a"});
  w.AddFile(f);
  w.AddChunk(Context::Background(), f, "a", "1");
  w.AddChunk(Context::Background(), f, "a", "2");
  // The second content replaces the first under the same id, so the count stays at 1, while the
  // two entries carrying "a" both change state.
  EXPECT_EQ(w.PendingCount(), 1);
  auto s = w.ScoreOf("f");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->State(0), ChunkState::kDownloaded);
  EXPECT_EQ(s->State(2), ChunkState::kDownloaded);
}

TEST(ChunkWriterTest, FailedWriteEndsRun) {
  ChunkWriter w(nullptr, nullptr);
  auto f = std::make_shared<MemFile>("f", Ids(2));
  f->fail_ = true;
  w.AddFile(f);
  ctxx::Chan<ChunkWriteTask> q(100);
  // Both tasks are queued before Run starts, and the capacity of 100 means neither TrySend finds
  // the queue full.
  ASSERT_TRUE(q.TrySend(ChunkWriteTask{f, "c0", "x"}));
  ASSERT_TRUE(q.TrySend(ChunkWriteTask{f, "c1", "x"}));
  Error err = w.Run(Context::Background(), q);  // the queue stays open
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "disk full");
}

// A producer blocked at the limit is released when the writer stops and when
// its context ends, rather than waiting forever.
TEST(ChunkWriterTest, BlockedProducerIsReleased) {
  for (bool by_cancel : {false, true}) {
    ChunkWriter w(nullptr, nullptr);
    const auto ids = Ids(1002);
    auto f = std::make_shared<MemFile>("f", ids);
    w.AddFile(f);
    // Even indexes 0 to 998 make exactly 500 contents, the limit, so this loop itself does not
    // block. With no two adjacent, the best score is 2. The id used below, 1001, is new, so it
    // cannot merely replace a buffered content.
    for (std::size_t i = 0; i < 1000; i += 2) w.AddChunk(Context::Background(), f, ids[i], "x");
    ASSERT_EQ(w.PendingCount(), ChunkWriter::kMaxPending);
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    // The init-capture copies ctx because a C++17 lambda cannot capture a structured binding. The
    // future's destructor waits for the task, so AddChunk ends before the writer, declared
    // earlier, is destroyed; a producer that was never released would hang the test here.
    auto blocked =
        std::async(std::launch::async, [&, ctx = ctx] { w.AddChunk(ctx, f, ids[1001], "x"); });
    EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
    if (by_cancel) {
      cancel();
    } else {
      ctxx::Chan<ChunkWriteTask> q(1);
      q.Close();
      // One last pass writes the chosen run; the writer then stops.
      ASSERT_FALSE(w.Run(Context::Background(), q));
    }
    EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
  }
}

// A MemFile whose first write waits, after announcing itself, until the test
// lets it go.
class GatedFile : public MemFile {
 public:
  using MemFile::MemFile;
  Error WriteChunks(const std::vector<ChunkContent>& batch) override {
    // exchange lets only the first call through the gate; a second set_value or get_future on
    // these promises would throw. The wait comes before MemFile takes its lock, so the file's
    // other methods stay callable meanwhile.
    if (!gated_.exchange(true)) {
      entered.set_value();
      release.get_future().wait();
    }
    return MemFile::WriteChunks(batch);
  }
  std::promise<void> entered;
  std::promise<void> release;

 private:
  std::atomic<bool> gated_{false};
};

// A copy of an already written id that arrives while the write completing its
// file is under way is dropped with the file's score: nothing stays buffered,
// and the finished file is neither written nor reported again.
TEST(ChunkWriterTest, CopyArrivingDuringTheFinishingWriteIsDropped) {
  int finished_files = 0;
  std::multiset<std::string> reported;
  ChunkWriter w([&](const FilePtr&, const std::string& id, std::uint64_t) { reported.insert(id); },
                [&](const FilePtr&) { ++finished_files; });
  auto f = std::make_shared<GatedFile>("f", std::vector<std::string>{"a", "b"});
  w.AddFile(f);
  w.AddChunk(Context::Background(), f, "a", "x");
  w.AddChunk(Context::Background(), f, "b", "x");
  std::future<void> entered = f->entered.get_future();
  auto pass = std::async(std::launch::async, [&] { return w.ProcessFiles(); });
  // From here the batch has been taken and its write is held open, so the copy of "a" is certain
  // to arrive during the write.
  entered.wait();
  std::string copy = bufpool::Take(128 << 10);
  copy.assign(100 << 10, 'a');
  w.AddChunk(Context::Background(), f, "a", std::move(copy));
  // Counts the copy alone: the two contents of the batch under way have already left the count.
  EXPECT_EQ(w.PendingCount(), 1);
  // Sampled while the copy is still buffered, so its return to the pool shows as one more. The
  // one-byte strings of the batch are not expected to add to the count.
  const std::size_t kept = bufpool::Kept();
  f->release.set_value();
  Error err = pass.get();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(f->IsInstalled());
  EXPECT_EQ(w.PendingCount(), 0);
  EXPECT_EQ(w.ScoreOf("f"), nullptr);
  EXPECT_EQ(bufpool::Kept(), kept + 1);  // the dropped copy's memory is kept for reuse
  ASSERT_FALSE(w.ProcessFiles());
  EXPECT_EQ(f->Batches().size(), 1u);
  EXPECT_EQ(finished_files, 1);
  EXPECT_EQ(reported, (std::multiset<std::string>{"a", "b"}));
}

// Once a file's write returns, successful or not, the batch's strings go back
// to the buffer pool.
TEST(ChunkWriterTest, WrittenContentsGoBackToThePool) {
  for (bool fail : {false, true}) {
    ChunkWriter w(nullptr, nullptr);
    auto f = std::make_shared<MemFile>("f", Ids(2));
    f->fail_ = fail;
    w.AddFile(f);
    std::vector<std::string> contents;
    for (int i = 0; i < 2; ++i) {
      contents.push_back(bufpool::Take(128 << 10));
      contents.back().assign(100 << 10, 'c');
    }
    // Sampled after both Take calls, which may themselves draw on kept strings, notably in the
    // second round. The contents are then moved, not copied, into the writer, so the same two
    // buffers are the ones that come back.
    const std::size_t kept = bufpool::Kept();
    for (int i = 0; i < 2; ++i) {
      w.AddChunk(Context::Background(), f, "c" + std::to_string(i), std::move(contents[i]));
    }
    // Both entries are buffered, so the front run reaches the end and scores 202: a single pass
    // takes the two contents in one batch.
    Error err = w.ProcessFiles();
    EXPECT_EQ(static_cast<bool>(err), fail);
    EXPECT_EQ(bufpool::Kept(), kept + 2) << (fail ? "failed write" : "write");
  }
}

}  // namespace
}  // namespace lumora::composer::chunk_writer
