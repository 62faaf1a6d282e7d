/*
 * Collects downloaded chunk contents per file and writes them in batches, several files at a time,
 * on the CPU workers. Run receives contents, and AddChunk buffers them and marks their entries in
 * the file's FileScore. Select picks files whose buffered chunks make a good batch, and Dispatch
 * runs ProcessFile for each, which takes the contents out, writes them and calls the callbacks.
 * mu_ keeps buffers and scores in step; sig_mu_ guards the files being written, the first error
 * and the wake-up flags; where both are held, mu_ is taken first. AddFile must come before a
 * file's chunks, which are dropped otherwise.
 */
#include "composer/chunk_writer/chunk_writer.h"

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include "composer/bufpool/bufpool.h"
#include "composer/dyconc/workers.h"
#include "composer/pb/manifest.pb.h"
#include "core/clock/clock.h"
#include "core/logging/logging.h"
#include "core/randx/randx.h"
#include "core/safemap/safemap.h"
#include "core/tasks/tasks.h"

namespace lumora::composer::chunk_writer {

// The buffered contents of one file: id bytes -> content, with the two
// check-and-change steps the writer needs.
class ChunkWriter::ContentTable : public core::safemap::SafeMap<std::string, std::string> {
 public:
  // Stores or replaces; true when the id had no content. `replaced`: the
  // size of the content it replaced, else 0.
  bool Put(const std::string& id, std::string content, std::size_t* replaced) {
    // One exclusive step, so that true comes back once for each entry made and Take succeeds once
    // for each entry removed; AddChunk and ProcessFile move pending_ by these results.
    return WithExclusive([&](Table& t) {
      auto [it, inserted] = t.try_emplace(id);
      *replaced = inserted ? 0 : it->second.size();
      if (!inserted) bufpool::Give(std::move(it->second));
      it->second = std::move(content);
      return inserted;
    });
  }
  std::optional<std::string> Take(const std::string& id) {
    return WithExclusive([&](Table& t) -> std::optional<std::string> {
      auto it = t.find(id);
      if (it == t.end()) return std::nullopt;
      std::string c = std::move(it->second);
      t.erase(it);
      return c;
    });
  }
};

namespace {

// Made at each call, so that it logs at the global level of that moment.
logging::Logger Log() { return logging::Named("composer.chunk_writer"); }

// The contents came from bufpool::Take; their memory serves the next chunks.
// Returns how many content bytes were given back.
std::size_t GiveBack(std::vector<ChunkContent>& batch) {
  std::size_t n = 0;
  for (ChunkContent& c : batch) {
    n += c.content.size();
    bufpool::Give(std::move(c.content));
  }
  return n;
}

}  // namespace

// Chunks already in the file start as written, so an interrupted install continues from them. A
// chunk id may stand at several entries: at 0 and 3, id_to_idx_ keeps both. No score is computed
// until the first SetChunkState.
FileScore::FileScore(const WriterFile& file) : filename_(file.FileName()) {
  const std::vector<const pb::Chunk*> chunks = file.Chunks();
  chunks_.reserve(chunks.size());
  idx_to_id_.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::string& id = chunks[i]->id();
    idx_to_id_.push_back(id);
    id_to_idx_[id].push_back(i);
    chunks_.push_back(file.IsChunkInstalled(id) ? ChunkState::kWritten : ChunkState::kMissing);
  }
}

void FileScore::SetChunkState(ChunkState state, const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  for (const std::string& id : ids) {
    auto it = id_to_idx_.find(id);
    if (it == id_to_idx_.end()) continue;
    for (std::size_t i : it->second) chunks_[i] = state;
  }
  RefreshScoreLocked();
}

std::vector<std::string> FileScore::HighestScoreChunkIDs() const {
  std::lock_guard lock(cached_mu_);
  return cached_;
}

std::vector<std::string> FileScore::DownloadedChunkIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  std::unordered_set<std::string_view> seen;  // views of idx_to_id_, which is fixed
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    if (chunks_[i] == ChunkState::kDownloaded && seen.insert(idx_to_id_[i]).second) {
      ids.push_back(idx_to_id_[i]);
    }
  }
  return ids;
}

ChunkState FileScore::State(std::size_t index) const {
  std::lock_guard lock(mu_);
  return chunks_.at(index);
}

// Ranks how useful a write would be now and caches the ids to write; the caller holds mu_. Entries
// already written at the front are passed over, and what follows decides: a stretch that reaches
// the end of the file scores 200 and up, one that joins up with written entries 100 and up, and
// anything else scores by its length alone.
void FileScore::RefreshScoreLocked() {
  const std::size_t n = chunks_.size();
  // The longest run of downloaded entries (the first of equal length).
  auto longest = [&](std::size_t& start) {
    std::size_t best = 0, best_start = 0, run = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (chunks_[i] == ChunkState::kDownloaded) {
        ++run;
        if (run > best) {
          best = run;
          best_start = i + 1 - run;
        }
      } else {
        run = 0;
      }
    }
    start = best_start;
    return best;
  };
  auto ids_of = [&](std::size_t from, std::size_t to, std::vector<std::string>& out) {
    for (std::size_t i = from; i < to; ++i) {
      if (chunks_[i] == ChunkState::kDownloaded) out.push_back(idx_to_id_[i]);
    }
  };

  std::uint64_t score = 0;
  std::vector<std::string> candidates;
  std::size_t first = 0;
  while (first < n && chunks_[first] == ChunkState::kWritten) ++first;
  if (first < n && chunks_[first] == ChunkState::kDownloaded) {
    std::size_t end = first;
    std::size_t d = 0;
    while (end < n && chunks_[end] != ChunkState::kMissing) {
      if (chunks_[end] == ChunkState::kDownloaded) ++d;
      ++end;
    }
    // With entries written, downloaded, downloaded the stretch runs from 1 up to 3 and the score
    // is 202: this write completes the file.
    if (end == n) {
      score = 200 + d;
      ids_of(first, end, candidates);
    } else if (d < end - first) {
      // Fewer downloaded entries than the stretch is long means written ones lie in it:
      // downloaded, written, missing scores 101, and the write closes the gap before the written
      // entry.
      score = 100 + d;
      ids_of(first, end, candidates);
    } else {
      // Entries at the front count double. For two at the front, a gap and five more, 2 * 2 = 4 is
      // less than the run of 5, so the later run is chosen; from five at the front on (score 10)
      // no run can replace them.
      score = 2 * d;
      std::size_t start = 0;
      const std::size_t run = longest(start);
      if (score <= 8 && run > score) {
        score = run;
        ids_of(start, start + run, candidates);
      } else {
        ids_of(first, end, candidates);
      }
    }
  } else {
    // The first unwritten entry is missing, or there is none; when all are written the run is 0
    // and no ids are listed.
    std::size_t start = 0;
    const std::size_t run = longest(start);
    score = run;
    ids_of(start, start + run, candidates);
  }
  std::unordered_set<std::string_view> seen;  // views of `candidates`, which stays put
  std::vector<std::string> unique;
  unique.reserve(candidates.size());
  // Each id is listed once: ProcessFile takes a content out of the table, and a second take of the
  // same id would fail the batch.
  for (const std::string& id : candidates) {
    if (seen.insert(id).second) unique.push_back(id);
  }
  score_.store(score, std::memory_order_release);
  std::lock_guard lock(cached_mu_);
  cached_ = std::move(unique);
}

ChunkWriter::ChunkWriter(OnFinishedChunk on_chunk, OnFinishedFile on_file,
                         core::clock::Clock& clock)
    : on_chunk_(std::move(on_chunk)), on_file_(std::move(on_file)), clock_(clock) {}

// Write tasks hold a bare this, so none may outlive the writer.
ChunkWriter::~ChunkWriter() { WaitWrites(); }

// Adding a name again starts it afresh: a new content table, and no score, since the old one
// describes the entries of the earlier file object.
void ChunkWriter::AddFile(FilePtr file) {
  const std::string name = file->FileName();
  files_.Set(name, std::move(file));
  chunk_contents_.Set(name, std::make_shared<ContentTable>());
  std::lock_guard lock(mu_);
  file_scores_.Del(name);
}

void ChunkWriter::AddChunk(const Context& ctx, const FilePtr& file, std::string id,
                           std::string content) {
  const std::string name = file->FileName();
  auto [table, found] = chunk_contents_.Get(name);
  if (!found || !table) {
    Log().Warnf("chunk contents not found for file {}", name);
    Released(content.size());
    return;
  }
  // The wait comes before mu_ is taken, because ProcessFile needs mu_ to take contents out and
  // make the room waited for.
  if (pending_.load() >= kMaxPending) {
    std::unique_lock lock(cond_m_);
    Log().Debug("pending chunk content count >= 500, wait");
    cond_.wait(lock, ctx.StopToken(), [&] { return pending_.load() < kMaxPending || stopped_; });
    if (stopped_ || ctx.Done()) {  // the writer is gone: nothing will write it
      Released(content.size());
      return;
    }
  }
  // Buffering and marking are one step towards a write task's take-and-mark,
  // so a listed candidate always has its content.
  std::shared_ptr<FileScore> score;
  std::lock_guard lock(mu_);
  std::size_t replaced = 0;
  if (table->Put(id, std::move(content), &replaced)) pending_.fetch_add(1);
  Released(replaced);
  auto [existing, has] = file_scores_.Get(name);
  score = has ? existing : nullptr;
  if (!score) {
    score = std::make_shared<FileScore>(*file);
    file_scores_.Set(name, score);
  }
  score->SetChunkState(ChunkState::kDownloaded, {id});
}

void ChunkWriter::Broadcast() {
  // pending_ changes without this lock. Holding it here means that a waiter either sees the new
  // count in its check or is already waiting and gets the notification.
  std::lock_guard lock(cond_m_);
  cond_.notify_all();
}

std::shared_ptr<FileScore> ChunkWriter::ScoreOf(const std::string& filename) const {
  auto [s, found] = file_scores_.Get(filename);
  return found ? s : nullptr;
}

// Picks files for the free write slots, leaving out those being written and those in done. Files
// that reach kWritableScore come first; if there are none, the best of the rest are taken, but
// only once kNoWritableGrace has passed since no_writable_since_, which a finished write moves
// forward.
std::vector<std::shared_ptr<FileScore>> ChunkWriter::Select(
    const std::unordered_set<std::string>* done) {
  std::vector<std::shared_ptr<FileScore>> selected;
  std::vector<std::shared_ptr<FileScore>> all;
  std::size_t room;
  {
    std::lock_guard wl(sig_mu_);
    room = kMaxWriteProcs - std::min<std::size_t>(writing_.size(), kMaxWriteProcs);
  }
  if (room == 0) return selected;
  {
    std::lock_guard lock(mu_);
    if (file_scores_.IsEmpty()) return selected;
    std::lock_guard wl(sig_mu_);
    file_scores_.ForEach([&](const std::string& name, const std::shared_ptr<FileScore>& s) {
      if (writing_.count(name)) return;  // its next batch waits for the write under way
      if (done && done->count(name)) return;
      if (s->Score() >= kWritableScore) selected.push_back(s);
      all.push_back(s);
    });
  }
  if (selected.empty()) {
    if (clock_.Now() - no_writable_since_.load() <= kNoWritableGrace) return selected;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<FileScore>>> ranked;
    // The scores are copied first: they can change while other threads add chunks, and the sort
    // needs an order that stays the same.
    for (auto& s : all) ranked.emplace_back(s->Score(), s);
    std::sort(ranked.begin(), ranked.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < ranked.size() && i < room; ++i) {
      selected.push_back(ranked[i].second);
    }
  } else if (selected.size() > room) {
    // The best first; the rest are taken as writes end.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<FileScore>>> ranked;
    for (auto& s : selected) ranked.emplace_back(s->Score(), s);
    std::sort(ranked.begin(), ranked.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    selected.clear();
    for (std::size_t i = 0; i < room; ++i) selected.push_back(ranked[i].second);
  }
  return selected;
}

std::size_t ChunkWriter::Dispatch(std::unordered_set<std::string>* done) {
  std::vector<std::shared_ptr<FileScore>> selected = Select(done);
  if (selected.empty()) return 0;
  {
    std::lock_guard wl(sig_mu_);
    // Entered before the tasks are submitted, so the next Select already leaves these files out.
    for (const auto& s : selected) writing_.insert(s->FileName());
  }
  if (done) {
    for (const auto& s : selected) done->insert(s->FileName());
  }
  for (const auto& s : selected) {
    dyconc::CpuWorkers().Submit([this, s] {
      Error err = ProcessFile(s);
      no_writable_since_.store(clock_.Now());
      // Last, in one step under the lock: once the file leaves `writing_`
      // the writer may be gone.
      std::lock_guard lock(sig_mu_);
      writing_.erase(s->FileName());
      if (err && !write_err_) write_err_ = std::move(err);
      wrote_ = true;
      sig_.notify_all();
      write_cv_.notify_all();
    });
  }
  return selected.size();
}

void ChunkWriter::WaitWrites() {
  std::unique_lock wl(sig_mu_);
  write_cv_.wait(wl, [this] { return writing_.empty(); });
}

Error ChunkWriter::WriteError() {
  std::lock_guard wl(sig_mu_);
  return write_err_;
}

Error ChunkWriter::TakeWriteError() {
  std::lock_guard wl(sig_mu_);
  return std::exchange(write_err_, nullptr);
}

Error ChunkWriter::ProcessFiles() {
  // One pass writes each selected file once, kMaxWriteProcs at a time.
  std::unordered_set<std::string> done;
  // If every worker waited for tasks queued behind it, none would be left to run them.
  if (dyconc::OnCpuWorker()) {
    // Called on a CPU worker: write here rather than wait for the others.
    Error first;
    for (;;) {
      std::vector<std::shared_ptr<FileScore>> selected = Select(&done);
      if (selected.empty()) break;
      for (const auto& s : selected) {
        done.insert(s->FileName());
        Error err = ProcessFile(s);
        if (err && !first) first = std::move(err);
      }
      no_writable_since_.store(clock_.Now());
      if (first) break;
    }
    return first;
  }
  while (Dispatch(&done) != 0) {
    WaitWrites();
    if (WriteError()) break;
  }
  WaitWrites();
  return TakeWriteError();
}

Error ChunkWriter::ProcessFile(const std::shared_ptr<FileScore>& score) {
  if (score->HighestScoreChunkIDs().empty()) return nullptr;
  auto [file, has_file] = files_.Get(score->FileName());
  if (!has_file || !file) {
    Log().Warnf("processFile: file {} not found", score->FileName());
    return nullptr;
  }
  auto [table, has_table] = chunk_contents_.Get(score->FileName());
  if (!has_table || !table) {
    Log().Warnf("processFile: chunk contents not found for file {}", score->FileName());
    return nullptr;
  }
  std::vector<ChunkContent> batch;
  std::vector<std::uint64_t> sizes;
  std::vector<std::string> ids;
  {
    // mu_ covers taking the contents and marking them, and is let go before WriteChunks, so chunks
    // can go on arriving during the disk work. The list is read again here because it may have
    // changed since the check at the top.
    std::lock_guard lock(mu_);
    ids = score->HighestScoreChunkIDs();
    batch.reserve(ids.size());
    for (const std::string& id : ids) {
      std::optional<std::string> content = table->Take(id);
      if (!content) {
        Released(GiveBack(batch));
        return errors::Newf("chunk {} 不存在", core::randx::Base64URL(id));
      }
      sizes.push_back(file->ChunkInstallSize(id));
      batch.push_back(ChunkContent{id, std::move(*content)});
      pending_.fetch_sub(1);
    }
    score->SetChunkState(ChunkState::kWritten, ids);
  }
  if (ids.empty()) return nullptr;
  Error err = file->WriteChunks(batch);
  Released(GiveBack(batch));
  if (err) {
    Broadcast();
    return err;
  }
  // Called after the write succeeded and without mu_, on the thread that did the write, so
  // callbacks for different files can run at the same time.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (on_chunk_) on_chunk_(file, ids[i], sizes[i]);
  }
  if (file->IsInstalled()) {
    if (on_file_) on_file_(file);
    std::lock_guard lock(mu_);
    auto [current, has_score] = file_scores_.Get(score->FileName());
    // AddFile may have dropped this score and a later AddChunk made another; only the one just
    // written may be removed.
    if (has_score && current == score && file->IsInstalled()) {
      // Contents that arrived during the write for entries already written
      // copy what the file now holds: drop them with the score, which is the
      // only way they would ever be selected.
      const std::vector<std::string> repeated = score->DownloadedChunkIDs();
      const bool all_present =
          std::all_of(repeated.begin(), repeated.end(),
                      [&f = *file](const std::string& id) { return f.IsChunkInstalled(id); });
      // A content whose chunk the file does not hold keeps the score alive, so it can still be
      // written.
      if (all_present) {
        for (const std::string& id : repeated) {
          if (std::optional<std::string> content = table->Take(id)) {
            Released(content->size());
            bufpool::Give(std::move(*content));
            pending_.fetch_sub(1);
          }
        }
        if (!repeated.empty()) {
          Log().Debugf("dropped {} repeated chunk contents of installed file {}", repeated.size(),
                       score->FileName());
        }
        file_scores_.Del(score->FileName());
      }
    }
  }
  Broadcast();
  return nullptr;
}

Error ChunkWriter::Run(const Context& ctx, ctxx::Chan<ChunkWriteTask>& queue) {
  auto [rctx, stop_receiver] = context::WithCancel(ctx);

  // The task uses this writer and the queue by reference, so Run must not return before
  // receiver_done_ is set; stop waits for that.
  core::tasks::Go("chunk-receive", [&, rctx = rctx] {
    while (std::optional<ChunkWriteTask> t = ctxx::ChanReceive(rctx, queue)) {
      AddChunk(rctx, t->file, std::move(t->chunk_id), std::move(t->content));
      std::lock_guard lock(sig_mu_);
      added_ = true;
      sig_.notify_all();
    }
    std::lock_guard lock(sig_mu_);
    receiver_done_ = true;
    sig_.notify_all();
  });

  auto stop = [&, stop_receiver = stop_receiver] {
    {
      std::lock_guard lock(cond_m_);
      stopped_ = true;
      cond_.notify_all();
    }
    stop_receiver();
    std::unique_lock lock(sig_mu_);
    sig_.wait(lock, [&] { return receiver_done_; });
  };

  // Files are written as soon as they are worth writing: on every arrival and
  // every finished write, up to kMaxWriteProcs files at once, each write
  // running on its own while the others go on. Only while contents are
  // buffered and none is worth writing does the loop look again every tick,
  // for the one-second fallback.
  for (;;) {
    bool finished = false;
    {
      std::unique_lock lock(sig_mu_);
      // The flags remember events that come while the loop is not waiting; they are cleared under
      // the same lock, before Dispatch, so a chunk that arrives during it causes another round.
      auto woken = [&] { return added_ || wrote_ || receiver_done_; };
      if (PendingCount() > 0) {
        sig_.wait_for(lock, kTick, woken);
      } else {
        sig_.wait(lock, woken);
      }
      added_ = false;
      wrote_ = false;
      finished = receiver_done_;
    }
    if (WriteError()) {
      WaitWrites();
      stop();
      return TakeWriteError();
    }
    if (finished) {
      // The receiver has ended, so no more contents arrive. Waiting first frees the files still
      // being written, which Select would leave out, so ProcessFiles can pick up what came in for
      // them.
      WaitWrites();
      Error err = TakeWriteError();
      if (!err) err = ProcessFiles();
      stop();
      return err;
    }
    (void)Dispatch();
    Broadcast();
  }
}

}  // namespace lumora::composer::chunk_writer
