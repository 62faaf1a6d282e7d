// The Composer's implementation, shared by the files of this package
// (pipeline.cc: run and stages, planner.cc: the run plan, patch_apply.cc: the
// patch step). Private to this package.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "composer/chunk_writer/chunk_writer.h"
#include "composer/chunked_file/chunked_file.h"
#include "composer/ctxx/ctxx.h"
#include "composer/downloader/downloader.h"
#include "composer/dyconc/budget.h"
#include "composer/dyconc/dyconc.h"
#include "composer/pipeline/pipeline.h"
#include "composer/predownloader/predownloader.h"
#include "composer/set/set.h"
#include "core/tasks/state.h"

namespace lumora::composer::pipeline::internal {

using FilePtr = std::shared_ptr<chunked_file::ChunkedFile>;

// One chunk of one planned file, as the content downloader sees it.
class ChunkDownloadTask final : public downloader::ChunkTask {
 public:
  ChunkDownloadTask(FilePtr file, const pb::Chunk* chunk) : file_(std::move(file)), chunk_(chunk) {}
  std::string ChunkID() const override;
  std::uint64_t CompressedSize() const override;
  const pb::File* File() const override;
  const FilePtr& file() const { return file_; }
  const pb::Chunk& chunk() const { return *chunk_; }

 private:
  FilePtr file_;
  const pb::Chunk* chunk_;
};
using TaskPtr = std::shared_ptr<const ChunkDownloadTask>;

// Records nothing, reports nothing finished.
class NopSaver final : public app_state::ProgressSaver {
 public:
  void AddFinishedChunk(const std::string&, std::string_view) override {}
  void AddFinishedFile(const std::string&) override {}
  bool IsChunkFinished(const std::string&, std::string_view) const override { return false; }
  bool IsFileFinished(const std::string&) const override { return false; }
};

class ComposerImpl final : public Composer {
 public:
  explicit ComposerImpl(Config cfg);
  ~ComposerImpl() override;

  Error Prepare(const Context& ctx) override;
  Error Run(const Context& ctx) override;
  apm::RunEnd APMRunEndStats() const override;
  Counters GetCounters() const override;
  const app_state::ComposingProgress& Progress() const override { return progress_; }
  std::vector<FilePtr> PlannedFiles() const override { return chunked_files_; }
  Error ApplyPatchToFile(const Context& ctx, const FilePtr& patch) override;

 private:
  friend struct Planner;

  Error PrepareLocked(const Context& ctx);
  Error RunStages(const Context& ctx);
  Error RunAnalyze(const Context& ctx);
  Error RunDownload(const Context& ctx);
  Error RunApplyPatch(const Context& ctx);
  Error RunVerify(const Context& ctx);
  // Checks one file; a file found whole is flushed and recorded on `flushes`.
  Error VerifyOne(const Context& ctx, const FilePtr& file, dyconc::ConcurrentGroup& flushes);
  void RecordPatchApplyEnd(const FilePtr& patch, const Error& err, std::chrono::nanoseconds d);

  Error AddToDownloadQueue(const Context& ctx, const FilePtr& file, bool after_verify);
  Error AddToVerifyQueue(const Context& ctx, const FilePtr& file);
  // Opens `raw` (the envelope) in place: its bytes are used up.
  Result<std::string> UncompressAndVerify(const ChunkDownloadTask& task, std::string& raw);
  // The budget a chunk takes at dispatch, and its two parts given back.
  static std::uint64_t InFlightBytes(const ChunkDownloadTask& t);
  void ReleaseEnvelope(const ChunkDownloadTask& t);
  void ReleasePlain(const ChunkDownloadTask& t);
  void OnFinishedChunk(const chunk_writer::FilePtr& file, const std::string& id,
                       std::uint64_t size);
  void OnFinishedFile(const chunk_writer::FilePtr& file);
  std::string ParamsText() const;
  int ApplyLimit() const;
  int VerifyLimit() const;
  void CloseFiles();

  Config cfg_;
  NopSaver nop_saver_;
  app_state::ProgressSaver* saver_;
  app_state::ComposingProgress progress_;
  std::unordered_map<std::string, const pb::File*> old_files_;
  std::unordered_map<std::string, const pb::File*> patch_files_;
  std::vector<FilePtr> chunked_files_;
  bool prepared_ = false;

  ctxx::Chan<FilePtr> analyze_queue_{10'000'000};
  core::tasks::State analyze_closed_;
  ctxx::Chan<TaskPtr> chunk_download_queue_{10'000'000};
  core::tasks::State chunk_download_closed_;
  ctxx::Chan<chunk_writer::ChunkWriteTask> chunk_write_queue_{100};
  core::tasks::State chunk_write_closed_;
  ctxx::Chan<FilePtr> apply_patch_queue_{10'000'000};
  ctxx::Chan<FilePtr> verify_queue_{10'000'000};
  core::tasks::State verify_closed_;

  set::Set<std::string> need_to_verify_;
  // Chunk bytes in flight, from the dispatch to the download stage until written.
  std::unique_ptr<dyconc::ByteBudget> budget_;
  std::unique_ptr<chunk_writer::ChunkWriter> writer_;
  std::unique_ptr<predownloader::Cache> cache_;
  bool cache_open_ = false;
  std::mutex download_queue_mu_;
  // Flushes the file's data to the disk, then records it as finished.
  Error RecordFinishedFile(const FilePtr& file);
  Context run_ctx_;  // the stage group's context, for the writer's callbacks

  std::atomic<std::uint64_t> verify_missing_chunks_{0}, verify_files_{0}, chunks_from_cache_{0},
      chunks_downloaded_{0}, patches_applied_{0}, files_flushed_{0};
  std::mutex flush_err_mu_;
  Error flush_err_;  // guarded by flush_err_mu_; the first flush failure of the writer's callback
};

}  // namespace lumora::composer::pipeline::internal
