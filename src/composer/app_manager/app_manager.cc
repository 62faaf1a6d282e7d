/*
 * Runs installs, updates, verifies and pre-downloads in the background, with one run at a time for
 * each app id. A public call goes through Guard to Start, which claims the app's slot with
 * App::Prepare and launches RunTask; that picks a Handler in PrepareInputs, drives its Prepare and
 * Run, reports the run and then releases the slot through Fail, Normal or Downloaded. Pausing, or
 * starting over a running job, cancels the run's context with ErrPause and waits for that release.
 * The slot's fields are shared by callers and run under App::lock_, while the manager's lock
 * covers only the map of apps.
 */
#include "composer/app_manager/app_manager.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "composer/apm/apm.h"
#include "composer/downloader/downloader.h"
#include "composer/hdiff/hdiff.h"
#include "composer/pb/manifest.pb.h"
#include "composer/pipeline/pipeline.h"
#include "composer/predownloader/predownloader.h"
#include "composer/target_tree/target_tree.h"
#include "composer/zseal/zseal.h"
#include "core/api_errors/recover.h"
#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/logging/logging.h"
#include "core/randx/randx.h"
#include "core/tasks/state.h"
#include "core/tasks/tasks.h"
#include "core/tasks/ticker.h"
#include "core/textx/textx.h"
#include "platform/disks/disks.h"
#include "remote_config/remote_config/remote_config.h"

namespace lumora::composer::app_manager {
namespace {

// Made at each call, so that it logs at the global level of that moment.
logging::Logger Log() { return logging::Named("composer.app_manager"); }
namespace fs = std::filesystem;

using Done = core::tasks::State;

// One task slot.
class App {
 public:
  // The cache directory has to exist before the state file in it is opened. A failure to create it
  // is not reported here.
  App(const Config& cfg)
      : app_id(cfg.app_id), cache_dir(cfg.cache_dir), install_dir(cfg.install_dir), state([&] {
          std::error_code ec;
          fs::create_directories(cfg.cache_dir, ec);
          return app_state::New(cfg.cache_dir + "/state.bin");
        }()) {}

  const std::uint64_t app_id;
  const std::string cache_dir, install_dir;
  const std::unique_ptr<app_state::State> state;

  // Claims the slot for a new run and returns the run's context. A verify is
  // refused while a run holds the slot ("app is already running") or when
  // there is nothing to check; any other start ends the running run first.
  // The check and the claim are one step under the lock, so a start that
  // slips in between cannot be paused by a verify.
  Result<Context> Prepare(const Config& cfg) {
    // Returns with the slot held by the caller; only End frees it again, so each successful
    // Prepare must be followed by a run that ends in Fail, Normal or Downloaded.
    std::unique_lock l(lock_);
    if (cfg.verify) {
      if (running_) return tl::unexpected(errors::New("app is already running"));
      if (cfg.target_manifest_id.empty() && state->GetManifestID().empty()) {
        return tl::unexpected(errors::New("nothing to verify: no installed or target manifest"));
      }
    }
    // A loop and not a single check, because the lock is dropped during the wait and another start
    // may have claimed the slot in the meantime.
    while (running_) {
      cancel_(pipeline::ErrPause);
      // A copy is needed since End moves done_ away. The lock must be released before waiting,
      // because End takes it to finish the run.
      auto done = done_;
      l.unlock();
      done->Done().Wait();
      l.lock();
    }
    auto [ctx, cancel] = context::WithCancelCause(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // Each run gets a new Done, so waiters of an earlier run, who hold its own pointer, are not
    // tied to this one.
    done_ = std::make_shared<Done>();
    running_ = true;
    // Tells the state whether this run aims at the target already recorded, for example true when
    // both are "m2" and false when the new one is "m3".
    state->UpdateStatusToPreparing(state->GetTargetManifestID() == cfg.target_manifest_id);
    return ctx;
  }

  // Returns only once the run has written its final state and freed the slot; with no run it
  // returns at once. Calling it from the run itself would wait forever.
  void Pause() {
    std::unique_lock l(lock_);
    if (!running_) return;
    cancel_(pipeline::ErrPause);
    auto done = done_;
    l.unlock();
    done->Done().Wait();
  }

  // Waits without cancelling, and only for the run that holds the slot now; one that starts
  // afterwards is not waited for.
  void WaitIdle() {
    std::unique_lock l(lock_);
    if (!running_) return;
    auto done = done_;
    l.unlock();
    done->Done().Wait();
  }

  // A cancelled run may fail with any error, so the context's cause takes precedence: a pause that
  // surfaces as a failed download is still stored as paused.
  void Fail(const Error& err) {
    End([&] {
      Error cause = ctx_.Done() ? ctx_.Cause() : nullptr;
      Error eff = cause ? cause : err;
      if (errors::Is(eff, pipeline::ErrPause)) {
        state->UpdateStatusToPaused();
      } else {
        state->UpdateStatusToFailed(eff);
      }
      return eff;
    });
  }
  // The null result makes End cancel the context with ErrCanceled, as a successful run has no
  // cause of its own.
  void Normal() {
    End([&]() -> Error {
      state->UpdateStatusToNormal();
      return nullptr;
    });
  }
  void Downloaded() {
    End([&]() -> Error {
      state->UpdateStatusToDownloaded();
      return nullptr;
    });
  }

 private:
  // Ends the run in a fixed order under the lock: write the state, flush it, cancel the context,
  // free the slot, wake the waiters. Whoever wakes up therefore finds the final status already
  // stored.
  template <class F>
  void End(F&& write_state) {
    std::lock_guard l(lock_);
    // Makes a second end of the same run do nothing.
    if (!running_) return;
    Error cause = write_state();
    (void)state->Flush();
    // Comes after write_state because Fail looks at whether the context was already cancelled;
    // cancelling first would make every failure look cancelled.
    if (cancel_) cancel_(cause ? cause : context::ErrCanceled);
    running_ = false;
    ctx_ = Context();
    cancel_ = nullptr;
    auto done = std::move(done_);
    if (done) done->Close();
  }

  std::mutex lock_;
  bool running_ = false;             // guarded by lock_
  Context ctx_;                      // guarded by lock_
  context::CancelCauseFunc cancel_;  // guarded by lock_
  std::shared_ptr<Done> done_;       // guarded by lock_
};

class Manager {
 public:
  // The first configuration seen for an app id fixes its directories and state file. Later calls
  // with the same id get that App even if their directories differ, until Forget drops it.
  std::shared_ptr<App> Get(const Config& cfg) {
    std::lock_guard l(mu_);
    auto& slot = apps_[cfg.app_id];
    if (!slot) slot = std::make_shared<App>(cfg);
    return slot;
  }
  // Drops only the map's reference; a run or caller that still holds the shared pointer keeps its
  // App alive.
  void Forget(std::uint64_t id) {
    std::lock_guard l(mu_);
    apps_.erase(id);
  }

 private:
  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<App>> apps_;  // guarded by mu_
};

Manager& TheManager() {
  // Never deleted, so background runs that are still going while the process exits do not meet a
  // destroyed map.
  static Manager* m = new Manager();
  return *m;
}

// A handler of one run.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Error Prepare(const Context& ctx) = 0;
  virtual Error Run(const Context& ctx) = 0;
  // No value means that the handler has no counts, and BuildRunEnd then leaves those fields as
  // they are.
  virtual std::optional<apm::RunEnd> Stats() const { return std::nullopt; }
};

class ComposerHandler final : public Handler {
 public:
  explicit ComposerHandler(pipeline::Config cfg) : c_(pipeline::New(std::move(cfg))) {}
  Error Prepare(const Context& ctx) override { return c_->Prepare(ctx); }
  Error Run(const Context& ctx) override { return c_->Run(ctx); }
  std::optional<apm::RunEnd> Stats() const override { return c_->APMRunEndStats(); }

 private:
  std::unique_ptr<pipeline::Composer> c_;
};

// The pre-download handler, fetching through the content downloader and
// mirroring its progress into the state's download progress.
class PreDownloadHandler final : public Handler, public predownloader::ChunkSource {
 public:
  // The pre-downloader is given this object's address as its chunk source, so the handler must
  // stay where it was built; it is created on the heap and never moved.
  PreDownloadHandler(manifest::ManifestPtr target, std::shared_ptr<downloader::Downloader> dl,
                     std::string dir, app_state::ProgressPtr progress)
      : dl_(std::move(dl)),
        progress_(std::move(progress)),
        p_(predownloader::Config{std::move(target), this, std::move(dir), nullptr}) {}

  Result<std::string> FetchChunk(const Context& ctx, const pb::File& file,
                                 const pb::Chunk& chunk) override {
    // Adapts the manifest's file and chunk to the downloader's task interface. It only refers to
    // them and lives on the stack, so it is good just for the call below.
    struct Task final : downloader::ChunkTask {
      const pb::File& f;
      const pb::Chunk& c;
      Task(const pb::File& f, const pb::Chunk& c) : f(f), c(c) {}
      std::string ChunkID() const override { return c.id(); }
      std::uint64_t CompressedSize() const override { return c.compressed_size(); }
      const pb::File* File() const override { return &f; }
    } task(file, chunk);
    return dl_->DownloadChunk(ctx, task, nullptr);
  }
  Error Prepare(const Context& ctx) override {
    Error err = p_.Prepare(ctx);
    // Copies the progress even when the preparation failed, so the state shows how far it got.
    Mirror();
    return err;
  }
  Error Run(const Context& ctx) override {
    // The child context lets stop() end the progress task without touching the run's own context,
    // while a pause of the run ends both.
    auto [mctx, stop] = context::WithCancel(ctx);
    auto finished = std::make_shared<Done>();
    tasks::Go("predownload-progress", [this, c = mctx, finished] {
      core::tasks::Every(c, std::chrono::milliseconds(100), [this] { Mirror(); });
      finished->Close();
    });
    Error err = p_.Run(ctx);
    stop();
    // The progress task uses this object, so it must be over before Run returns and the handler
    // can be destroyed.
    finished->Done().Wait();
    // Picks up what was processed since the last 100 ms tick, so the stored progress does not end
    // slightly short.
    Mirror();
    return err;
  }

 private:
  // The two values are read one after the other and may stem from slightly different moments while
  // the download is running.
  void Mirror() { progress_->Set(p_.progress().processed.load(), p_.progress().total.load()); }

  std::shared_ptr<downloader::Downloader> dl_;
  app_state::ProgressPtr progress_;
  predownloader::PreDownloader p_;
};

// A null source means a fresh install, a null target means a verify of the installed version
// alone, and a null patch means that no patching is used.
struct Prepared {
  std::unique_ptr<Handler> handler;
  std::string action;
  manifest::ManifestPtr source, target, patch;
};

// Gathers the manifests, settles leftovers of an earlier target, and picks the handler that does
// the work. An error returned here ends the run before any handler exists.
Result<Prepared> PrepareInputs(const Context& ctx, const Config& cfg, App& app,
                               const apm::SessionPtr& session) {
  std::shared_ptr<downloader::Downloader> dl = cfg.downloader;
  if (!dl) dl = downloader::New(cfg.download_host, cfg.download_query);
  Prepared p;
  // Only a verify gets here without a target; Start turns the other kinds away.
  if (!cfg.target_manifest_id.empty()) {
    ASSIGN_OR_RETURN(p.target, dl->DownloadManifest(ctx, cfg.target_manifest_id));
  }
  const std::string installed = app.state->GetManifestID();
  if (!installed.empty()) {
    ASSIGN_OR_RETURN(p.source, dl->DownloadManifest(ctx, installed));
  }
  const std::string recorded = app.state->GetTargetManifestID();
  // With "m1" installed, "m2" recorded and "m3" wanted, the files of m2 and m1 are removed and m3
  // is installed from nothing. The manifest of m2 is fetched first, so if that fails nothing has
  // been deleted yet.
  if (p.target && !recorded.empty() && recorded != p.target->id()) {
    // An earlier run aimed at another version: what it wrote and what the
    // installed version had go, and the run starts over as a fresh install.
    ASSIGN_OR_RETURN(manifest::ManifestPtr other, dl->DownloadManifest(ctx, recorded));
    Log().Infof("target changed from {} to {}, removing the files of {}{}", recorded,
                p.target->id(), recorded, p.source ? " and " + p.source->id() : "");
    target_tree::CleanUpByManifest(cfg.install_dir, *other);
    if (p.source) target_tree::CleanUpByManifest(cfg.install_dir, *p.source);
    app.state->ResetAction();
    // Clearing the source makes the rest of the function treat this as a fresh install: no patch
    // is looked up, and the action becomes INSTALL unless this is a verify.
    p.source = nullptr;
  }
  if (!p.source && !p.target) return tl::unexpected(errors::New("nothing to verify"));
  if (cfg.download) {
    if (!p.target) return tl::unexpected(errors::New("target_manifest_id is empty"));
    p.action = "DOWNLOAD";
    // Writes into the "predownload" directory that a later install reads through predownload_dir,
    // so both paths must stay the same.
    p.handler = std::make_unique<PreDownloadHandler>(p.target, dl, cfg.cache_dir + "/predownload",
                                                     app.state->GetComposingProgress().download);
    return p;
  }
  auto seal = zseal::ZSeal::New(cfg.encryption_key);
  if (!seal) return tl::unexpected(seal.error());
  // The disk type, "ssd" or "hdd", selects the remote tuning values for patching and verifying.
  const std::string disk = DiskTypeFromInstallTarget(cfg);
  const auto tuning = remote_config::Composer_RuntimeConfig(disk);
  pipeline::Config pc;
  pc.verify = cfg.verify;
  pc.composing_progress = app.state->GetComposingProgress();
  // A plain pointer into the App, which stays valid because RunTask holds a shared pointer to the
  // App for the whole run.
  pc.progress_saver = app.state.get();
  pc.hpatchz_stream_cache_size = tuning.hpatchz_stream_cache_size;
  pc.apply_patch_concurrency_limit = tuning.hpatchz_apply_concurrency;
  pc.hpatchz_min_download_saving_bytes = tuning.hpatchz_min_download_saving_bytes;
  pc.hpatchz_min_download_saving_rate_percent = tuning.hpatchz_min_download_saving_rate_percent;
  pc.verify_concurrency_limit = tuning.verify_concurrency;
  pc.source_manifest = p.source;
  pc.target_manifest = p.target;
  pc.zseal = *seal;
  pc.install_dir = cfg.install_dir;
  pc.patch_cache_dir = cfg.cache_dir + "/patch";
  pc.staging_cache_dir = cfg.cache_dir + "/staging";
  pc.predownload_dir = cfg.cache_dir + "/predownload";
  pc.apm = session;
  // A patch leads from one version to another, so both manifests must be known and differ.
  if (!cfg.disable_patch && p.source && p.target && p.source->id() != p.target->id()) {
    if (hdiff::HasHPatchz()) {
      auto pm = dl->DownloadPatchManifest(ctx, p.source->id(), p.target->id());
      // A missing patch manifest is no failure; the run goes on without patching.
      if (!pm) {
        Log().Infow("failed to get patch manifest", "error", pm.error());
      } else {
        p.patch = *pm;
        pc.patch_manifest = *pm;
        Log().Infow("got patch manifest", "patch_manifest_id", (*pm)->id());
      }
    } else {
      Log().Warn("hpatchz executable not found, skip patching");
    }
  }
  // The pipeline gets a plain pointer and does not keep the downloader alive; the Owning handler
  // below does that.
  pc.downloader = dl.get();
  // A verify is called VERIFY whatever is installed; otherwise a known source makes it an UPGRADE
  // and none an INSTALL.
  p.action = cfg.verify ? "VERIFY" : (p.source ? "UPGRADE" : "INSTALL");
  struct Owning final : Handler {
    // Declared before h so that it is destroyed after it: the composer inside h points to this
    // downloader until its own end.
    std::shared_ptr<downloader::Downloader> dl;
    ComposerHandler h;
    Owning(std::shared_ptr<downloader::Downloader> d, pipeline::Config c)
        : dl(std::move(d)), h(std::move(c)) {}
    Error Prepare(const Context& ctx) override { return h.Prepare(ctx); }
    Error Run(const Context& ctx) override { return h.Run(ctx); }
    std::optional<apm::RunEnd> Stats() const override { return h.Stats(); }
  };
  p.handler = std::make_unique<Owning>(dl, std::move(pc));
  return p;
}

// Completes a run-end record without overwriting what the caller has set. Exceptions are dropped,
// so gathering figures cannot change how the run ends.
void BuildRunEnd(const Context& ctx, app_state::State* state, const Handler* handler,
                 apm::RunEnd& r) {
  try {
    if (r.err) {
      // Follows the same precedence as App::Fail, so the report and the stored status agree on why
      // the run stopped.
      if (ctx.Done() && ctx.Cause()) r.err = ctx.Cause();
      // The state has to be derived from the error here, because the record is built before Fail
      // writes the final status.
      if (r.final_state.empty()) {
        r.final_state = errors::Is(r.err, pipeline::ErrPause) ? "PAUSED" : "FAILED";
      }
    }
    if (handler) {
      if (auto s = handler->Stats()) {
        // Zero stands for "not set": with 0 in the record and 8 in the handler's stats the result
        // is 8, while a 4 already in the record stays.
        auto fill = [](auto& a, auto b) {
          if (a == 0) a = b;
        };
        fill(r.apply_concurrency_limit, s->apply_concurrency_limit);
        fill(r.verify_concurrency_limit, s->verify_concurrency_limit);
        fill(r.download_concurrency_limit, s->download_concurrency_limit);
        fill(r.cache_load_concurrency_limit, s->cache_load_concurrency_limit);
        fill(r.verify_file_count, s->verify_file_count);
        fill(r.verify_missing_chunk_count, s->verify_missing_chunk_count);
        fill(r.chunk_download_count, s->chunk_download_count);
        fill(r.chunk_cache_hit_count, s->chunk_cache_hit_count);
      }
    }
    if (state) {
      // Used only when neither the caller nor an error has given a final state.
      if (r.final_state.empty()) r.final_state = state->GetStatus();
      auto cp = state->GetComposingProgress();
      auto fill = [](std::uint64_t& a, const app_state::ProgressPtr& p, bool processed) {
        // The progress pointer may be null, and the field then stays 0.
        if (a == 0 && p) a = processed ? p->Processed() : p->Total();
      };
      fill(r.verify_processed_bytes, cp.verify, true);
      fill(r.verify_total_bytes, cp.verify, false);
      fill(r.download_processed_bytes, cp.download, true);
      fill(r.download_total_bytes, cp.download, false);
      fill(r.install_processed_bytes, cp.install, true);
      fill(r.install_total_bytes, cp.install, false);
    }
  } catch (...) {
  }
}

// The run-end report is made before the run's end releases its waiters
// (Pause, WaitIdle, a replacing start), so nothing of a finished run still uses
// the process-wide state once they return, however soon the process exits.
void RunTask(Context ctx, Config cfg, apm::SessionPtr session, std::shared_ptr<App> app) {
  const auto start = core::clock::Real().Now();
  apm::RunEnd r;
  auto prepared = PrepareInputs(ctx, cfg, *app, session);
  // Measured before the result is checked, so a failed preparation reports its time as well.
  r.prepare_ms = apm::DurationMilliseconds(core::clock::Real().Now() - start);
  if (!prepared) {
    r.end_stage = "prepare";
    r.total_ms = apm::DurationMilliseconds(core::clock::Real().Now() - start);
    r.err = prepared.error();
    // There is no handler yet, so the record gets only the progress held by the state.
    BuildRunEnd(ctx, app->state.get(), nullptr, r);
    apm::ReportRunEnd(session.get(), r);
    app->Fail(prepared.error());
    apm::ReportFileAccessFailure(session, "prepare", prepared.error());
    return;
  }
  Prepared& p = *prepared;
  // Replaces the provisional values from Start, for instance INSTALL by UPGRADE, before the
  // handler starts work that may read them from several threads.
  apm::UpdateMetadata(session.get(), [&](apm::Metadata& m) {
    m.composer_action = p.action;
    m.hpatchz_available = hdiff::HasHPatchz();
    // After a change of target the source is null, and the id that Start recorded stays in place.
    if (p.source) m.manifest_id = p.source->id();
    if (p.target) m.target_manifest_id = p.target->id();
    if (p.patch) {
      m.patch_manifest_id = p.patch->id();
      m.has_patch_manifest = true;
    }
  });
  const auto hstart = core::clock::Real().Now();
  Error err = p.handler->Prepare(ctx);
  r.handler_prepare_ms = apm::DurationMilliseconds(core::clock::Real().Now() - hstart);
  if (err) {
    r.end_stage = "handler_prepare";
    r.total_ms = apm::DurationMilliseconds(core::clock::Real().Now() - start);
    r.err = err;
    BuildRunEnd(ctx, app->state.get(), p.handler.get(), r);
    apm::ReportRunEnd(session.get(), r);
    app->Fail(err);
    apm::ReportFileAccessFailure(session, "handler_prepare", err);
    return;
  }
  // A verify without a target checks the installed version, so that version's id is stored as the
  // target.
  const std::string target_id = p.target ? p.target->id() : (p.source ? p.source->id() : "");
  // The status changes to composing only once the handler is prepared; a failure before this goes
  // straight from preparing to failed or paused.
  app->state->UpdateStatusToComposing(p.action, target_id);
  const auto rstart = core::clock::Real().Now();
  err = p.handler->Run(ctx);
  r.run_ms = apm::DurationMilliseconds(core::clock::Real().Now() - rstart);
  Log().Infof("handler run done, app_id: {}, error: {}", cfg.app_id, err);
  r.end_stage = "run";
  r.total_ms = apm::DurationMilliseconds(core::clock::Real().Now() - start);
  // ErrDone is the pipeline's way of saying that the run is complete, so it takes the success
  // branch.
  if (err && !errors::Is(err, pipeline::ErrDone)) {
    r.err = err;
    BuildRunEnd(ctx, app->state.get(), p.handler.get(), r);
    apm::ReportRunEnd(session.get(), r);
    app->Fail(err);
    apm::ReportFileAccessFailure(session, "run", err);
  } else {
    r.result = "success";
    // Set explicitly because the stored status still says composing at this point; Downloaded or
    // Normal changes it only after the report.
    r.final_state = cfg.download ? "DOWNLOADED" : "NORMAL";
    BuildRunEnd(ctx, app->state.get(), p.handler.get(), r);
    apm::ReportRunEnd(session.get(), r);
    if (cfg.download) {
      app->Downloaded();
    } else {
      app->Normal();
    }
  }
}

// A null result means that the run was started, not that it succeeded; how it ends is found in the
// app's state.
Error Start(Config cfg) {
  RETURN_IF_ERROR(CheckConfig(cfg));
  if (!cfg.verify && cfg.target_manifest_id.empty()) {
    return errors::New("target_manifest_id is empty");
  }
  auto app = TheManager().Get(cfg);
  // With no stored status, the caller's word is taken for which version is installed. Once a
  // status exists, cfg.manifest_id no longer changes it.
  if (app->state->GetStatus() == "UNKNOWN" && !cfg.manifest_id.empty()) {
    app->state->InitStatusToNormal(cfg.manifest_id);
  }
  apm::Metadata meta;
  meta.session_id = core::randx::UUID();
  meta.app_id = cfg.app_id;
  meta.package_id = cfg.package_id;
  meta.remote_task_id = cfg.remote_task_id;
  // A first guess, as the real action depends on the manifests that RunTask has yet to load.
  meta.composer_action = cfg.download ? "DOWNLOAD" : (cfg.verify ? "VERIFY" : "INSTALL");
  // The id in the state wins over the caller's, which only fills the gap when none is stored.
  meta.manifest_id =
      app->state->GetManifestID().empty() ? cfg.manifest_id : app->state->GetManifestID();
  meta.target_manifest_id = cfg.target_manifest_id;
  meta.disable_patch = cfg.disable_patch;
  meta.hpatchz_available = hdiff::HasHPatchz();
  meta.install_disk = cfg.install_disk;
  auto session = apm::NewSession(remote_config::APM_ComposerConfig(), meta);
  // May block while an earlier run winds down. From here on the slot is taken, and the task
  // launched below is what gives it back.
  ASSIGN_OR_RETURN(Context ctx, app->Prepare(cfg));
  std::error_code ec;
  fs::create_directories(cfg.install_dir, ec);
  fs::create_directories(cfg.cache_dir, ec);
  // The lambda copies all it needs, since Start returns while the run goes on; its shared pointer
  // keeps the App alive even if the manager forgets it.
  tasks::Go("composer-run", [ctx, cfg, session, app] { RunTask(ctx, cfg, session, app); });
  return nullptr;
}

// Turns an exception into an ordinary error naming the call. It covers the calling thread only:
// the run goes on in its own task after f has returned.
template <class F>
Error Guard(const char* what, F&& f) {
  try {
    return f();
  } catch (...) {
    Error err = core::api_errors::Recover(std::current_exception());
    Log().Errorf("{} panic: {}\n", what, err);
    return errors::Newf("{} panic: {}", what, err);
  }
}

}  // namespace

// Checks only what every entry point needs. The target id is left out because pausing or reading
// the state works without one; Start checks it itself.
Error CheckConfig(const Config& cfg) {
  if (cfg.app_id == 0) return errors::New("app_id is empty");
  if (cfg.cache_dir.empty()) return errors::New("cache_dir is empty");
  if (cfg.install_dir.empty()) return errors::New("install_dir is empty");
  return nullptr;
}

// Reduces a drive name or a path to one comparable key: "c:\Games" and "C" both give "C",
// "/opt/games" gives "/", and another name such as "data" becomes "DATA".
std::string NormalizeInstallDiskKey(const std::string& key) {
  const std::string t(core::textx::TrimSpace(key));
  if (t.empty()) return "";
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Looks at the second character only, so a whole Windows path is cut down to its drive letter.
  if (t.size() >= 2 && t[1] == ':') return upper(t.substr(0, 1));
  if (t.size() == 1 && std::isalpha(static_cast<unsigned char>(t[0]))) return upper(t);
  if (t[0] == '/') return "/";
  return upper(t);
}

// Answers "hdd" whenever the drive list fails, no drive matches or the type is not SSD.
std::string DiskTypeFromInstallTarget(const Config& cfg) {
  auto drives = platform::disks::ListDrives();
  if (!drives) return "hdd";
  std::string key =
      NormalizeInstallDiskKey(cfg.install_disk.empty() ? cfg.install_dir : cfg.install_disk);
  // Both sides are normalised, so a drive listed as "D:" matches an install directory such as
  // "d:\Games".
  for (const auto& d : *drives) {
    if (NormalizeInstallDiskKey(d.letter) == key) {
      return d.disk_type == platform::disks::DiskType::kSsd ? "ssd" : "hdd";
    }
  }
  return "hdd";
}

Error Install(Config cfg) {
  return Guard("install", [&] {
    // The entry point decides the kind of run, so flags left in the caller's configuration are
    // overwritten here and in the two functions below.
    cfg.verify = false;
    cfg.download = false;
    return Start(std::move(cfg));
  });
}

Error Download(Config cfg) {
  return Guard("download", [&] {
    cfg.download = true;
    cfg.verify = false;
    return Start(std::move(cfg));
  });
}

Error Verify(Config cfg) {
  return Guard("verify", [&] {
    cfg.verify = true;
    cfg.download = false;
    return Start(std::move(cfg));
  });
}

Error Pause(const Config& cfg) {
  return Guard("pause", [&]() -> Error {
    RETURN_IF_ERROR(CheckConfig(cfg));
    // Get creates the App if there is none yet, so pausing an unknown app opens its state file and
    // then finds nothing to stop.
    TheManager().Get(cfg)->Pause();
    return nullptr;
  });
}

void WaitIdle(const Config& cfg) {
  // There is no way to report an error here, so an invalid configuration simply means that there
  // is nothing to wait for.
  if (CheckConfig(cfg)) return;
  TheManager().Get(cfg)->WaitIdle();
}

Error Uninstall(const Config& cfg) {
  return Guard("uninstall", [&]() -> Error {
    RETURN_IF_ERROR(CheckConfig(cfg));
    auto app = TheManager().Get(cfg);
    // The order matters: the run must have stopped and the state file must be closed before the
    // directories that they use are deleted.
    app->Pause();
    app->state->Close();
    std::vector<Error> errs;
    // Takes the directories stored in the App, not those in cfg, as these are the ones its runs
    // kept their state in. A failure with one does not keep the other from being tried.
    for (const std::string& dir : {app->install_dir, app->cache_dir}) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (ec) {
        Log().Debugf("failed to remove directory {}: {}", dir, ec.message());
        errs.push_back(errors::Newf("failed to remove directory {}: {}", dir, ec.message()));
      }
    }
    // Done even when a removal failed, so that the next call for this id builds a new App and does
    // not meet the closed state.
    TheManager().Forget(cfg.app_id);
    return errors::Join(std::move(errs));
  });
}

Error SyncStateToNormal(const Config& cfg, const std::string& manifest_id) {
  return Guard("sync state to normal", [&]() -> Error {
    RETURN_IF_ERROR(CheckConfig(cfg));
    if (manifest_id.empty()) return nullptr;
    auto app = TheManager().Get(cfg);
    auto& st = *app->state;
    // Skips the write when nothing would change. For "m1" the state must hold "m1", have no
    // pending target and be NORMAL; a leftover target alone is enough to reset it.
    if (st.GetManifestID() == manifest_id && st.GetTargetManifestID().empty() &&
        st.GetStatus() == "NORMAL") {
      return nullptr;
    }
    st.InitStatusToNormal(manifest_id);
    return nullptr;
  });
}

// The pointer belongs to the App and must not be deleted or kept past an Uninstall, which drops
// the manager's reference to it.
Result<app_state::State*> State(const Config& cfg) {
  if (Error err = CheckConfig(cfg)) return tl::unexpected(err);
  return TheManager().Get(cfg)->state.get();
}

}  // namespace lumora::composer::app_manager
