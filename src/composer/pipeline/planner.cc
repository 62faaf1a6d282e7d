// The run plan: Prepare of the install pipeline.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "composer/pb/manifest.pb.h"
#include "composer/pipeline/internal/composer_impl.h"
#include "composer/safefs/safefs.h"
#include "composer/target_tree/target_tree.h"
#include "core/clock/clock.h"
#include "core/logging/logging.h"
#include "core/logging/text.h"

namespace lumora::composer::pipeline {

// Adds the compressed size of each distinct chunk id once, because a repeated chunk is downloaded
// only once: 800 bytes listed twice count as 800.
std::uint64_t PatchFileDownloadBytes(const pb::File& patch) {
  std::unordered_set<std::string> seen;
  std::uint64_t total = 0;
  for (const auto& c : patch.chunks()) {
    if (seen.insert(c.id()).second) total += c.compressed_size();
  }
  return total;
}

// The checks run in a fixed order and the first that fails sets the reason. Without a patch the
// answer is no with an empty reason; without a differing set it is yes, and the thresholds are not
// applied.
PatchChoice ShouldUsePatchFile(const pb::File* patch, const manifest::MissingChunks* differing,
                               double min_rate_percent, std::uint64_t min_bytes) {
  PatchChoice c;
  if (!patch) return c;
  if (!differing) {
    c.use = true;
    return c;
  }
  // A negative rate becomes 0, which switches the check off, and anything above 100 becomes 100,
  // which only a patch with nothing to download can reach.
  min_rate_percent = std::clamp(min_rate_percent, 0.0, 100.0);
  c.fallback_bytes = differing->DownloadSize();
  // Besides rejecting a patch that would replace no download, this keeps the division below from
  // having a zero divisor.
  if (c.fallback_bytes == 0) {
    c.reason = "fallback_download_empty";
    return c;
  }
  c.patch_bytes = PatchFileDownloadBytes(*patch);
  // The values are unsigned, so a patch larger than the fallback must give 0 here; a plain
  // subtraction would wrap to a huge saving.
  c.saving_bytes = c.fallback_bytes > c.patch_bytes ? c.fallback_bytes - c.patch_bytes : 0;
  c.saving_rate_percent =
      static_cast<double>(c.saving_bytes) * 100 / static_cast<double>(c.fallback_bytes);
  // Strictly less, so a saving equal to the minimum is accepted: 200 of 1000 bytes passes at 20
  // and fails at 30.
  if (min_rate_percent > 0 && c.saving_rate_percent < min_rate_percent) {
    c.reason = "saving_rate_below_threshold";
    return c;
  }
  if (min_bytes != 0 && c.saving_bytes < min_bytes) {
    c.reason = "saving_bytes_below_threshold";
    return c;
  }
  c.use = true;
  return c;
}

namespace internal {
namespace {

// Made at each call, so that it logs at the global level of that moment.
logging::Logger PlannerLog() { return logging::Named("composer.pipeline"); }

// The defaults describe a path that is not there. An entry that exists but is not a regular file
// has exists set and regular clear.
struct PathInfo {
  bool exists = false;
  bool regular = false;
  std::uint64_t size = 0;
};

// A missing path, or one blocked by an entry of another type, is a normal answer and yields the
// empty PathInfo. Other failures are passed on as errors.
Result<PathInfo> LookUp(const std::string& root, const std::string& name) {
  auto st = safefs::Lstat(root, name);
  if (!st) {
    if (target_tree::IsMissingOrPathTypeConflict(st.error())) return PathInfo{};
    return tl::unexpected(st.error());
  }
  return PathInfo{true, S_ISREG(st->st_mode), static_cast<std::uint64_t>(st->st_size)};
}

// Directories and empty files have no content to download, patch or verify; Prepare counts them in
// the total and then skips them.
bool IsPlannable(const pb::File& f) {
  return (f.flags() & pb::DIRECTORY) == 0 && f.total_size() != 0;
}

}  // namespace

// Sorts the files into those that only need checking, which go to verify_queue_, and those that
// need chunks or a patch, which go to analyze_queue_. The cache is prepared first because planning
// asks it for chunks. prepared_ is set before planning starts, so a later call returns at once
// with no error and plans nothing.
Error ComposerImpl::Prepare(const Context& ctx) {
  if (prepared_) return nullptr;
  const auto start = core::clock::Real().Now();
  cache_->Prepare();
  cache_open_ = true;
  prepared_ = true;
  std::uint64_t total_files = 0, process_files = 0, pending_files = 0, total_chunks = 0,
                pending_chunks = 0, patchable_files = 0;
  // Planning runs in a lambda so that its early returns leave only the lambda; the summary, the
  // closing of the queue and the release of the cache below then happen on each path.
  Error err = [&]() -> Error {
    if (cfg_.verify) {
      const pb::Manifest* m =
          cfg_.target_manifest ? cfg_.target_manifest.get() : cfg_.source_manifest.get();
      if (!m) return errors::New("no manifest to verify");
      progress_.verify->AddTotal(m->total_uncompressed_size());
      std::vector<FilePtr> files;
      for (const auto& f : m->files()) {
        total_files++;
        if (!IsPlannable(f)) continue;
        process_files++;
        total_chunks += static_cast<std::uint64_t>(f.chunks_size());
        files.push_back(std::make_shared<chunked_file::ChunkedFile>(cfg_.install_dir, f));
      }
      // Largest files go first, and the stable sort keeps manifest order among files of equal
      // size.
      std::stable_sort(files.begin(), files.end(), [](const FilePtr& a, const FilePtr& b) {
        return a->TotalSize() > b->TotalSize();
      });
      for (const auto& f : files) {
        // The name is registered before the file is sent, so it is already in the set when a
        // receiver gets the file.
        need_to_verify_.Add(f->FileName());
        chunked_files_.push_back(f);
        RETURN_IF_ERROR(verify_queue_.Send(ctx, f));
      }
      return nullptr;
    }
    if (!cfg_.target_manifest) return errors::New("no target manifest");
    const double rate = std::clamp(cfg_.hpatchz_min_download_saving_rate_percent, 0.0, 100.0);
    const std::uint64_t min_bytes = cfg_.hpatchz_min_download_saving_bytes;
    std::vector<FilePtr> planned;
    for (const auto& f : cfg_.target_manifest->files()) {
      total_files++;
      if (!IsPlannable(f)) continue;
      process_files++;
      total_chunks += static_cast<std::uint64_t>(f.chunks_size());
      auto k = std::make_shared<chunked_file::ChunkedFile>(cfg_.install_dir, f);
      progress_.verify->AddTotal(f.total_size());
      // Stays empty until look() is first called, then keeps that answer, so a file is examined at
      // most once and its decisions rest on one state of the disk.
      std::optional<PathInfo> info;
      auto look = [&]() -> Result<PathInfo> {
        if (!info) {
          auto r = LookUp(cfg_.install_dir, f.file_name());
          if (!r) {
            return tl::unexpected(errors::Wrapf(r.error(), "检查文件 {} 失败", f.file_name()));
          }
          info = *r;
        }
        return *info;
      };
      const bool finished = saver_->IsFileFinished(f.file_name());
      auto old_it = old_files_.find(f.file_name());
      const pb::File* old = old_it == old_files_.end() ? nullptr : old_it->second;
      // Equal digests mean the file did not change between versions, so it adds nothing to the
      // download. It is skipped altogether only if it is recorded as finished and still present as
      // a regular file; otherwise it is checked again.
      if (old && old->file_sha256() == f.file_sha256()) {
        if (finished) {
          ASSIGN_OR_RETURN(PathInfo p, look());
          if (p.regular) {
            progress_.verify->AddProcessed(f.total_size());
            continue;
          }
        }
        need_to_verify_.Add(f.file_name());
        chunked_files_.push_back(k);
        RETURN_IF_ERROR(verify_queue_.Send(ctx, k));
        continue;
      }
      // A patch applies to the exact old version, so the installed file must at least have its
      // size: 1999 bytes where the old manifest says 2000 rules the patch out.
      bool same_size = false;
      if (old) {
        ASSIGN_OR_RETURN(PathInfo p, look());
        same_size = p.regular && p.size == old->total_size();
      } else if (finished) {
        // Called to fill info, which the checks below read; the value itself is not needed here.
        ASSIGN_OR_RETURN(PathInfo p, look());
        (void)p;
      }
      FilePtr plan = k;
      auto patch_it = patch_files_.find(f.file_name());
      const pb::File* patch = patch_it == patch_files_.end() ? nullptr : patch_it->second;
      // For a file that is new in the target and not recorded as finished, info was never filled,
      // and it takes this branch like a file absent from disk.
      if (!info || !info->exists) {
        // every chunk of k is missing already
      } else if (!patch || cfg_.verify || !same_size) {
        k->UpdateMissingChunksFromOldFileMeta(old);
      } else {
        bool use = true;
        // With both limits off, the patch is taken without working out the differing chunks.
        if (rate > 0 || min_bytes != 0) {
          auto differing = manifest::FileMissingChunks(k->Meta(), old);
          PatchChoice choice = ShouldUsePatchFile(patch, differing.get(), rate, min_bytes);
          if (!choice.use) {
            use = false;
            PlannerLog().Infow("skip patch file", "file_name", f.file_name(), "reason",
                               choice.reason, "patch_download_bytes", choice.patch_bytes,
                               "fallback_download_bytes", choice.fallback_bytes, "saving_bytes",
                               choice.saving_bytes, "saving_rate_percent",
                               choice.saving_rate_percent, "min_saving_rate_percent", rate,
                               "min_saving_bytes", min_bytes);
            k->UpdateMissingChunksFromOldFileMeta(old);
          }
        }
        if (use) {
          // From here the plan is the patch in its cache directory, with k attached as the file it
          // produces.
          plan = std::make_shared<chunked_file::ChunkedFile>(cfg_.patch_cache_dir, *patch, true, k);
          PlannerLog().Debugf("new patch chunked file {}", plan->FileName());
          patchable_files++;
        }
      }
      auto missing = plan->MissingChunks();
      // Totals cover the full missing set before any chunk is credited or deleted below, so what
      // is already done shows as progress and not as a smaller total.
      progress_.download->AddTotal(missing->DownloadSize());
      progress_.install->AddTotal(missing->InstallSize());
      if (info && info->regular && finished) {
        progress_.download->AddProcessed(missing->DownloadSize());
        progress_.install->AddProcessed(missing->InstallSize());
        progress_.verify->AddProcessed(f.total_size());
        // A patch costs install work twice, once for its own chunks and once for the output, so
        // the target's size is added as well.
        if (plan->IsPatch()) {
          progress_.install->AddTotal(k->TotalSize());
          progress_.install->AddProcessed(k->TotalSize());
        }
        continue;
      }
      need_to_verify_.Add(f.file_name());
      const std::string saver_name = plan->FileName();
      for (const std::string& id : missing->IDs()) {
        if (saver_->IsChunkFinished(saver_name, id)) {
          progress_.download->AddProcessed(missing->ChunkDownloadSize(id));
          progress_.install->AddProcessed(missing->ChunkInstallSize(id));
          // A finished chunk is credited on both sides and leaves the set. A cached one, below, is
          // credited only as downloaded and stays in the set, since it still has to be written.
          missing->Del(id);
        } else if (cache_->HasChunk(plan->Meta(), id)) {
          progress_.download->AddProcessed(missing->ChunkDownloadSize(id));
        }
      }
      if (plan->IsPatch()) {
        if (!missing->IsEmpty()) {
          progress_.install->AddTotal(k->TotalSize());
        } else {
          // With no patch chunk missing, the output still counts as work only if the patch file is
          // there to be applied.
          auto p = LookUp(cfg_.patch_cache_dir, plan->FileName());
          if (!p) {
            return errors::Newf("检查文件 {} 失败: {}", plan->FileName(), p.error());
          }
          if (p->exists) progress_.install->AddTotal(k->TotalSize());
        }
      }
      planned.push_back(plan);
      pending_files++;
      pending_chunks += missing->Len();
    }
    std::stable_sort(planned.begin(), planned.end(), [](const FilePtr& a, const FilePtr& b) {
      return a->TotalSize() > b->TotalSize();
    });
    // Files are sent only after the whole manifest has been planned, because sorting by size needs
    // the complete list.
    for (const auto& p : planned) {
      chunked_files_.push_back(p);
      RETURN_IF_ERROR(analyze_queue_.Send(ctx, p));
    }
    return nullptr;
  }();
  // Also logged when planning failed; the counts then cover the files reached up to that point.
  PlannerLog().Infof(
      "prepare done, cost: {}\n\t\tparams: {}\n\t\ttotal files: {}\n\t\ttotal process "
      "files: {}\n\t\tpending files: {}\n\t\ttotal chunks: {}\n\t\tpending chunks: {}\n\t\t"
      "patchable files: {}\n\t\tverify files: {}",
      logging::DurationText(
          std::chrono::duration_cast<logging::Duration>(core::clock::Real().Now() - start)),
      ParamsText(), total_files, process_files, pending_files, total_chunks, pending_chunks,
      patchable_files, need_to_verify_.Len());
  // Closed on success and on failure alike, so receivers learn that no further file will come and
  // do not wait for one.
  analyze_queue_.Close();
  if (err && cache_open_) {
    cache_->Close();
    // Clearing the flag records that the cache is already closed, so code that checks it does not
    // close it a second time.
    cache_open_ = false;
  }
  return err;
}

}  // namespace internal
}  // namespace lumora::composer::pipeline
