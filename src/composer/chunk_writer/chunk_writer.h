// The chunk writer: buffers chunk contents per target file and writes them in
// passes that favour the front of each file and long runs of adjacent chunks.
//
//   ChunkWriter w(on_chunk, on_file);
//   w.AddFile(file);                       // before any chunk of it is queued
//   ctxx::Chan<ChunkWriteTask> q(100);
//   Error err = w.Run(ctx, q);             // on the owner's task; returns when q is
//                                          // closed and drained, ctx ends, or a pass fails
//
// A target file is any `WriterFile` (the install's chunked file, the
// pre-download cache's data file). Each of its chunk entries has a state:
// written (present on disk), downloaded (buffered here) or missing. After
// every state change a file's score is recomputed:
//   - the front run (from the first entry not written up to the next missing
//     one) scores 200 + d when it reaches the end of the file, 100 + d when it
//     contains written entries, else 2·d (d: downloaded entries in it); a 2·d
//     of at most 8 gives way to the file's longest run of downloaded entries
//     when that run is longer;
//   - when the first entry not written is missing (or all are written), the
//     score is the length of the longest run of downloaded entries.
// The ids of the chosen run (no id twice) are written next.
//
// A file is written as soon as it scores 8 or more; when none does and more
// than one second has passed since the last write ended, the 10 best files
// are written anyway, so that scattered chunks never stay buffered. Up to 10
// files are written at once, each as one function on the CPU workers
// (composer/dyconc/workers.h; a write waits for nothing but the disk), and a
// file is never written twice at the same time: chunks that arrive while it
// is being written are taken with its next write. A file's batch is
// marked written before `WriteChunks`; `onFinishedChunk` follows for every id
// (with the size `ChunkInstallSize` gave before the write) and
// `onFinishedFile` when the file reports complete. The batch's strings go back
// to composer/bufpool once `WriteChunks` returns. A content that arrives for an
// entry already written while its file is being written is buffered as usual;
// when that write completes the file, such contents (copies of what the file
// now holds) are dropped with its score, so the finished file is neither
// written nor reported again. `Run` looks for files to write whenever a chunk
// arrives and whenever a write ends; it looks every 10 ms only while contents
// are buffered that are not worth writing yet (for the one-second fallback).
// `ProcessFiles` is one synchronous pass: each selected file written once.
//
// At most 500 contents are buffered: the receiving task waits while the count
// is at the limit and is woken after every written file and every pass. When
// `Run` returns (or its context ends) the waiting stops and the content is
// dropped, so no producer is left blocked on a writer that stopped. After a
// failed pass `Run` stops its receiving task, waits for it and returns the
// error; the queue's producers are released by their own context, which the
// owner cancels on the error.
//
// A byte budget (composer/dyconc/budget.h) given with `SetByteBudget` gets
// back the size of every content that leaves the writer: written (once its
// `WriteChunks` returned), replaced by a later content for the same id, or
// dropped. The producer takes those bytes from the budget before it makes
// the content, so the budget bounds the bytes buffered here and on the way.
//
// Errors: "chunk %s 不存在" (id in unpadded URL-safe Base64) when a selected
// content is not buffered; a file's `WriteChunks` error unchanged.
//
// Threads: `Run` on one task; `AddChunk` only from `Run`'s receiving task (or,
// in tests, one thread); callbacks run on the CPU workers, for up to 10 files
// at once, and must not wait for other tasks (sends to the pipeline's large
// queues do not). Lock order: the writer's mu before a score's mu.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "composer/ctxx/ctxx.h"
#include "composer/dyconc/budget.h"
#include "composer/pb/forward.h"
#include "composer/safemap/safemap.h"
#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::composer::chunk_writer {

enum class ChunkState : std::uint8_t {
  kWritten = 0,
  kDownloaded = 1,
  kMissing = 2,
};

// One element of a batch handed to a file.
struct ChunkContent {
  std::string id;       // chunk id bytes
  std::string content;  // the bytes to place
};

// What a kind of target file offers the writer. Every method may be called
// from the write tasks; the writer never calls WriteChunks of one file twice
// at the same time.
class WriterFile {
 public:
  virtual ~WriterFile() = default;
  // The key of the writer's tables.
  virtual std::string FileName() const = 0;
  // The file's chunk entries, in the file's own order.
  virtual std::vector<const pb::Chunk*> Chunks() const = 0;
  virtual bool IsChunkInstalled(std::string_view id) const = 0;
  virtual std::uint64_t ChunkInstallSize(std::string_view id) const = 0;
  // Places the batch. The contents stay the writer's: it hands their memory
  // back to composer/bufpool when the call returns, whatever its result.
  virtual Error WriteChunks(const std::vector<ChunkContent>& batch) = 0;
  virtual bool IsInstalled() const = 0;
};

using FilePtr = std::shared_ptr<WriterFile>;

// One item of the write queue.
struct ChunkWriteTask {
  FilePtr file;
  std::string chunk_id;
  std::string content;
};

// The write priority of one file with buffered contents.
class FileScore {
 public:
  explicit FileScore(const WriterFile& file);

  // Sets every entry that carries one of `ids` to `state`, then rescores.
  void SetChunkState(ChunkState state, const std::vector<std::string>& ids);
  std::uint64_t Score() const { return score_.load(std::memory_order_acquire); }
  // The ids to write next, in entry order, no id twice.
  std::vector<std::string> HighestScoreChunkIDs() const;
  // The ids of every entry now in the downloaded state, no id twice.
  std::vector<std::string> DownloadedChunkIDs() const;
  const std::string& FileName() const { return filename_; }
  ChunkState State(std::size_t index) const;

 private:
  void RefreshScoreLocked();

  const std::string filename_;
  mutable std::mutex mu_;
  std::vector<ChunkState> chunks_;                                       // guarded by mu_
  std::unordered_map<std::string, std::vector<std::size_t>> id_to_idx_;  // fixed
  std::vector<std::string> idx_to_id_;                                   // fixed
  std::atomic<std::uint64_t> score_{0};
  mutable std::mutex cached_mu_;     // replaces the list in one step
  std::vector<std::string> cached_;  // guarded by cached_mu_
};

class ChunkWriter {
 public:
  using OnFinishedChunk =
      std::function<void(const FilePtr& file, const std::string& id, std::uint64_t size)>;
  using OnFinishedFile = std::function<void(const FilePtr& file)>;

  static constexpr int kMaxWriteProcs = 10;
  static constexpr std::int32_t kMaxPending = 500;
  static constexpr std::uint64_t kWritableScore = 8;
  static constexpr std::chrono::milliseconds kTick{10};
  static constexpr std::chrono::seconds kNoWritableGrace{1};

  // `clock` times the one-second fallback (kNoWritableGrace).
  ChunkWriter(OnFinishedChunk on_chunk, OnFinishedFile on_file,
              core::clock::Clock& clock = core::clock::Real());
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  ~ChunkWriter();

  void AddFile(FilePtr file);
  // Before Run; the budget must outlive the writer's work.
  void SetByteBudget(dyconc::ByteBudget* budget) { budget_ = budget; }
  // Buffers one content; waits while 500 are buffered, until room is made,
  // `ctx` ends or the writer stops (then the content is dropped).
  void AddChunk(const Context& ctx, const FilePtr& file, std::string id, std::string content);
  Error Run(const Context& ctx, ctxx::Chan<ChunkWriteTask>& queue);

  void Broadcast();
  std::int32_t PendingCount() const { return pending_.load(); }
  // One write pass (the loop's step; exposed for tests).
  Error ProcessFiles();
  // The file's score record, or null.
  std::shared_ptr<FileScore> ScoreOf(const std::string& filename) const;

 private:
  class ContentTable;

  Error ProcessFile(const std::shared_ptr<FileScore>& score);
  // The files to write now: those worth writing (or, after the grace, the
  // best), leaving out files being written, at most the free write places.
  // `done`: files this pass wrote already, left out too.
  std::vector<std::shared_ptr<FileScore>> Select(const std::unordered_set<std::string>* done);
  // Starts the writes of Select() on the CPU workers and adds them to `done`;
  // how many started.
  std::size_t Dispatch(std::unordered_set<std::string>* done = nullptr);
  // Waits until no write is under way.
  void WaitWrites();
  // The first failed write's error since it was last taken; and taking it.
  Error WriteError();
  Error TakeWriteError();
  // Gives a content's bytes back to the budget, if any.
  void Released(std::size_t n) {
    if (budget_) budget_->Release(n);
  }

  safemap::SafeMap<std::string, std::shared_ptr<FileScore>> file_scores_;
  safemap::SafeMap<std::string, FilePtr> files_;
  safemap::SafeMap<std::string, std::shared_ptr<ContentTable>> chunk_contents_;
  std::mutex mu_;  // creation/removal of scores and the selection step
  std::atomic<std::int32_t> pending_{0};
  std::condition_variable_any cond_;
  std::mutex cond_m_;
  bool stopped_ = false;  // guarded by cond_m_
  const OnFinishedChunk on_chunk_;
  const OnFinishedFile on_file_;
  core::clock::Clock& clock_;
  dyconc::ByteBudget* budget_ = nullptr;
  std::atomic<core::clock::TimePoint> no_writable_since_{};

  // The writes under way, and what wakes Run's loop: a chunk was buffered, a
  // write ended, the receiver ended. Taken after mu_, never before it.
  std::mutex sig_mu_;
  std::condition_variable sig_;
  std::condition_variable write_cv_;         // a write ended
  std::unordered_set<std::string> writing_;  // guarded by sig_mu_: files being written
  Error write_err_;                          // guarded by sig_mu_: the first failed write
  bool added_ = false;                       // guarded by sig_mu_
  bool wrote_ = false;                       // guarded by sig_mu_
  bool receiver_done_ = false;               // guarded by sig_mu_
};

}  // namespace lumora::composer::chunk_writer
