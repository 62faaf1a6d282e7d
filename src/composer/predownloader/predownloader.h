// Pre-download: fetch the chunks of a coming game version into the cache
// directory ("predownload" under the task's cache directory) before it is
// installed, and let the later install take them from there.
//
//   PreDownloader p(Config{target, &source, cache_dir, progress});
//   if (Error err = p.Prepare(ctx)) ...   // load + reconcile state, queue missing chunks
//   if (Error err = p.Run(ctx)) ...       // download and write them
//
//   Cache c(cache_dir);  c.Prepare();     // the install's view
//   if (c.HasChunk(file, id)) bytes = c.ReadChunk(file, id);
//   results = c.LoadChunks(ctx, tasks);   // or many reads, answered on a queue
//   c.DeleteFile(file);                   // once the install wrote the file
//   c.Close();
//
// Chunks come from a ChunkSource (the content downloader in the engine,
// through DownloaderSource of downloader_source.h; a stand-in in tests): one
// call per chunk, as many at once as the process-wide download pool admits
// (download_strategy.h). Contents are kept exactly
// as fetched (sealed envelopes) in the data files (chunked_file.h); which are
// present is the state store's (state_store.h). Progress moves as chunks are
// written: processed and total bytes of compressed size, counted per chunk
// entry, so a chunk id that occurs at several entries of a file counts at each
// (and is fetched for each missing entry, but written and counted once as a
// whole). DownloadedChunks and TotalChunks count entries the same way.
//
// Every target file name is checked (safefs) in Prepare before anything is
// created: an unsafe name fails Prepare and nothing is written.
//
// Errors: "TargetManifest is nil"; a fetch error ends the run with it; the
// data file's write errors end it; a cancelled run returns the context's
// cause, with the state saved before Run returns.
//
// Cache::LoadChunks is the install's counterpart of the content downloader's
// DownloadChunks: it reads the chunk of every task of a queue (up to
// kLoadParallelism reads at once) and answers each with a ChunkResult on the
// queue it returns (capacity 100, closed once the tasks queue is closed and
// drained, or the context ended, and every read answered). A failed read is
// answered with its error (the install then fetches that chunk from the
// content server); results are dropped once the context has ended. A Cache
// ends its loads and waits for them when it is destroyed.
//
// Threads: Prepare then Run, from one task. Cache methods from any task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "composer/chunk_writer/chunk_writer.h"
#include "composer/ctxx/ctxx.h"
#include "composer/downloader/downloader.h"
#include "composer/manifest/manifest.h"
#include "composer/predownloader/chunked_file.h"
#include "composer/predownloader/state_store.h"
#include "composer/safemap/safemap.h"
#include "core/context/context.h"

namespace lumora::composer::predownloader {

// Where chunks come from.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The chunk's bytes exactly as served (its sealed envelope).
  virtual Result<std::string> FetchChunk(const Context& ctx, const pb::File& file,
                                         const pb::Chunk& chunk) = 0;
};

struct Progress {
  std::atomic<std::uint64_t> processed{0};
  std::atomic<std::uint64_t> total{0};
};

struct Config {
  manifest::ManifestPtr target_manifest;
  ChunkSource* downloader = nullptr;
  std::string cache_dir;
  std::shared_ptr<Progress> progress;  // made when null
};

inline constexpr int kLoadParallelism = 5;
inline constexpr std::size_t kLoadResultQueueCap = 100;

class PreDownloader {
 public:
  explicit PreDownloader(Config config);
  ~PreDownloader();

  Error Prepare(const Context& ctx);
  Error Run(const Context& ctx);

  const Progress& progress() const { return *config_.progress; }
  std::uint64_t DownloadedChunks() const { return download_chunks_.load(); }
  std::uint64_t TotalChunks() const { return total_chunks_.load(); }
  StateStore& state() { return cache_; }

 private:
  struct DownloadTask {
    std::shared_ptr<ChunkedFile> cf;
    const pb::Chunk* chunk;
  };
  std::string Debug() const;

  Config config_;
  chunk_writer::ChunkWriter writer_;
  ctxx::Chan<DownloadTask> download_queue_;
  ctxx::Chan<chunk_writer::ChunkWriteTask> write_queue_;
  StateStore cache_;
  std::atomic<std::uint64_t> download_chunks_{0};
  std::atomic<std::uint64_t> total_chunks_{0};
};

class Cache {
 public:
  explicit Cache(std::string dir);
  ~Cache();

  void Prepare();
  void Close();
  bool HasChunk(const pb::File& file, std::string_view id) const;
  Result<std::string> ReadChunk(const pb::File& file, std::string_view id);
  void DelChunk(const pb::File& file, std::string_view id);
  void DeleteFile(const pb::File& file);
  // See above. `tasks` is shared with its producer; the cache keeps it until
  // the load ends.
  std::shared_ptr<ctxx::Chan<downloader::ChunkResult>> LoadChunks(
      const Context& ctx, std::shared_ptr<ctxx::Chan<downloader::ChunkTaskPtr>> tasks);
  StateStore& state() { return state_; }

 private:
  Result<std::shared_ptr<ChunkedFile>> EnsureChunkedFile(const pb::File& file);
  downloader::ChunkResult Load(const downloader::ChunkTaskPtr& task);

  const std::string dir_;
  StateStore state_;
  std::mutex make_mu_;  // one data-file object per name
  safemap::SafeMap<std::string, std::shared_ptr<ChunkedFile>> files_;

  std::mutex loads_mu_;
  std::condition_variable loads_cv_;
  int loads_ = 0;                                  // running loads, guarded by loads_mu_
  std::vector<context::CancelFunc> load_cancels_;  // guarded by loads_mu_
};

}  // namespace lumora::composer::predownloader
