/*
 * Exercises the install pipeline at three levels: the pure choice between a patch and chunk
 * downloads, one patch application driven by a scripted patcher, and plans or whole runs over
 * temporary directories. The plan test writes files by hand and inspects what Prepare queued; the
 * run tests take tree, manifest, server and downloader from one Served object, and several compare
 * the digest of the installed tree with that of the source. Savers reach the composer as raw
 * pointers, so each is declared before the composer that uses it. Log captures also start before
 * the composer is made.
 */
#include "composer/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include "composer/chunked_file/chunked_file.h"
#include "composer/downloader/downloader.h"
#include "composer/dyconc/workers.h"
#include "composer/hdiff/hdiff.h"
#include "composer/manifest/missing_chunks.h"
#include "composer/pb/manifest.pb.h"
#include "composer/zseal/zseal.h"
#include "core/randx/randx.h"
#include "core/tasks/tasks.h"
#include "testing/composer_fixture/composer_fixture.h"
#include "testing/content_server/content_server.h"
#include "testing/log_capture/log_capture.h"
#include "testing/subprocess/subprocess.h"

namespace lumora::composer::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lays the chunks end to end: sizes 500 and 500 give offsets 0 and 500 and a total size of 1000.
// Compressed size is set equal to plain size, so one number serves for both download and install
// bytes in the expectations.
pb::File Entry(const std::string& name, std::vector<std::pair<std::string, std::uint64_t>> chunks) {
  pb::File f;
  f.set_file_name(name);
  std::uint64_t off = 0;
  for (const auto& [id, size] : chunks) {
    pb::Chunk* c = f.add_chunks();
    c->set_id(id);
    c->set_offset(off);
    c->set_uncompressed_size(size);
    c->set_compressed_size(size);
    // Four copies of the low byte of the offset, so chunks at equal offsets in two entries share a
    // checksum whatever their ids. A test that needs them to differ must set one itself.
    c->set_chunk_adler32(std::string(4, static_cast<char>(off)));
    off += size;
  }
  f.set_total_size(off);
  return f;
}

TEST(ShouldUsePatchFileTest, Thresholds) {
  // Fallback: two differing chunks of 500 bytes each (1000); patch: 800 bytes
  // (20 % saving), one chunk listed twice.
  pb::File target = Entry("a", {{"c1", 500}, {"c2", 500}});
  // Counted once per listing, p1 would come to 1600 bytes, more than the 1000 of the fallback, and
  // no case below could show a saving.
  pb::File patch = Entry("a", {{"p1", 800}, {"p1", 800}});
  patch.mutable_chunks(1)->set_offset(0);
  manifest::MissingChunks differing;
  differing.AddFileChunks(target);
  // An empty set is a different input from a null one: empty means there is nothing to download
  // instead and rejects the patch, null means there is nothing to compare with and accepts it.
  manifest::MissingChunks none;
  struct Case {
    const char* name;
    const pb::File* patch;
    const manifest::MissingChunks* differing;
    double rate;
    std::uint64_t bytes;
    bool use;
    const char* reason;
  };
  // The reason stays empty both for an accepted patch and for a missing one, so only a refusal by
  // comparison names its cause. A saving exactly equal to a threshold passes.
  const Case cases[] = {
      {"no patch entry", nullptr, &differing, 0, 0, false, ""},
      {"no differing set", &patch, nullptr, 30, 100, true, ""},
      {"nothing to fall back to", &patch, &none, 30, 0, false, "fallback_download_empty"},
      {"20% saving below 30%", &patch, &differing, 30, 0, false, "saving_rate_below_threshold"},
      {"20% saving meets 20%", &patch, &differing, 20, 0, true, ""},
      {"200 bytes below 300", &patch, &differing, 0, 300, false, "saving_bytes_below_threshold"},
      {"200 bytes meets 200", &patch, &differing, 0, 200, true, ""},
      {"rate above 100 is clamped", &patch, &differing, 1000, 0, false,
       "saving_rate_below_threshold"},
  };
  for (const auto& tc : cases) {
    PatchChoice c = ShouldUsePatchFile(tc.patch, tc.differing, tc.rate, tc.bytes);
    EXPECT_EQ(c.use, tc.use) << tc.name;
    EXPECT_EQ(c.reason, tc.reason) << tc.name;
  }
  EXPECT_EQ(PatchFileDownloadBytes(patch), 800u);
  // Zero switches off both thresholds, which leaves the plain arithmetic to check: 1000 - 800 =
  // 200 bytes saved, and 200 of 1000 is 20 %.
  PatchChoice c = ShouldUsePatchFile(&patch, &differing, 0, 0);
  EXPECT_EQ(c.saving_bytes, 200u);
  EXPECT_DOUBLE_EQ(c.saving_rate_percent, 20.0);
}

// Blank text counts as unset and gives the default; any other value only loses the whitespace
// around it.
TEST(StreamCacheSizeTest, TrimsAndDefaults) {
  EXPECT_EQ(StreamCacheSize(""), "4m");
  EXPECT_EQ(StreamCacheSize("  \t"), "4m");
  EXPECT_EQ(StreamCacheSize(" 8m \n"), "8m");
}

// One patch application with a scripted applier that writes real files.
TEST(ApplyPatchTest, ProgressOutputAndPatchFileOnEachOutcome) {
  // kWrites leaves a complete 100-byte output, kFailsAfter60 leaves 60 bytes and returns an error,
  // and kWaitsForCancel leaves 30 bytes, pauses the run itself and returns the cause of the
  // cancellation.
  enum class Applier { kWrites, kFailsAfter60, kWaitsForCancel };
  struct Case {
    const char* name;
    Applier applier;
    bool stale_dir;
    const char* configured_cache;
    bool want_ok;
    bool want_patch_kept;
  };
  const Case cases[] = {
      {"applies", Applier::kWrites, false, "", true, false},
      {"stale output dir removed first", Applier::kWrites, true, " 8m ", true, false},
      {"patcher rejects the patch", Applier::kFailsAfter60, false, "", false, false},
      {"paused while applying", Applier::kWaitsForCancel, false, "", false, true},
  };
  for (const auto& tc : cases) {
    subprocess::TempDir tmp;
    const std::string install = tmp / "game", patches = tmp / "patch", staging = tmp / "staging";
    fs::create_directories(install + "/sub");
    fs::create_directories(patches + "/sub");
    std::ofstream(install + "/sub/k.bin") << std::string(80, 'o');
    std::ofstream(patches + "/sub/k.bin.patch") << "patch";
    // Puts a non-empty directory exactly where the patcher has to create its output file. It must
    // be gone before the applier is called, which output_existed_at_start checks.
    if (tc.stale_dir) fs::create_directories(staging + "/sub/k.bin/leftover");

    pb::File k = Entry("sub/k.bin", {{"k1", 100}});
    pb::File p = Entry("sub/k.bin", {{"p1", 5}});
    auto kf = std::make_shared<chunked_file::ChunkedFile>(install, k);
    // The patch entry lives in the patch directory and carries the target file kf, so
    // ApplyPatchToFile knows from pf alone which installed file it has to replace.
    auto pf = std::make_shared<chunked_file::ChunkedFile>(patches, p, true, kf);

    Config cfg;
    cfg.install_dir = install;
    cfg.patch_cache_dir = patches;
    cfg.staging_cache_dir = staging;
    cfg.hpatchz_stream_cache_size = tc.configured_cache;
    std::string seen_cache;
    std::uint64_t max_seen_before_rename = 0;
    bool output_existed_at_start = true;
    std::shared_ptr<app_state::Progress> install_progress = std::make_shared<app_state::Progress>();
    // ApplyPatchToFile is called here without Prepare, so the 100 output bytes that a plan would
    // have added to the total are added by hand. The failing cases expect them to be taken out
    // again.
    install_progress->AddTotal(100);  // the plan counts the output
    cfg.composing_progress.install = install_progress;
    auto [run_ctx, cancel] = context::WithCancelCause(Context::Background());
    // Waits until the tracker has counted `n` bytes of the output.
    auto counted = [&](std::uint64_t n) {
      return subprocess::WaitUntil([&] { return install_progress->Processed() == n; }, 20s);
    };
    // The scripted patcher runs inside ApplyPatchToFile and records what it sees at that moment.
    // The init capture copies `cancel` under a new name because a lambda cannot capture a
    // structured binding implicitly before C++20.
    cfg.patch_ops.apply_patch =
        [&, pause = cancel](const Context& ctx, const std::string&, const std::string& patch_path,
                            const std::string& out, const std::string& cache) -> Error {
      seen_cache = cache;
      output_existed_at_start = fs::exists(out);
      EXPECT_TRUE(fs::exists(patch_path));
      if (tc.applier == Applier::kWaitsForCancel) {
        std::ofstream(out) << std::string(30, 'n');
        // Pausing only after the 30 bytes are counted ensures there is progress to roll back;
        // otherwise the later check for 0 processed bytes would hold without any rollback.
        EXPECT_TRUE(counted(30)) << tc.name;
        pause(ErrPause);
        // Blocks until the cancellation has reached this context, so that Cause() returns ErrPause
        // and not an empty error.
        ctx.Wait();
        return ctx.Cause();
      }
      std::size_t n = tc.applier == Applier::kWrites ? 100 : 60;
      std::ofstream(out) << std::string(n, 'n');
      // The tracker never counts the whole output before the rename.
      (void)counted(tc.applier == Applier::kWrites ? 99 : 60);
      // Read while the patcher is still running, hence before the output can be renamed into
      // place: 99 for a complete output, 60 for the partial one.
      max_seen_before_rename = install_progress->Processed();
      if (tc.applier == Applier::kFailsAfter60) {
        return errors::Wrap(hdiff::ErrApplyPatch, "exit status 1");
      }
      return nullptr;
    };
    auto c = New(std::move(cfg));
    Error err = c->ApplyPatchToFile(run_ctx, pf);
    EXPECT_EQ(!err, tc.want_ok) << tc.name << ": " << err.message();
    EXPECT_FALSE(output_existed_at_start) << tc.name;
    EXPECT_EQ(seen_cache, tc.configured_cache[0] ? "8m" : "4m") << tc.name;
    // Holds for each outcome: the output has either been moved to the install directory or been
    // removed.
    EXPECT_FALSE(fs::exists(staging + "/sub/k.bin")) << tc.name;
    // Only a rejected patch loses its file. After a pause it is kept for the next attempt, and
    // after success it is still there as well, which is why want_ok is part of the expectation and
    // want_patch_kept alone does not decide.
    EXPECT_EQ(fs::exists(patches + "/sub/k.bin.patch"), tc.want_patch_kept || tc.want_ok)
        << tc.name;
    if (tc.want_ok) {
      EXPECT_EQ(max_seen_before_rename, 99u) << tc.name;
      // The hundredth byte is counted only once the new file is in place, so 99 before the rename
      // becomes 100 after it.
      EXPECT_EQ(install_progress->Processed(), 100u) << tc.name;
      EXPECT_EQ(fs::file_size(install + "/sub/k.bin"), 100u) << tc.name;
    } else {
      if (tc.applier == Applier::kFailsAfter60) {
        EXPECT_EQ(max_seen_before_rename, 60u) << tc.name;
        EXPECT_TRUE(errors::Is(err, hdiff::ErrApplyPatch));
      } else {
        EXPECT_TRUE(errors::Is(err, ErrPause)) << err.message();
      }
      // A failed application takes back both sides of the progress: the 30 or 60 counted bytes and
      // the 100 bytes of total.
      EXPECT_EQ(install_progress->Processed(), 0u) << tc.name;
      EXPECT_EQ(install_progress->Total(), 0u) << tc.name;
      // Still the 80 bytes written at the start: the installed file is replaced only by a complete
      // output.
      EXPECT_EQ(fs::file_size(install + "/sub/k.bin"), 80u) << tc.name;
    }
  }
}

// A saver with a fixed list of finished files.
class FinishedFiles final : public app_state::ProgressSaver {
 public:
  explicit FinishedFiles(std::vector<std::string> files) : files_(std::move(files)) {}
  void AddFinishedChunk(const std::string&, std::string_view) override {}
  void AddFinishedFile(const std::string&) override {}
  // Reports no chunk as finished, so the missing counts in the plan follow from the manifests and
  // the files on disk, not from resumed progress.
  bool IsChunkFinished(const std::string&, std::string_view) const override { return false; }
  bool IsFileFinished(const std::string& f) const override {
    return std::find(files_.begin(), files_.end(), f) != files_.end();
  }

 private:
  std::vector<std::string> files_;
};

TEST(PrepareTest, PlansPatchChunksCheckOrNothing) {
  // Source a.bin: chunks s1 s2 (1000 + 1000); target: t1 replaces s2.
  pb::File old_a = Entry("a.bin", {{"s1", 1000}, {"s2", 1000}});
  pb::File new_a = Entry("a.bin", {{"s1", 1000}, {"t1", 1000}});
  // t1 and s2 both sit at offset 1000, so Entry gave them the same checksum; this makes them
  // differ in content as well as in id.
  new_a.mutable_chunks(1)->set_chunk_adler32("zzzz");
  // Prepare compares the file digests to tell a changed file from an unchanged one. a.bin gets two
  // different values, while same.bin goes into both manifests with one.
  new_a.set_file_sha256("new");
  old_a.set_file_sha256("old");
  pb::File same = Entry("same.bin", {{"q1", 500}});
  same.set_file_sha256("same");
  // 800 bytes against the 1000 of t1 is a saving of 20 %, which the case with a minimum rate of 30
  // refuses.
  pb::File patch = Entry("a.bin", {{"p1", 800}});
  struct Case {
    const char* name;
    std::uint64_t installed_size;  // of a.bin on disk
    double min_rate;
    std::vector<std::string> finished;
    bool want_patch;
    std::size_t want_missing;  // of the planned a.bin (or its patch)
    bool want_skip_line;
  };
  // A skip line is expected only in the third case. In the first, both thresholds are 0 and the
  // patch is taken without a comparison; in the second, 1999 bytes on disk instead of 2000 rule
  // the patch out before the thresholds are looked at.
  const Case cases[] = {
      {"patch when the installed size matches", 2000, 0, {}, true, 1, false},
      {"chunks when the size differs", 1999, 0, {}, false, 1, false},
      {"chunks when the saving is below the rate", 2000, 30, {}, false, 1, true},
      {"nothing when finished and present", 2000, 0, {"a.bin", "same.bin"}, false, 0, false},
  };
  for (const auto& tc : cases) {
    subprocess::TempDir tmp;
    fs::create_directories(tmp / "game");
    std::ofstream(tmp / "game/a.bin") << std::string(tc.installed_size, 'a');
    std::ofstream(tmp / "game/same.bin") << std::string(500, 's');
    auto src = std::make_shared<pb::Manifest>();
    *src->add_files() = old_a;
    *src->add_files() = same;
    auto dst = std::make_shared<pb::Manifest>();
    *dst->add_files() = new_a;
    *dst->add_files() = same;
    dst->set_total_uncompressed_size(2500);
    auto pm = std::make_shared<pb::Manifest>();
    *pm->add_files() = patch;
    FinishedFiles saver(tc.finished);
    Config cfg;
    cfg.source_manifest = src;
    cfg.target_manifest = dst;
    cfg.patch_manifest = pm;
    cfg.progress_saver = &saver;
    cfg.hpatchz_min_download_saving_rate_percent = tc.min_rate;
    cfg.install_dir = tmp / "game";
    cfg.patch_cache_dir = tmp / "patch";
    cfg.staging_cache_dir = tmp / "staging";
    cfg.predownload_dir = tmp / "predownload";
    log_capture::ScopedCapture log{"composer"};
    auto c = New(std::move(cfg));
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here and in
    // the run tests below.
    ASSERT_FALSE(c->Prepare(Context::Background())) << tc.name;
    std::shared_ptr<chunked_file::ChunkedFile> planned_a, planned_same;
    // A planned patch has the same file name as its target, so a.bin is found either way and
    // IsPatch tells which of the two was planned.
    for (const auto& f : c->PlannedFiles()) {
      if (f->Meta().file_name() == "a.bin") planned_a = f;
      if (f->Meta().file_name() == "same.bin") planned_same = f;
    }
    if (tc.finished.empty()) {
      ASSERT_TRUE(planned_a) << tc.name;
      EXPECT_EQ(planned_a->IsPatch(), tc.want_patch) << tc.name;
      EXPECT_EQ(planned_a->MissingChunks()->Len(), tc.want_missing) << tc.name;
      // An unchanged file is only checked: listed, never planned for download.
      ASSERT_TRUE(planned_same) << tc.name;
      // The total is that of a.bin alone: 800 bytes when the patch is planned, 1000 bytes (t1)
      // when chunks are. same.bin adds nothing to it.
      EXPECT_EQ(c->Progress().download->Total(), planned_a->MissingChunks()->DownloadSize())
          << tc.name;
    } else {
      EXPECT_FALSE(planned_a) << tc.name;
      EXPECT_FALSE(planned_same) << tc.name;
      // Finished files are credited to verification in full, although neither is planned: 2000
      // bytes for a.bin and 500 for same.bin.
      EXPECT_EQ(c->Progress().verify->Processed(), 2500u) << tc.name;
    }
    EXPECT_EQ(log->Count("INFO skip patch file"), tc.want_skip_line ? 1u : 0u) << tc.name;
  }
}

namespace fx = composer_fixture;

// A served tree and the pieces of one pipeline run over it.
class Served {
 public:
  Served() : Served(DefaultSpec(), fx::Options{}) {}
  // The steps depend on each other: the tree must exist before the manifest is built from it, the
  // build fills the served directory, and the downloader needs the address of a server that has
  // started.
  Served(const fx::TreeSpec& spec, const fx::Options& options) : serve_(tmp_ / "serve") {
    fs::create_directories(serve_);
    EXPECT_TRUE(fx::WriteRandomTree(tree(), spec).has_value());
    auto b = fx::BuildManifest(tree(), serve_, "m1", options);
    EXPECT_TRUE(b.has_value());
    built_ = *b;
    cs_ = content_server::ContentServer::Start(serve_);
    dl_ = downloader::New(cs_->BaseURL(), "");
  }
  static fx::TreeSpec DefaultSpec() {
    fx::TreeSpec spec;
    spec.seed = 11;
    spec.files = 6;
    spec.max_size = 200 * 1024;
    return spec;
  }
  std::string tree() const { return tmp_ / "tree"; }
  std::string game() const { return tmp_ / "game"; }
  std::string chunk_path(const std::string& id) const {
    return serve_ + "/chunk/" + core::randx::Base64URL(id);
  }
  const fx::Built& built() const { return built_; }
  content_server::ContentServer& cs() { return *cs_; }

  // Each Config from one Served points at the same install and cache directories, so a second run
  // starts from what the first one left. The downloader is passed as a raw pointer, so the Served
  // object must outlive the composer.
  Config Cfg(const manifest::ManifestPtr& target) {
    Config c;
    c.target_manifest = target;
    c.downloader = dl_.get();
    c.zseal = *zseal::ZSeal::New(fx::kTestKey);
    c.install_dir = game();
    c.patch_cache_dir = tmp_ / "patch";
    c.staging_cache_dir = tmp_ / "staging";
    c.predownload_dir = tmp_ / "predownload";
    return c;
  }
  // Prepare leaves empty files out of the plan, so counts of finished and flushed files are
  // compared with this number and not with the length of the manifest's file list.
  std::size_t FilesWithContent() const {
    std::size_t n = 0;
    for (const auto& f : built_.manifest->files()) n += f.total_size() > 0 ? 1 : 0;
    return n;
  }

 private:
  // The order of these members matters. tmp_ must be constructed before serve_, whose path is
  // derived from it, and it is destroyed last, after the downloader and then the server that reads
  // from the directory.
  subprocess::TempDir tmp_;
  std::string serve_;
  fx::Built built_;
  std::unique_ptr<content_server::ContentServer> cs_;
  std::unique_ptr<downloader::Downloader> dl_;
};

// Records finished files, noting how many files the run had flushed by then.
class FlushWatch final : public app_state::ProgressSaver {
 public:
  void AddFinishedChunk(const std::string&, std::string_view) override {}
  void AddFinishedFile(const std::string& f) override {
    std::lock_guard l(mu_);
    finished_.push_back(f);
    // The new name is already in the list, so the flush counter must have reached the length of
    // the list. If the third file is recorded while the counter still says 2, one file was
    // recorded too soon.
    if (composer_ && composer_->GetCounters().files_flushed < finished_.size()) early_ = true;
  }
  bool IsChunkFinished(const std::string&, std::string_view) const override { return false; }
  bool IsFileFinished(const std::string&) const override { return false; }

  // Set after construction, because the saver has to exist before the composer that takes it.
  // While it is null, no comparison is made.
  Composer* composer_ = nullptr;
  // Guards finished_ and early_ during the run; the tests read them without it once Run has
  // returned.
  std::mutex mu_;
  std::vector<std::string> finished_;
  bool early_ = false;
};

TEST(RunFlushTest, EveryFileIsFlushedBeforeItIsRecordedAsFinished) {
  Served s;
  // The second pass works in verify mode over the tree installed by the first. Its files are
  // already in place, yet each one is expected to be flushed before it is recorded.
  for (bool verify : {false, true}) {
    FlushWatch watch;
    Config cfg = s.Cfg(s.built().manifest);
    cfg.verify = verify;
    cfg.progress_saver = &watch;
    auto c = New(std::move(cfg));
    watch.composer_ = c.get();
    ASSERT_FALSE(c->Run(Context::Background())) << verify;
    EXPECT_EQ(watch.finished_.size(), s.FilesWithContent()) << verify;
    EXPECT_EQ(c->GetCounters().files_flushed, s.FilesWithContent()) << verify;
    EXPECT_FALSE(watch.early_) << verify;
    EXPECT_EQ(*fx::TreeDigest(s.game()), *fx::TreeDigest(s.tree())) << verify;
  }
}

TEST(RunChunkTest, AChunkOfAnotherPlainLengthIsAChunkError) {
  Served s;
  // Both directions are tried, since a chunk that is too long and one that is too short must both
  // be caught.
  for (int delta : {-1, +1}) {
    // One chunk of the largest file is listed one byte shorter or longer
    // than it opens to.
    auto m = std::make_shared<pb::Manifest>(*s.built().manifest);
    pb::File* big = nullptr;
    for (auto& f : *m->mutable_files()) {
      if (!big || f.total_size() > big->total_size()) big = &f;
    }
    // With at least two chunks, the altered one is only a part of the file.
    ASSERT_GE(big->chunks_size(), 2);
    pb::Chunk* c = big->mutable_chunks(0);
    // Computed as a signed value so that a delta of -1 is an ordinary subtraction. Only the
    // chunk's length is changed; the offsets and the file's total size stay as they were.
    c->set_uncompressed_size(
        static_cast<std::uint64_t>(static_cast<std::int64_t>(c->uncompressed_size()) + delta));
    const std::string id = core::randx::Base64URL(c->id());
    FlushWatch watch;
    Config cfg = s.Cfg(m);
    cfg.progress_saver = &watch;
    auto composer = New(std::move(cfg));
    Error err = composer->Run(Context::Background());
    ASSERT_TRUE(err) << delta;
    EXPECT_NE(err.message().find("chunk (" + big->file_name() + ":" + id + ") opened to"),
              std::string::npos)
        << err.message();
    EXPECT_NE(err.message().find("the manifest says " + std::to_string(c->uncompressed_size())),
              std::string::npos)
        << err.message();
    // Only the file with the wrong chunk has to be absent; other files may have finished before
    // the run failed.
    EXPECT_EQ(std::count(watch.finished_.begin(), watch.finished_.end(), big->file_name()), 0)
        << delta;
  }
}

// The files of the installed version that the target no longer has are gone
// before the stages start: a run that then fails has removed them already.
TEST(RunCleanUpTest, OldFilesAreRemovedBeforeTheStages) {
  Served s;
  fs::create_directories(fs::path(s.game()) / "old");
  std::ofstream(fs::path(s.game()) / "old" / "gone.bin") << "old content";
  // This file is in neither manifest. The clean-up goes by the source manifest and not by what
  // lies in the directory, so it has to survive.
  std::ofstream(fs::path(s.game()) / "kept.bin") << "the game's own";
  // The entry's size of 11 is the length of "old content", so the manifest agrees with the file on
  // disk.
  auto source = std::make_shared<pb::Manifest>();
  *source->add_files() = Entry("old/gone.bin", {{std::string(32, 'g'), 11}});
  // Every chunk request now fails, which makes the run end in an error after the clean-up.
  s.cs().SetStatus("/chunk/", 404);
  Config cfg = s.Cfg(s.built().manifest);
  cfg.source_manifest = source;
  auto c = New(std::move(cfg));
  ASSERT_TRUE(c->Run(Context::Background()));
  EXPECT_FALSE(fs::exists(fs::path(s.game()) / "old" / "gone.bin"));
  EXPECT_TRUE(fs::exists(fs::path(s.game()) / "kept.bin"));
}

TEST(RunLogTest, PrepareAndRunDonePrintTheirCostAsADuration) {
  Served s;
  // Prepare logs its cost line at info level, so the capture has to include that level.
  log_capture::ScopedCapture log{"composer", logging::Level::kInfo};
  auto c = New(s.Cfg(s.built().manifest));
  ASSERT_FALSE(c->Run(Context::Background()));
  // "1.5s", "250ms", "2m3.5s", "812.4µs": no fixed three decimals.
  const std::regex duration(
      "^(0s|[1-9][0-9]{0,2}(\\.[0-9]*[1-9])?(ns|µs|ms)|[1-9][0-9]?(\\.[0-9]*[1-9])?s|"
      "([0-9]+h)?[0-9]+m[0-9]+(\\.[0-9]*[1-9])?s)$");
  for (const std::string prefix : {"prepare done, cost: ", "Run done, cost: "}) {
    std::size_t seen = 0;
    for (const std::string& line : log->Lines()) {
      auto at = line.find(prefix);
      if (at == std::string::npos) continue;
      seen++;
      at += prefix.size();
      // In Prepare's message a newline follows the cost. Stopping at a backslash as well covers a
      // captured line in which that newline is escaped. If no delimiter follows, substr runs to
      // the end of the line.
      const std::string cost = line.substr(at, line.find_first_of(" \t\n\\", at) - at);
      // A fraction must end in a non-zero digit, so "1.5s" matches and "1.500s" does not.
      EXPECT_TRUE(std::regex_match(cost, duration)) << prefix << "\"" << cost << "\"";
    }
    EXPECT_EQ(seen, 1u) << prefix;
  }
}

// The threads an install starts stay within a fixed bound, whatever its
// number of chunks: its tasks run on reused threads and its per-byte work on
// the CPU workers, never on a thread of their own.
TEST(RunThreadsTest, AnInstallStartsABoundedNumberOfThreads) {
  constexpr std::size_t kBound = 100;
  std::vector<std::size_t> started;
  // Files of at least 48 KiB in 4 KiB chunks give around 12 chunks each, so the two rounds have
  // over 100 and over 600 chunks. One thread per chunk would break the bound in either round.
  for (int files : {10, 60}) {
    fx::TreeSpec spec;
    spec.seed = 5;
    spec.files = files;
    spec.min_size = 48 * 1024;
    spec.max_size = 96 * 1024;
    fx::Options options;
    options.chunk_size = 4 * 1024;
    Served s(spec, options);
    // Each install starts from no engine thread at all: the threads of the
    // one before have ended once idle.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Threads left over from an earlier install would be reused and not counted as started, making
    // the result too low. The wait gives up after 60 seconds, and the assertions below then stop
    // the test.
    while ((dyconc::TaskThreads().Threads() != 0 || dyconc::CpuWorkers().Threads() != 0) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(dyconc::TaskThreads().Threads(), 0);
    ASSERT_EQ(dyconc::CpuWorkers().Threads(), 0);
    // The counter keeps growing across installs, so each round takes the difference.
    const std::size_t before = core::tasks::StartedTotal();
    auto c = New(s.Cfg(s.built().manifest));
    ASSERT_FALSE(c->Run(Context::Background()));
    started.push_back(core::tasks::StartedTotal() - before);
    EXPECT_EQ(*fx::TreeDigest(s.game()), *fx::TreeDigest(s.tree()));
    // Shows that the install really handled many more chunks than a handful of threads could hide:
    // at least 100 and 600.
    EXPECT_GE(c->GetCounters().chunks_downloaded, static_cast<std::uint64_t>(files) * 10);
    EXPECT_LT(started.back(), kBound) << s.built().chunk_count << " chunks";
    std::cout << "install of " << s.built().chunk_count << " chunks started " << started.back()
              << " threads\n";
  }
}

TEST(RunBudgetTest, ChunkBytesInFlightStayWithinTheBudget) {
  fx::TreeSpec spec;
  spec.seed = 9;
  spec.files = 4;
  spec.min_size = 48 * 1024;
  spec.max_size = 96 * 1024;
  fx::Options options;
  options.chunk_size = 4 * 1024;
  Served s(spec, options);
  // Room for a few chunks only (envelope and plain bytes each): the downloads
  // wait for the writer over and over, and the install still completes.
  std::uint64_t largest = 0;
  for (const auto& f : s.built().manifest->files()) {
    for (const auto& ch : f.chunks()) {
      // A chunk occupies the budget with its compressed and its plain bytes together, so the
      // largest sum is the unit for the limit below.
      largest = std::max<std::uint64_t>(largest, ch.compressed_size() + ch.uncompressed_size());
    }
  }
  // With a largest chunk of 0, the limit and both bounds on the high-water mark would collapse to
  // 0.
  ASSERT_GT(largest, 0u);
  Config cfg = s.Cfg(s.built().manifest);
  cfg.in_flight_bytes_limit = 6 * largest;
  auto c = New(std::move(cfg));
  ASSERT_FALSE(c->Run(Context::Background()));
  EXPECT_EQ(*fx::TreeDigest(s.game()), *fx::TreeDigest(s.tree()));
  const auto counters = c->GetCounters();
  EXPECT_EQ(counters.in_flight_bytes_limit, 6 * largest);
  // The lower bound shows that bytes are really being accounted for; an unused counter would pass
  // the upper bound by staying at 0.
  EXPECT_GE(counters.in_flight_bytes_high_water, largest / 2);
  EXPECT_LE(counters.in_flight_bytes_high_water, 6 * largest);
  EXPECT_GE(counters.chunks_downloaded, static_cast<std::uint64_t>(s.built().chunk_count));
}

// Cfg leaves the limit unset, so the composer must put in its own value: 64 << 20 is 67108864
// bytes.
TEST(RunBudgetTest, TheDefaultBudgetIs64MiB) {
  Served s;
  auto c = New(s.Cfg(s.built().manifest));
  ASSERT_FALSE(c->Run(Context::Background()));
  EXPECT_EQ(c->GetCounters().in_flight_bytes_limit, 64ull << 20);
  EXPECT_GT(c->GetCounters().in_flight_bytes_high_water, 0u);
}

}  // namespace
}  // namespace lumora::composer::pipeline
