/*
 * Moves the chunks of a target manifest into the cache directory and serves them from there later.
 * Prepare reconciles the saved state with the manifest and queues what is absent; Run drains that
 * queue with fetches whose contents pass through the write queue to the chunk writer, whose
 * callback marks ids in the state store. Cache is the reading side: it asks the state store what
 * is present and opens data files on demand. Run must follow a successful Prepare, because Prepare
 * closes the download queue that Run waits on.
 */
#include "composer/predownloader/predownloader.h"

#include <chrono>
#include <optional>

#include "composer/download_strategy/download_strategy.h"
#include "composer/dyconc/dyconc.h"
#include "composer/filedeleter/filedeleter.h"
#include "composer/pb/manifest.pb.h"
#include "composer/safefs/safefs.h"
#include "core/clock/clock.h"
#include "core/logging/logging.h"
#include "core/logging/text.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/tasks.h"

namespace lumora::composer::predownloader {
namespace {

// Made at each call, so that it logs at the global level of that moment.
logging::Logger PredownloaderLog() { return logging::Named("composer.predownloader"); }

inline constexpr std::size_t kDownloadQueueCap = 10'000'000;
inline constexpr std::size_t kWriteQueueCap = 100;

std::string Cost(core::clock::TimePoint start) {
  return logging::DurationText(core::clock::Real().Now() - start);
}

}  // namespace

PreDownloader::PreDownloader(Config config)
    : config_(std::move(config)),
      writer_(
          [this](const chunk_writer::FilePtr& f, const std::string& id, std::uint64_t size) {
            // `size` covers every entry of the id the first time it is written
            // and is 0 for a content that arrived again (ChunkInstallSize), so
            // the progress and the counter end at their totals, which count
            // entries, however the repeated contents of one id were batched.
            auto* cf = static_cast<ChunkedFile*>(f.get());
            config_.progress->processed.fetch_add(size);
            if (cache_.MarkChunk(cf->Meta().file_name(), id)) {
              download_chunks_.fetch_add(cf->EntryCount(id));
            }
          },
          [](const chunk_writer::FilePtr&) {}),
      download_queue_(kDownloadQueueCap),
      write_queue_(kWriteQueueCap),
      cache_(config_.cache_dir) {
  // The writer's callback reads config_.progress through `this` when it is called, so filling it
  // in after writer_ is built is early enough.
  if (!config_.progress) config_.progress = std::make_shared<Progress>();
}

PreDownloader::~PreDownloader() = default;

std::string PreDownloader::Debug() const {
  std::vector<std::string> parts;
  if (config_.target_manifest) parts.push_back("target_manifest=" + config_.target_manifest->id());
  if (!config_.cache_dir.empty()) parts.push_back("cache_dir=" + config_.cache_dir);
  parts.push_back(fmt::format("progress={}/{}", config_.progress->processed.load(),
                              config_.progress->total.load()));
  return fmt::format("{}", fmt::join(parts, ", "));
}

Error PreDownloader::Prepare(const Context&) {
  const auto start = core::clock::Real().Now();
  PredownloaderLog().Debugf("prepare predownloader: {}", Debug());
  core::scopex::ScopeExit done{
      [start] { PredownloaderLog().Debugf("prepare done, cost: {}", Cost(start)); }};
  if (!config_.target_manifest) return errors::New("TargetManifest is nil");
  for (const pb::File& f : config_.target_manifest->files()) {
    RETURN_IF_ERROR(safefs::CheckName(f.file_name()));
  }
  cache_.LoadFromDisk();
  cache_.SetManifest(config_.target_manifest);
  cache_.StartFlushWorker();
  for (const pb::File& f : config_.target_manifest->files()) {
    if (f.total_size() == 0 || (f.flags() & pb::DIRECTORY) != 0) continue;
    auto cf = std::make_shared<ChunkedFile>(config_.cache_dir, f);
    bool queued = false;
    // Iterates the data file's own copy of the manifest entry: the task keeps a pointer to the
    // chunk, and the cf beside it keeps that copy alive.
    for (const pb::Chunk& c : cf->Meta().chunks()) {
      total_chunks_.fetch_add(1);
      config_.progress->total.fetch_add(c.compressed_size());
      if (cache_.HasChunk(f.file_name(), c.id())) {
        cf->AddExisting(c.id());
        // A present chunk raises total and processed alike, so a rerun with everything cached ends
        // with the two equal; DownloadedChunks stays untouched.
        config_.progress->processed.fetch_add(c.compressed_size());
      } else if (download_queue_.TrySend(DownloadTask{cf, &c})) {
        queued = true;
      } else {
        download_queue_.Close();
        return errors::New("too many chunks to pre-download");
      }
    }
    // Only ChunkedFile objects are handed to the writer, which the downcast in the constructor's
    // callback relies on. A fully cached file is left out.
    if (queued) writer_.AddFile(cf);
  }
  download_queue_.Close();
  return nullptr;
}

Error PreDownloader::Run(const Context& ctx) {
  const auto start = core::clock::Real().Now();
  PredownloaderLog().Debugf("predownloader run: {}", Debug());
  auto [gctx, cancel] = context::WithCancelCause(ctx);
  Error download_err, write_err;
  core::tasks::GoAndWait(
      {[&, gctx = gctx, cancel = cancel] {
         // The fetches share the process-wide download pool, whose size the
         // download strategy sets.
         auto [group, dctx] = download_strategy::Group(gctx);
         while (std::optional<DownloadTask> t = ctxx::ChanReceive(dctx, download_queue_)) {
           group.Go([this, c = dctx, t = std::move(*t)]() -> Error {
             if (config_.downloader == nullptr) return errors::New("no chunk source");
             auto bytes = config_.downloader->FetchChunk(c, t.cf->Meta(), *t.chunk);
             if (!bytes) return bytes.error();
             // The bounded write queue holds fetches back when the writer falls behind; passing
             // the context lets a waiting send give up when the run is cancelled.
             return ctxx::ChanSend(
                 c, write_queue_,
                 chunk_writer::ChunkWriteTask{t.cf, t.chunk->id(), std::move(*bytes)});
           });
         }
         // The cause is taken before Wait and wins over Wait's error, which may only echo the
         // interruption.
         Error cause = dctx.Done() ? dctx.Cause() : nullptr;
         Error err = group.Wait();
         download_err = cause ? cause : err;
         // Closed after Wait, so no fetch can still be sending; the close is also what tells the
         // writer that no more contents will come.
         write_queue_.Close();
         if (download_err) cancel(download_err);
       },
       [&, gctx = gctx, cancel = cancel] {
         write_err = writer_.Run(gctx, write_queue_);
         // The fetch side runs under gctx, so a write failure stops it too instead of letting it
         // fill a queue nobody reads.
         if (write_err) cancel(write_err);
       }},
      "predownload");
  cache_.Close();
  PredownloaderLog().Infof(
      "predownloader run done, cost: {}\n\t\tdownloaded chunks: {}\n\t\ttotal chunks: {}\n",
      Cost(start), download_chunks_.load(), total_chunks_.load());
  // The caller's cancellation is reported first, then whatever cancelled gctx from inside, and the
  // two local errors only when neither applies.
  if (ctx.Done()) return ctx.Cause();
  if (gctx.Done() && gctx.Cause()) {
    Error cause = gctx.Cause();
    if (cause) return cause;
  }
  return download_err ? download_err : write_err;
}

Cache::Cache(std::string dir) : dir_(std::move(dir)), state_(dir_) {}

Cache::~Cache() {
  std::unique_lock lock(loads_mu_);
  // Load tasks use `this`, so the cache must not go away under them. The wait releases loads_mu_,
  // which each ending load needs to lower loads_.
  for (auto& cancel : load_cancels_) cancel();
  loads_cv_.wait(lock, [&] { return loads_ == 0; });
}

void Cache::Prepare() {
  state_.LoadFromDisk();
  state_.StartFlushWorker();
}

void Cache::Close() {
  for (auto& f : files_.Values()) f->Close();
  state_.Close();
}

bool Cache::HasChunk(const pb::File& file, std::string_view id) const {
  return state_.HasChunk(file.file_name(), id);
}

Result<std::shared_ptr<ChunkedFile>> Cache::EnsureChunkedFile(const pb::File& file) {
  RETURN_IF_ERROR(safefs::CheckName(file.file_name()));
  std::lock_guard lock(make_mu_);
  // Lookup and insert happen under one lock, or two tasks could each build an object for the same
  // name. The first file message seen for a name fixes the spans used until DeleteFile removes the
  // object.
  auto [cf, found] = files_.Get(file.file_name());
  if (found && cf) return cf;
  cf = std::make_shared<ChunkedFile>(dir_, file);
  for (const std::string& id : state_.ListChunkIDs(file.file_name())) cf->AddExisting(id);
  files_.Set(file.file_name(), cf);
  return cf;
}

Result<std::string> Cache::ReadChunk(const pb::File& file, std::string_view id) {
  // Asking the state first matters: ChunkedFile::ReadChunk creates the data file when it opens it,
  // so an unlisted chunk must not get that far.
  if (!state_.HasChunk(file.file_name(), id)) return Fail(errors::New("chunk not found"));
  ASSIGN_OR_RETURN(auto cf, EnsureChunkedFile(file));
  return cf->ReadChunk(id);
}

void Cache::DelChunk(const pb::File& file, std::string_view id) {
  state_.UnmarkChunk(file.file_name(), id);
}

void Cache::DeleteFile(const pb::File& file) {
  if (!state_.HasFile(file.file_name())) return;
  auto [cf, found] = files_.Get(file.file_name());
  if (found && cf) {
    cf->Close();
    files_.Del(file.file_name());
  }
  if (safefs::IsSafeName(file.file_name())) {
    filedeleter::Add(safefs::Join(dir_, file.file_name() + kDataSuffix));
  }
  state_.UnmarkFile(file.file_name());
}

downloader::ChunkResult Cache::Load(const downloader::ChunkTaskPtr& task) {
  downloader::ChunkResult r{task, nullptr, {}};
  const pb::File* file = task ? task->File() : nullptr;
  if (file == nullptr) {
    r.err = errors::New("chunk task without file");
    return r;
  }
  Result<std::string> bytes = ReadChunk(*file, task->ChunkID());
  if (bytes) {
    r.content = std::move(*bytes);
  } else {
    r.err = bytes.error();
  }
  return r;
}

std::shared_ptr<ctxx::Chan<downloader::ChunkResult>> Cache::LoadChunks(
    const Context& ctx, std::shared_ptr<ctxx::Chan<downloader::ChunkTaskPtr>> tasks) {
  auto results = std::make_shared<ctxx::Chan<downloader::ChunkResult>>(kLoadResultQueueCap);
  auto [lctx, cancel] = context::WithCancel(ctx);
  {
    std::lock_guard lock(loads_mu_);
    // Counted before the task starts, so a destructor that runs right after this call already sees
    // the load and waits for it.
    ++loads_;
    load_cancels_.push_back(cancel);
  }
  core::tasks::Go("predownload-load", [this, lctx = lctx, tasks, results] {
    {
      // One pool per call: the limit of 5 reads applies to each LoadChunks separately, not to the
      // whole cache.
      dyconc::ConcurrencyPool pool;
      (void)pool.SetMax(kLoadParallelism);
      auto [group, gctx] = pool.Group(lctx);
      while (std::optional<downloader::ChunkTaskPtr> t = ctxx::ChanReceive(gctx, *tasks)) {
        group.Go([this, gctx = gctx, task = std::move(*t), results]() -> Error {
          // A read's failure is the install's cue to fetch the chunk elsewhere,
          // never a reason to stop the other reads.
          (void)ctxx::ChanSend(gctx, *results, Load(task));
          return nullptr;
        });
      }
      (void)group.Wait();
    }
    // All reads have been waited for, so none can send to the closed queue.
    results->Close();
    std::lock_guard lock(loads_mu_);
    --loads_;
    loads_cv_.notify_all();  // under the lock: the cache may be gone right after
  });
  return results;
}

}  // namespace lumora::composer::predownloader
