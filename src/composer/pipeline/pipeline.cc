#include "composer/pipeline/pipeline.h"

#include <algorithm>
#include <filesystem>

#include "composer/bufpool/bufpool.h"
#include "composer/chunked_file/writeback.h"
#include "composer/dyconc/dyconc.h"
#include "composer/dyconc/workers.h"
#include "composer/metrics/metrics.h"
#include "composer/pb/manifest.pb.h"
#include "composer/pipeline/internal/composer_impl.h"
#include "composer/target_tree/target_tree.h"
#include "composer/zseal/zseal.h"
#include "core/clock/clock.h"
#include "core/logging/logging.h"
#include "core/logging/text.h"
#include "core/randx/randx.h"
#include "core/scopex/scope_exit.h"

namespace lumora::composer::pipeline {
namespace internal {
namespace {

// Made at each call, so that it logs at the global level of that moment.
logging::Logger Log() { return logging::Named("composer.pipeline"); }

// "1.5s", "250ms", "1m2.5s".
std::string Seconds(core::clock::TimePoint::duration d) {
  return logging::DurationText(std::chrono::duration_cast<logging::Duration>(d));
}

// Counts received bytes into an engine progress counter.
class ProgressAdapter final : public downloader::Progress {
 public:
  explicit ProgressAdapter(app_state::ProgressPtr p) : p_(std::move(p)) {}
  void AddProcessed(std::uint64_t n) override { p_->AddProcessed(n); }

 private:
  app_state::ProgressPtr p_;
};

// A task group that ends at the first failure: an unlimited pool's group.
struct Group {
  dyconc::ConcurrencyPool pool;
  Group() { (void)pool.SetMax(-1); }
};

// Room for the pool's 20 downloads of 1 MiB chunks (an envelope and its
// plain bytes each) and a dozen more waiting to be written. More buys
// nothing while the stages keep pace: every byte of the allowance is memory
// the run first has to fault in, and the longer a content waits in it the
// colder it is when it is written. On the install benchmark 128 MiB took
// about a sixth more CPU time and a longer start than 32-64 MiB.
constexpr std::uint64_t kDefaultInFlightBytes = 64ull << 20;
// Verified files whose flush to the disk may be under way at once: enough
// to keep the disk's queue full (each task only waits for it).
constexpr int kFlushesInFlight = 16;

target_tree::Dirs DirsOf(const Config& c) {
  return {c.install_dir, c.staging_cache_dir, c.patch_cache_dir, c.predownload_dir};
}

}  // namespace

std::string ChunkDownloadTask::ChunkID() const { return chunk_->id(); }
std::uint64_t ChunkDownloadTask::CompressedSize() const { return chunk_->compressed_size(); }
const pb::File* ChunkDownloadTask::File() const { return &file_->Meta(); }

ComposerImpl::ComposerImpl(Config cfg) : cfg_(std::move(cfg)) {
  saver_ = cfg_.progress_saver ? cfg_.progress_saver : &nop_saver_;
  progress_ = cfg_.composing_progress;
  progress_.Fix();
  PatchOps defaults = DefaultPatchOps();
  if (!cfg_.patch_ops.remove_output) cfg_.patch_ops.remove_output = defaults.remove_output;
  if (!cfg_.patch_ops.rename_output) cfg_.patch_ops.rename_output = defaults.rename_output;
  if (!cfg_.patch_ops.apply_patch) cfg_.patch_ops.apply_patch = defaults.apply_patch;
  if (!cfg_.patch_ops.add_disk_written) {
    cfg_.patch_ops.add_disk_written = defaults.add_disk_written;
  }
  if (cfg_.source_manifest) {
    for (const auto& f : cfg_.source_manifest->files()) old_files_[f.file_name()] = &f;
  }
  if (cfg_.patch_manifest) {
    for (const auto& f : cfg_.patch_manifest->files()) patch_files_[f.file_name()] = &f;
  }
  cache_ = std::make_unique<predownloader::Cache>(cfg_.predownload_dir);
  budget_ = std::make_unique<dyconc::ByteBudget>(
      cfg_.in_flight_bytes_limit > 0 ? cfg_.in_flight_bytes_limit : kDefaultInFlightBytes);
  writer_ = std::make_unique<chunk_writer::ChunkWriter>(
      [this](const chunk_writer::FilePtr& f, const std::string& id, std::uint64_t size) {
        OnFinishedChunk(f, id, size);
      },
      [this](const chunk_writer::FilePtr& f) { OnFinishedFile(f); });
  writer_->SetByteBudget(budget_.get());
}

ComposerImpl::~ComposerImpl() {
  if (cache_open_) cache_->Close();
  CloseFiles();
}

int ComposerImpl::ApplyLimit() const {
  return cfg_.apply_patch_concurrency_limit > 0
             ? static_cast<int>(cfg_.apply_patch_concurrency_limit)
             : 5;
}
int ComposerImpl::VerifyLimit() const {
  return cfg_.verify_concurrency_limit > 0 ? static_cast<int>(cfg_.verify_concurrency_limit) : 5;
}

Composer::Counters ComposerImpl::GetCounters() const {
  return {verify_missing_chunks_.load(), verify_files_.load(),    chunks_from_cache_.load(),
          chunks_downloaded_.load(),     patches_applied_.load(), files_flushed_.load(),
          budget_->HighWater(),          budget_->Limit()};
}

apm::RunEnd ComposerImpl::APMRunEndStats() const {
  apm::RunEnd r;
  r.apply_concurrency_limit = ApplyLimit();
  r.verify_concurrency_limit = VerifyLimit();
  r.download_concurrency_limit = 20;
  r.cache_load_concurrency_limit = 5;
  r.verify_file_count = verify_files_.load();
  r.verify_missing_chunk_count = verify_missing_chunks_.load();
  r.chunk_download_count = chunks_downloaded_.load();
  r.chunk_cache_hit_count = chunks_from_cache_.load();
  r.verify_processed_bytes = progress_.verify->Processed();
  r.verify_total_bytes = progress_.verify->Total();
  r.download_processed_bytes = progress_.download->Processed();
  r.download_total_bytes = progress_.download->Total();
  r.install_processed_bytes = progress_.install->Processed();
  r.install_total_bytes = progress_.install->Total();
  return r;
}

std::string ComposerImpl::ParamsText() const {
  std::vector<std::string> items;
  if (cfg_.source_manifest) items.push_back("source_manifest=" + cfg_.source_manifest->id());
  if (cfg_.target_manifest) items.push_back("target_manifest=" + cfg_.target_manifest->id());
  if (cfg_.patch_manifest) items.push_back("patch_manifest=" + cfg_.patch_manifest->id());
  if (!cfg_.install_dir.empty()) items.push_back("install_dir=" + cfg_.install_dir);
  if (!cfg_.patch_cache_dir.empty()) items.push_back("patch_cache_dir=" + cfg_.patch_cache_dir);
  if (!cfg_.staging_cache_dir.empty()) {
    items.push_back("staging_cache_dir=" + cfg_.staging_cache_dir);
  }
  if (cfg_.verify) items.push_back("verify");
  double rate = std::clamp(cfg_.hpatchz_min_download_saving_rate_percent, 0.0, 100.0);
  if (rate > 0) items.push_back(fmt::format("hpatchz_min_download_saving_rate_percent={}", rate));
  if (cfg_.hpatchz_min_download_saving_bytes != 0) {
    items.push_back(fmt::format("hpatchz_min_download_saving_bytes={}",
                                cfg_.hpatchz_min_download_saving_bytes));
  }
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

void ComposerImpl::CloseFiles() {
  for (const auto& f : chunked_files_) (void)f->Close();
}

Error ComposerImpl::Run(const Context& parent) {
  const auto start = core::clock::Real().Now();
  Log().Debugf("Run {}", ParamsText());
  auto [ctx, cancel] = context::WithCancel(parent);
  Error result;
  {
    // The strings of the chunks in flight are kept for the next ones while
    // the run lasts, and given back when it ends.
    bufpool::Allowance keep(static_cast<std::size_t>(budget_->Limit()));
    result = RunStages(ctx);
  }
  if (cache_open_) {
    cache_->Close();
    cache_open_ = false;
  }
  cancel();
  auto c = GetCounters();
  Log().Infof(
      "Run done, cost: {}\n\t\tparams: {}\n\t\tverify missing chunks: {}\n\t\tverify files: "
      "{}\n\t\tchunks load from cache: {}\n\t\tchunks download: {}\n\t\tpatches apply: {}\n",
      Seconds(core::clock::Real().Now() - start), ParamsText(), c.verify_missing_chunks,
      c.verify_files, c.chunks_from_cache, c.chunks_downloaded, c.patches_applied);
  return result;
}

Error ComposerImpl::RunStages(const Context& ctx) {
  if (!prepared_) RETURN_IF_ERROR(Prepare(ctx));
  const target_tree::Dirs dirs = DirsOf(cfg_);
  // What stands in the target's way and the files the target no longer has
  // go before the stages.
  RETURN_IF_ERROR(
      target_tree::CleanUpOldFiles(dirs, cfg_.source_manifest.get(), cfg_.target_manifest.get()));

  // The disk starts on what the stages write while they write it; the files
  // forget the writeback before it goes, when no stage runs any more.
  chunked_file::Writeback writeback;
  for (const FilePtr& f : chunked_files_) f->SetWriteback(&writeback);
  core::scopex::ScopeExit forget{[this] {
    for (const FilePtr& f : chunked_files_) f->SetWriteback(nullptr);
  }};

  Group g;
  auto [group, gctx] = g.pool.Group(ctx);
  run_ctx_ = gctx;
  group.Go([this, c = gctx] {
    Error e = RunAnalyze(c);
    analyze_closed_.Close();
    return e;
  });
  group.Go([this, c = gctx] {
    Error e = RunDownload(c);
    chunk_download_closed_.Close();
    return e;
  });
  group.Go([this, c = gctx]() -> Error {
    if (!analyze_closed_.Done().Wait(c) || !verify_closed_.Done().Wait(c)) return c.Cause();
    chunk_download_queue_.Close();
    return nullptr;
  });
  group.Go([this, c = gctx] {
    Error e = writer_->Run(c, chunk_write_queue_);
    chunk_write_closed_.Close();
    return e;
  });
  group.Go([this, c = gctx]() -> Error {
    if (!chunk_download_closed_.Done().Wait(c)) return c.Cause();
    chunk_write_queue_.Close();
    return nullptr;
  });
  group.Go([this, c = gctx] { return RunApplyPatch(c); });
  group.Go([this, c = gctx]() -> Error {
    if (!analyze_closed_.Done().Wait(c) || !chunk_write_closed_.Done().Wait(c)) return c.Cause();
    apply_patch_queue_.Close();
    return nullptr;
  });
  group.Go([this, c = gctx] {
    Error e = RunVerify(c);
    verify_closed_.Close();
    return e;
  });
  Error err = group.Wait();
  if (!err) {
    std::lock_guard l(flush_err_mu_);
    err = flush_err_;
  }
  if (ctx.Done()) err = ctx.Cause();
  if (err) {
    Log().Debugf("Run failed: {}", err);
    CloseFiles();
    // The files made ahead that no chunk reached go again, as if the run had
    // never made them.
    chunked_file::ChunkedFile::RemoveUnwritten(chunked_files_);
    return err;
  }
  RETURN_IF_ERROR(target_tree::SetupFileStructure(dirs, cfg_.source_manifest.get(),
                                                  cfg_.target_manifest.get()));
  cache_->Close();
  cache_open_ = false;
  target_tree::CleanUpCache(dirs);
  return nullptr;
}

Error ComposerImpl::RunAnalyze(const Context& ctx) {
  while (std::optional<FilePtr> f = analyze_queue_.Receive(ctx)) {
    const FilePtr& file = *f;
    if (!file->MissingChunks()->IsEmpty()) {
      writer_->AddFile(file);
      // Made before its chunks are fetched (see ChunkedFile::Create): this
      // stage goes through every file at the start of the run, long before
      // the first verified file is flushed, so the writes never wait for
      // the directories. A failure here is left to the file's first write,
      // which reports it.
      if (!file->IsPatch()) {
        if (Error err = file->Create()) {
          Log().Debugf("file {} not made ahead: {}", file->FileName(), err);
        }
      }
      RETURN_IF_ERROR(AddToDownloadQueue(ctx, file, false));
    } else if (!file->IsPatch()) {
      RETURN_IF_ERROR(AddToVerifyQueue(ctx, file));
    } else if (!std::filesystem::exists(file->FullFileName())) {
      RETURN_IF_ERROR(AddToVerifyQueue(ctx, file->OriginalFile()));
    } else {
      RETURN_IF_ERROR(apply_patch_queue_.Send(ctx, file));
    }
  }
  Log().Debug("run analyze done");
  return ctx.Done() ? ctx.Cause() : nullptr;
}

Result<std::string> ComposerImpl::UncompressAndVerify(const ChunkDownloadTask& task,
                                                      std::string& raw) {
  // This string goes on to the chunk writer, which gives it back. The
  // envelope is decrypted where it was received; a stored payload then moves
  // into `plain` (which needs no memory of its own), a gzip one is inflated
  // into a kept string taken at its full length, so that nothing is cleared
  // before the inflater writes over it.
  const bool gzip = !raw.empty() && (raw[0] & zseal::kFlagGzip) != 0;
  std::string plain =
      gzip ? bufpool::TakeSized(static_cast<std::size_t>(task.chunk().uncompressed_size()))
           : std::string();
  RETURN_IF_ERROR(cfg_.zseal->UncompressInPlace(&raw, &plain));
  // The writer puts exactly these bytes at the chunk's offset: a chunk of
  // another length would leave a shortened or padded file.
  if (plain.size() != task.chunk().uncompressed_size()) {
    const std::size_t got = plain.size();
    bufpool::Give(std::move(plain));
    return tl::unexpected(errors::Newf(
        "chunk ({}:{}) opened to {} bytes, the manifest says {}", task.file()->FileName(),
        core::randx::Base64URL(task.chunk().id()), got, task.chunk().uncompressed_size()));
  }
  if (Error err = manifest::VerifyChunkHash(task.chunk().chunk_adler32(), plain)) {
    return tl::unexpected(errors::Wrapf(err, "failed to verify chunk ({}:{}) hash",
                                        task.file()->FileName(),
                                        core::randx::Base64URL(task.chunk().id())));
  }
  return plain;
}

std::uint64_t ComposerImpl::InFlightBytes(const ChunkDownloadTask& t) {
  return t.chunk().compressed_size() + t.chunk().uncompressed_size();
}
void ComposerImpl::ReleaseEnvelope(const ChunkDownloadTask& t) {
  budget_->Release(t.chunk().compressed_size());
}
void ComposerImpl::ReleasePlain(const ChunkDownloadTask& t) {
  budget_->Release(t.chunk().uncompressed_size());
}

Error ComposerImpl::RunDownload(const Context& parent) {
  Group g;
  auto [group, ctx] = g.pool.Group(parent);
  auto net_queue = std::make_shared<ctxx::Chan<downloader::ChunkTaskPtr>>(100);
  ctxx::Chan<TaskPtr> cache_queue(100);
  ProgressAdapter progress(progress_.download);
  std::shared_ptr<ctxx::Chan<downloader::ChunkResult>> net_results;
  if (cfg_.downloader) {
    net_results = cfg_.downloader->DownloadChunks(ctx, net_queue, &progress);
  }
  // Dispatcher.
  group.Go([&, c = ctx]() -> Error {
    Error err;
    while (std::optional<TaskPtr> t = chunk_download_queue_.Receive(c)) {
      const TaskPtr& task = *t;
      // Room for the chunk's bytes before it is fetched: the writer gives
      // them back as it writes, so a slow disk holds the fetching back.
      if ((err = budget_->Acquire(c, InFlightBytes(*task)))) break;
      if (cache_open_ && cache_->HasChunk(task->file()->Meta(), task->chunk().id())) {
        err = cache_queue.Send(c, task);
      } else if (!net_results) {
        err = errors::New("no downloader");
      } else {
        err = net_queue->Send(c, task);
      }
      if (err) {
        budget_->Release(InFlightBytes(*task));
        break;
      }
    }
    cache_queue.Close();
    if (err) return err;
    return c.Done() ? c.Cause() : nullptr;
  });
  // Cache results.
  group.Go([&, c = ctx]() -> Error {
    Error err = dyconc::GoChan(c, cache_queue, 5, [&](const Context& wc, TaskPtr task) -> Error {
      // A fallback keeps the chunk's budget for its download.
      auto fallback = [&]() -> Error {
        Error e = net_queue->Send(wc, task);
        if (e) budget_->Release(InFlightBytes(*task));
        return e;
      };
      auto raw = cache_->ReadChunk(task->file()->Meta(), task->chunk().id());
      if (!raw) {
        Log().Warnf("chunk not found in cache, download again: {}:{}", task->file()->FileName(),
                    core::randx::Base64URL(task->chunk().id()));
        return fallback();
      }
      auto plain = dyconc::OnCpu([&] { return UncompressAndVerify(*task, *raw); });
      if (!plain) {
        Log().Warnf("chunk uncompress and verify failed, fallback to downloader: {}:{}: {}",
                    task->file()->FileName(), core::randx::Base64URL(task->chunk().id()),
                    plain.error());
        return fallback();
      }
      bufpool::Give(std::move(*raw));
      ReleaseEnvelope(*task);
      chunks_from_cache_++;
      Error e = chunk_write_queue_.Send(
          wc, chunk_writer::ChunkWriteTask{task->file(), task->chunk().id(), std::move(*plain)});
      if (e) ReleasePlain(*task);
      return e;
    });
    net_queue->Close();
    return err;
  });
  // Network results.
  if (net_results) {
    group.Go([&, c = ctx]() -> Error {
      return dyconc::GoChan(
          c, *net_results, 20, [&](const Context& wc, downloader::ChunkResult r) -> Error {
            auto task = std::static_pointer_cast<const ChunkDownloadTask>(r.task);
            Error early = r.err ? r.err : wc.Done() ? wc.Cause() : nullptr;
            if (early) {
              if (task) budget_->Release(InFlightBytes(*task));
              return early;
            }
            // Opened on this task's own thread: a hop to a CPU worker and
            // back would cost two thread switches per chunk, more than the
            // pool of CPU workers saves for work that never waits. The
            // 20 tasks stay the bound on the chunks opened at once.
            auto plain = UncompressAndVerify(*task, r.content);
            bufpool::Give(std::move(r.content));
            ReleaseEnvelope(*task);
            if (!plain) {
              ReleasePlain(*task);
              Log().Warnf("chunk uncompress and verify failed: {}:{}: {}", task->file()->FileName(),
                          core::randx::Base64URL(task->chunk().id()), plain.error());
              return plain.error();
            }
            chunks_downloaded_++;
            Error e = chunk_write_queue_.Send(
                wc,
                chunk_writer::ChunkWriteTask{task->file(), task->chunk().id(), std::move(*plain)});
            if (e) ReleasePlain(*task);
            return e;
          });
    });
  } else {
    net_queue->Close();
  }
  Error err = group.Wait();
  // The downloader's tasks count into `progress`, which lives on this frame:
  // wait for them all (the results close once the last one has returned).
  // The group's context has ended, so they stop at once.
  if (net_results) {
    while (net_results->Receive(Context::Background())) {
    }
  }
  Log().Debugf("run download done: {}", err);
  return err;
}

void ComposerImpl::OnFinishedChunk(const chunk_writer::FilePtr& f, const std::string& id,
                                   std::uint64_t size) {
  saver_->AddFinishedChunk(f->FileName(), id);
  progress_.install->AddProcessed(size);
  metrics::AddDiskWritten(size);
}

void ComposerImpl::OnFinishedFile(const chunk_writer::FilePtr& f) {
  auto file = std::dynamic_pointer_cast<chunked_file::ChunkedFile>(f);
  if (!file) return;
  if (cache_open_) cache_->DeleteFile(file->Meta());
  if (file->IsPatch()) {
    Log().Debugf("add patch file to apply patch queue {}", file->FileName());
    (void)apply_patch_queue_.Send(run_ctx_, file);
  } else if (need_to_verify_.Has(file->FileName())) {
    Log().Debugf("add file to verify queue {}", file->FileName());
    (void)verify_queue_.Send(run_ctx_, file);
  } else {
    Log().Debugf("add file to finished {}", file->FileName());
    if (Error err = RecordFinishedFile(file)) {
      // Not recorded: the next run checks the file again.
      std::lock_guard l(flush_err_mu_);
      if (!flush_err_) flush_err_ = err;
    }
  }
}

Error ComposerImpl::RunApplyPatch(const Context& ctx) {
  Error err = dyconc::GoChan(
      ctx, apply_patch_queue_, ApplyLimit(), [&](const Context& wc, FilePtr patch) -> Error {
        const auto start = core::clock::Real().Now();
        Error e = ApplyPatchToFile(wc, patch);
        auto cost = core::clock::Real().Now() - start;
        RecordPatchApplyEnd(patch, e, cost);
        if (e) {
          Log().Errorf("failed to apply patch to file {}: {}", patch->FullFileName(), e);
        } else {
          patches_applied_++;
          Log().Debugf(
              "applied patch file {} to {}, cost: {}, install "
              "processed: {}",
              patch->FullFileName(), patch->OriginalFile()->FullFileName(), Seconds(cost),
              progress_.install->String());
        }
        if (wc.Done()) return nullptr;
        (void)AddToVerifyQueue(wc, patch->OriginalFile());
        return nullptr;
      });
  Log().Debugf("run apply patch done: {}", err);
  return err;
}

Error ComposerImpl::RunVerify(const Context& ctx) {
  if (need_to_verify_.IsEmpty()) {
    Log().Debug("no need to verify files, close verify queue");
    verify_queue_.Close();
    return nullptr;
  }
  // A verified file's flush waits for the disk alone, so it does not hold
  // one of the verifiers: those go on checking the next files while the
  // flushes wait. A failed flush ends the verification too.
  dyconc::ConcurrencyPool flush_pool;
  (void)flush_pool.SetMax(kFlushesInFlight);
  auto [flushes, fctx] = flush_pool.Group(ctx);
  dyconc::ConcurrencyPool pool;
  const int limit = VerifyLimit();
  (void)pool.SetMax(limit);
  auto [group, gctx] = pool.Group(fctx);
  while (std::optional<FilePtr> f = verify_queue_.Receive(gctx)) {
    FilePtr file = *f;
    if (cfg_.verify && file->TotalSize() < 1048576) {
      int small = static_cast<int>(20 - 15 * static_cast<double>(file->TotalSize()) / 1048576);
      (void)group.SetMax(std::max(limit, small));
    }
    group.Go([this, file, &flushes = flushes, c = gctx] { return VerifyOne(c, file, flushes); });
  }
  Error err = group.Wait();
  Error flush_err = flushes.Wait();
  if (!err) err = flush_err;
  if (!err && ctx.Done()) err = ctx.Cause();
  Log().Debugf("run verify done: {}", err);
  return err;
}

Error ComposerImpl::VerifyOne(const Context& ctx, const FilePtr& file,
                              dyconc::ConcurrentGroup& flushes) {
  const auto start = core::clock::Real().Now();
  verify_files_++;
  writer_->AddFile(file);
  auto verify = progress_.verify;
  // Reading back and hashing waits for nothing but the disk: on the CPU workers.
  RETURN_IF_ERROR(dyconc::OnCpu([&] {
    return file->UpdateMissingChunksFromFiles(
        ctx, [verify](std::uint64_t n) { verify->AddProcessed(n); });
  }));
  bool last = need_to_verify_.DelAndReturnIsLastOne(file->FileName());
  auto missing = file->MissingChunks();
  verify_missing_chunks_ += missing->Len();
  Log().Debugf("verified {} missing chunks: {}, cost: {}, verify processed: {}", file->FileName(),
               missing->Len(), Seconds(core::clock::Real().Now() - start),
               progress_.verify->String());
  Error err;
  if (!missing->IsEmpty()) {
    err = AddToDownloadQueue(ctx, file, true);
  } else {
    flushes.Go([this, file] { return RecordFinishedFile(file); });
  }
  if (last) {
    Log().Debug("all files verified, close verify queue");
    verify_queue_.Close();
  }
  return err;
}

Error ComposerImpl::RecordFinishedFile(const FilePtr& file) {
  if (Error err = file->SyncData()) {
    return errors::Wrapf(err, "failed to flush file {} to the disk", file->FileName());
  }
  files_flushed_++;
  saver_->AddFinishedFile(file->FileName());
  return nullptr;
}

Error ComposerImpl::AddToDownloadQueue(const Context& ctx, const FilePtr& file, bool after_verify) {
  auto missing = file->MissingChunks();
  if (after_verify) {
    progress_.download->AddTotal(missing->DownloadSize());
    progress_.install->AddTotal(missing->InstallSize());
  }
  std::lock_guard lock(download_queue_mu_);
  for (const pb::Chunk* c : missing->Slice()) {
    RETURN_IF_ERROR(
        chunk_download_queue_.Send(ctx, std::make_shared<const ChunkDownloadTask>(file, c)));
  }
  return nullptr;
}

Error ComposerImpl::AddToVerifyQueue(const Context& ctx, const FilePtr& file) {
  if (!need_to_verify_.Has(file->FileName())) {
    Log().Errorf("file {} is not in need to verify files", file->FileName());
    return nullptr;
  }
  return verify_queue_.Send(ctx, file);
}

}  // namespace internal

std::unique_ptr<Composer> New(Config config) {
  return std::make_unique<internal::ComposerImpl>(std::move(config));
}

}  // namespace lumora::composer::pipeline
