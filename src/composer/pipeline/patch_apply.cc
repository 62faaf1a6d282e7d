// The patch step: turns an installed file into its new version with the
// patcher, building the output in the staging directory.
#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "composer/hdiff/hdiff.h"
#include "composer/metrics/metrics.h"
#include "composer/pb/manifest.pb.h"
#include "composer/pipeline/internal/composer_impl.h"
#include "composer/safefs/safefs.h"
#include "core/logging/logging.h"
#include "core/tasks/state.h"
#include "core/tasks/tasks.h"
#include "core/tasks/ticker.h"
#include "core/textx/textx.h"

namespace lumora::composer::pipeline {
namespace {

// Made at each call, so that it logs at the global level of that moment.
logging::Logger PatchLog() { return logging::Named("composer.pipeline"); }
namespace fs = std::filesystem;

// Subtracts n from a counter without going below 0.
void SubtractProcessed(const app_state::ProgressPtr& p, std::uint64_t n) {
  std::uint64_t cur = p->Processed();
  n = std::min(n, cur);
  // Adding the two's complement wraps around to a subtraction: with 10 processed and n = 3, adding
  // 2^64 - 3 leaves 7.
  if (n) p->AddProcessed(~n + 1);
}
void SubtractTotal(const app_state::ProgressPtr& p, std::uint64_t n) {
  std::uint64_t cur = p->Total();
  n = std::min(n, cur);
  if (n) p->AddTotal(~n + 1);
}

}  // namespace

std::string StreamCacheSize(const std::string& configured) {
  // Empty and blank settings both become "4m", and " 8m " becomes "8m". The value itself isn't
  // checked here.
  const std::string_view t = core::textx::TrimSpace(configured);
  return t.empty() ? "4m" : std::string(t);
}

PatchOps DefaultPatchOps() {
  PatchOps ops;
  ops.remove_output = [](const std::string& path) -> Error {
    std::error_code ec;
    // A missing path is no error for remove_all. ApplyPatchToFile relies on that: there may be no
    // stale output before the patch, and the rename leaves none after it.
    fs::remove_all(path, ec);
    if (ec) return errors::New(ec.message());
    return nullptr;
  };
  ops.rename_output = [](const std::string& from, const std::string& to) -> Error {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      return errors::Newf("rename {} {}: {}", from, to, std::strerror(errno));
    }
    return nullptr;
  };
  ops.apply_patch = [](const Context& ctx, const std::string& old_path,
                       const std::string& patch_path, const std::string& new_path,
                       const std::string& cache) {
    return hdiff::ApplyPatchWithOptions(ctx, old_path, patch_path, new_path, cache);
  };
  ops.add_disk_written = [](std::uint64_t n) { metrics::AddDiskWritten(n); };
  return ops;
}

PatchOutputTracker::PatchOutputTracker(std::string output_path, std::uint64_t total,
                                       app_state::ProgressPtr progress,
                                       std::chrono::nanoseconds interval,
                                       std::function<void(std::uint64_t)> add_disk_written)
    : output_path_(std::move(output_path)),
      total_(total),
      progress_(std::move(progress)),
      interval_(interval),
      add_disk_written_(std::move(add_disk_written)) {}

// Polls the output's size on a separate task until the returned function is called. That function
// cancels the polling and waits for the task to end; call it before the tracker is destroyed,
// because the task uses this. With no progress, a zero total or an interval that isn't positive,
// no task starts and the returned function does nothing.
std::function<void()> PatchOutputTracker::Start(const Context& ctx) {
  if (!progress_ || total_ == 0 || interval_.count() <= 0) return [] {};
  auto [stop_ctx, stop] = context::WithCancel(ctx);
  auto finished = std::make_shared<core::tasks::State>();
  tasks::Go("patch-output-tracker", [this, c = stop_ctx, finished] {
    core::tasks::Every(c, interval_, [this] { Observe(); });
    Observe();
    finished->Close();
  });
  return [stop = stop, finished] {
    stop();
    finished->Done().Wait();
  };
}

void PatchOutputTracker::Observe() {
  struct stat st;
  if (::stat(output_path_.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size <= 0) return;
  auto size = static_cast<std::uint64_t>(st.st_size);
  // The last byte is held back while polling: with a total of 1000, a file of 1000 bytes or more
  // is reported as 999. ApplyPatchToFile adds the rest once the rename has worked, so a patch that
  // fails late hasn't shown as complete.
  AddObserved(size < total_ ? size : total_ - 1);
}

void PatchOutputTracker::AddObserved(std::uint64_t n) {
  n = std::min(n, total_);
  std::uint64_t cur = reported_.load();
  // Raises reported_ to n and never lowers it. A failed exchange reloads cur; after a successful
  // one cur still holds the old value, so concurrent callers count each byte once. Going from 300
  // to 500 adds 200, and a later 450 adds nothing.
  while (cur < n && !reported_.compare_exchange_weak(cur, n)) {
  }
  if (cur >= n) return;
  std::uint64_t delta = n - cur;
  if (progress_) progress_->AddProcessed(delta);
  if (add_disk_written_) add_disk_written_(delta);
}

// With 400 of 1000 bytes reported, processed drops by 400 and the total by 1000. Call it at most
// once per tracker, since each call takes the total off again. Bytes passed to add_disk_written_
// stay counted.
void PatchOutputTracker::Discard() {
  if (!progress_) return;
  SubtractProcessed(progress_, reported_.exchange(0));
  SubtractTotal(progress_, total_);
}

namespace internal {

Error ComposerImpl::ApplyPatchToFile(const Context& ctx, const FilePtr& patch) {
  const FilePtr& original = patch->OriginalFile();
  if (!original) return errors::New("patch file without original file");
  const std::string name = original->FileName();
  RETURN_IF_ERROR(safefs::CheckName(name));
  const std::string source = safefs::Join(cfg_.install_dir, name);
  const std::string patch_path = patch->FullFileName();
  const std::string output = safefs::Join(cfg_.staging_cache_dir, name);
  // The "original" file is the planned new version, so its size is that of the output, not of the
  // source now on disk.
  PatchOutputTracker tracker(output, original->TotalSize(), progress_.install,
                             std::chrono::milliseconds(250), cfg_.patch_ops.add_disk_written);
  // A stale output left in place would be measured by the tracker as fresh progress.
  if (Error err = cfg_.patch_ops.remove_output(output)) {
    tracker.Discard();
    return errors::Wrapf(err, "failed to remove stale patch output {}", output);
  }
  std::error_code ec;
  fs::create_directories(fs::path(output).parent_path(), ec);
  // The patcher follows links: the installed file must be a plain file.
  auto st = safefs::Lstat(cfg_.install_dir, name);
  Error err;
  std::function<void()> stop = [] {};
  if (!st) {
    err = st.error();
  } else if (!S_ISREG(st->st_mode)) {
    err = errors::Newf("patch source {} is not a regular file", source);
  } else {
    PatchLog().Debugf("Applying patch: source={}, patch={}, output={}", source, patch_path, output);
    stop = tracker.Start(ctx);
    err = cfg_.patch_ops.apply_patch(ctx, source, patch_path, output,
                                     StreamCacheSize(cfg_.hpatchz_stream_cache_size));
    if (!err) {
      // The installed file is replaced only after the patcher has succeeded.
      if (Error r = cfg_.patch_ops.rename_output(output, source)) {
        err = errors::Wrap(r, "failed to replace original file");
      }
    }
  }
  // Must come before Discard: a poll still running could add progress back after it was
  // subtracted.
  stop();
  if (err) tracker.Discard();
  if (Error r = cfg_.patch_ops.remove_output(output)) {
    PatchLog().Warnf("failed to remove patch output {}: {}", output, r);
  }
  // Only an error marked ErrApplyPatch deletes the patch file; a source that isn't a regular file
  // leaves it in place.
  if (err && errors::Is(err, hdiff::ErrApplyPatch)) {
    std::error_code rm;
    fs::remove(patch_path, rm);
  }
  if (err) return err;
  tracker.AddObserved(original->TotalSize());
  return nullptr;
}

void ComposerImpl::RecordPatchApplyEnd(const FilePtr& patch, const Error& err,
                                       std::chrono::nanoseconds d) {
  if (!cfg_.apm) return;
  const FilePtr& k = patch->OriginalFile();
  apm::PatchApplyEnd rec;
  rec.file_name = k->FileName();
  // The old size comes from the previous version's record; a file with no such record is reported
  // with 0.
  auto old = old_files_.find(k->FileName());
  rec.old_file_bytes = old == old_files_.end() ? 0 : old->second->total_size();
  rec.patch_file_bytes = patch->TotalSize();
  rec.output_file_bytes = k->TotalSize();
  rec.duration_ms = d.count() > 0 ? apm::DurationMilliseconds(d) : 0;
  rec.apply_concurrency_limit = ApplyLimit();
  rec.err = err;
  apm::RecordPatchApplyEnd(cfg_.apm.get(), rec);
  apm::ReportFileAccessFailure(cfg_.apm, "run", err);
}

}  // namespace internal
}  // namespace lumora::composer::pipeline
