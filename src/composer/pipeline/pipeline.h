// The install pipeline: brings one app's installation directory to a target
// manifest. It installs, updates (by chunk difference or by binary patch) and
// verifies. One Composer serves one run:
//
//   auto c = pipeline::New(std::move(cfg));
//   if (Error err = c->Prepare(ctx)) ...   // the run plan, once
//   if (Error err = c->Run(ctx)) ...       // the stages; ErrPause when paused
//
// Prepare plans every target file without reading file contents: nothing to
// do (finished in an earlier run and present), only a check (unchanged since
// the installed version), the chunks that differ, or a patch file that the
// patcher turns into the new file. It fills the totals and the already done
// part of the verify, download and install progress.
//
// Run first clears the tree (composer/target_tree: whatever stands where the
// target needs another kind of entry, and the files the installed version had
// and the target no longer has), then runs the stages as tasks
// joined by cancellable queues: analyse -> download (pre-download cache first,
// else the content server; envelope opened and Adler-32 checked) -> write
// (composer/chunk_writer) -> apply patch -> verify (Adler-32 per chunk and
// SHA-256 of the file). Besides the stages' counts (queues, workers, the
// writer's 500 contents), a byte budget bounds the memory a run holds in
// chunks: a chunk takes its envelope's and its plain content's sizes before
// its download or cache read starts, gives the envelope's back once it is
// opened and the plain content's once the writer has written it (or on any
// failure), so a slow disk holds the downloads back instead of filling memory. A file that fails
// verification goes back to download; one that passes has its data flushed to the disk (fdatasync)
// and is then recorded as finished through the progress saver; a failed flush fails the run and the
// file stays unrecorded. A failing stage cancels the others; Run returns the cause recorded on the
// caller's context when it was cancelled (ErrPause for a pause), else the
// first stage error. After successful stages the manifest's directories and
// empty files are made and the work directories are removed.
//
// Patches: the patcher's output is built in the staging directory and renamed
// over the installed file. A failed patch never fails the run: the original file is verified and
// repaired by chunks; a patch file the patcher rejected is deleted.
//
// Ownership: the Composer owns its queues, chunked files and counters; it
// borrows the downloader and the progress saver, which must outlive it.
// Threads: Prepare and Run from one task; the accessors from any task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "composer/apm/apm.h"
#include "composer/app_state/app_state.h"
#include "composer/manifest/manifest.h"
#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::composer::downloader {
class Downloader;
}
namespace lumora::composer::zseal {
class ZSeal;
}
namespace lumora::composer::chunked_file {
class ChunkedFile;
}
namespace lumora::composer::manifest {
class MissingChunks;
}

namespace lumora::composer::pipeline {

// The cancellation cause of a paused run.
inline const Error& ErrPause = errors::Sentinel("pause");
// A handler's successful early end.
inline const Error& ErrDone = errors::Sentinel("done");

// The replaceable file-system and patcher steps of a patch application.
struct PatchOps {
  std::function<Error(const std::string& path)> remove_output;
  std::function<Error(const std::string& from, const std::string& to)> rename_output;
  std::function<Error(const Context& ctx, const std::string& old_path,
                      const std::string& patch_path, const std::string& new_path,
                      const std::string& cache_size)>
      apply_patch;
  std::function<void(std::uint64_t)> add_disk_written;
};
// remove_output: remove with everything below; rename_output: rename(2);
// apply_patch: hdiff::ApplyPatchWithOptions; add_disk_written: the metrics.
PatchOps DefaultPatchOps();

struct Config {
  // Where progress is counted; null counters are made fresh.
  app_state::ComposingProgress composing_progress;
  // Finished files and chunks; null records nothing and reports nothing.
  app_state::ProgressSaver* progress_saver = nullptr;
  manifest::ManifestPtr source_manifest;
  manifest::ManifestPtr target_manifest;
  manifest::ManifestPtr patch_manifest;
  downloader::Downloader* downloader = nullptr;
  std::shared_ptr<const zseal::ZSeal> zseal;
  bool verify = false;
  bool download = false;
  std::string hpatchz_stream_cache_size;           // empty: "4m"
  std::int64_t apply_patch_concurrency_limit = 0;  // 5 when not positive
  double hpatchz_min_download_saving_rate_percent = 0;
  std::uint64_t hpatchz_min_download_saving_bytes = 0;
  std::int64_t verify_concurrency_limit = 0;  // 5 when not positive
  std::string install_dir;
  std::string patch_cache_dir;
  std::string staging_cache_dir;
  std::string predownload_dir;
  // Bytes of chunk envelopes and plain contents held between the start of a
  // chunk's download (or cache read) and the end of its write; 0: 64 MiB.
  // A chunk larger than the limit still goes, alone.
  std::uint64_t in_flight_bytes_limit = 0;
  apm::SessionPtr apm;
  PatchOps patch_ops;  // empty members take the defaults
};

// Why a patch was taken or not (ShouldUsePatchFile).
struct PatchChoice {
  bool use = false;
  std::string reason;  // empty, "fallback_download_empty", "saving_rate_below_threshold",
                       // "saving_bytes_below_threshold"
  std::uint64_t patch_bytes = 0, fallback_bytes = 0, saving_bytes = 0;
  double saving_rate_percent = 0;
};

// `patch` null: no. `differing` null: yes. Otherwise the thresholds decide.
PatchChoice ShouldUsePatchFile(const pb::File* patch, const manifest::MissingChunks* differing,
                               double min_rate_percent, std::uint64_t min_bytes);
// Sum of the compressed sizes of the entry's distinct chunk ids.
std::uint64_t PatchFileDownloadBytes(const pb::File& patch);

class Composer {
 public:
  virtual ~Composer() = default;
  virtual Error Prepare(const Context& ctx) = 0;
  virtual Error Run(const Context& ctx) = 0;
  virtual apm::RunEnd APMRunEndStats() const = 0;

  struct Counters {
    std::uint64_t verify_missing_chunks = 0, verify_files = 0, chunks_from_cache = 0,
                  chunks_downloaded = 0, patches_applied = 0;
    // Files flushed to the disk (fdatasync) before being recorded as finished.
    std::uint64_t files_flushed = 0;
    // The most chunk bytes held in flight at once, and the limit on them.
    std::uint64_t in_flight_bytes_high_water = 0, in_flight_bytes_limit = 0;
  };
  virtual Counters GetCounters() const = 0;
  virtual const app_state::ComposingProgress& Progress() const = 0;
  // The planned files (after Prepare).
  virtual std::vector<std::shared_ptr<chunked_file::ChunkedFile>> PlannedFiles() const = 0;
  // Applies one patch file (exposed for tests of the patch step).
  virtual Error ApplyPatchToFile(const Context& ctx,
                                 const std::shared_ptr<chunked_file::ChunkedFile>& patch) = 0;
};

std::unique_ptr<Composer> New(Config config);

// Counts the growing patch output into the install progress (250 ms looks),
// never reaching `total` before the rename has succeeded.
class PatchOutputTracker {
 public:
  PatchOutputTracker(std::string output_path, std::uint64_t total, app_state::ProgressPtr progress,
                     std::chrono::nanoseconds interval,
                     std::function<void(std::uint64_t)> add_disk_written);
  // Starts the looking task; the returned function stops it and waits.
  std::function<void()> Start(const Context& ctx);
  void Observe();
  void AddObserved(std::uint64_t n);
  // Takes back what was reported and the planned total.
  void Discard();
  std::uint64_t Reported() const { return reported_.load(); }

 private:
  const std::string output_path_;
  const std::uint64_t total_;
  const app_state::ProgressPtr progress_;
  const std::chrono::nanoseconds interval_;
  const std::function<void(std::uint64_t)> add_disk_written_;
  std::atomic<std::uint64_t> reported_{0};
};

// The stream cache size handed to the patcher: trimmed, "4m" when empty.
std::string StreamCacheSize(const std::string& configured);

}  // namespace lumora::composer::pipeline
