/*
 * Installs and updates the mini-game runtime in a background task and keeps the process-wide
 * record in step with it. InstallRuntime takes the single task slot and marks the record;
 * RunInstallTask then runs the check, download, verification, stop and unpack steps and turns
 * their outcome into the final status. Callers learn the result from the record or the compose
 * state, as EnsureInstalledWith does by polling. The order of steps matters: the old runtime stays
 * untouched until the new archive is verified and the games are stopped. ResetRuntimeStatus
 * belongs at start-up, before an installation runs, since it treats unfinished work as
 * interrupted.
 */
#include "minigame/instant_games_runtime_svc/instant_games_runtime_svc.h"

#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/api_errors/api_errors.h"
#include "core/api_errors/shared_errors.h"
#include "core/filex/filex.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "minigame/miniapp_gamemgr/miniapp_gamemgr.h"
#include "platform/ditto/ditto.h"
#include "records/runtime_install/runtime_install.h"
#include "settings/settings/settings.h"

namespace lumora::minigame::instant_games_runtime_svc {
namespace {

namespace fs = std::filesystem;
namespace repo = records::instant_games_runtime_repo;
namespace ri = records::runtime_install;
namespace rp = server_api::release_platform;
namespace m = apis::lumpc::m;
namespace agm = android::android_gamemgr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using records::model::Status;

const logging::Logger& Log() {
  static const auto* log = new logging::Logger(logging::Named("instant_games_runtime_svc"));
  return *log;
}

std::mutex g_deps_mu;
RuntimeTaskDeps& DepsSlot() {
  static auto* deps = new RuntimeTaskDeps();
  return *deps;
}
// Hands out a copy, so the callbacks run without the lock held and a running task keeps the set it
// began with.
RuntimeTaskDeps Deps() {
  std::lock_guard lock(g_deps_mu);
  return DepsSlot();
}

Result<std::optional<rp::Version>> CheckVersion(const RuntimeTaskDeps& d, const Context& ctx) {
  if (d.check_version) return d.check_version(ctx);
  return rp::CheckVersion(
      ctx, settings::Get(settings::Key::RELEASE_PLATFORM_INSTANT_GAMES_RUNTIME_APP_ID));
}

Error StopAll(const RuntimeTaskDeps& d, const Context& ctx, std::chrono::nanoseconds timeout) {
  if (d.stop_all) return d.stop_all(ctx, timeout);
  return miniapp_gamemgr::Default().StopAllAndWait(timeout);
}

bool IsFile(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
// A status query of the path succeeds.
bool Stats(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A failed save is logged and otherwise ignored: the record in memory stays the one the task works
// on.
void SaveRecord(repo::Runtime& r) {
  if (Error err = repo::Save(r)) Log().WithError(err).Debug("save runtime record failed");
}

// The task body; `installed` is the version it put on disk, when it did.
Error InstallRuntimeSteps(const Context& ctx, bool force,
                          const std::shared_ptr<core::tasks::State>& prepare,
                          std::optional<repo::RuntimeVersion>& installed) {
  const RuntimeTaskDeps deps = Deps();
  const logging::Logger log = Log().Named("installRuntime");
  repo::Runtime& rec = repo::Get();
  const std::string runtime_dir = rec.RuntimeDir();
  // A version whose directory is gone is dropped first, so that the checks below do not take it
  // for an installed runtime.
  if (rec.Version() && !Stats(runtime_dir)) rec.SetVersion(nullptr);
  // With no version the operation is "install" even when forced; with one, force makes it "verify"
  // and otherwise it is "update".
  const char* op = !rec.Version() ? "install" : force ? "verify" : "update";
  log.Debugw(fmt::format("{} runtime", op), "base_dir", rec.BaseDir(), "runtime_dir", runtime_dir,
             "status", static_cast<int>(rec.Status()), "version",
             rec.Version() ? rec.Version()->name() : std::string(), "new_version",
             rec.NewVersion() ? rec.NewVersion()->name() : std::string());
  if (!force && !rec.NeedUpdate()) {
    log.Infow("runtime is up to date, skip update", "runtime_version", rec.Version()->name());
    return nullptr;
  }
  ASSIGN_OR_RETURN(std::optional<rp::Version> newest, CheckVersion(deps, ctx));
  if (!newest) {
    // The release platform knows no runtime: nothing to install.
    rec.SetNewVersion(nullptr);
    if (!rec.Version()) return errors::New("no runtime version published");
    return nullptr;
  }
  // With code 5 installed, an offer of 5 or 4 ends here and 6 goes on; force goes on in all three
  // cases.
  if (rec.Version() && rec.Version()->code() >= newest->version_code && !force) {
    rec.SetNewVersion(nullptr);
    log.Infow("runtime version is up to date", "target_version_name", newest->version_name,
              "target_version_code", newest->version_code, "current_version_name",
              rec.Version()->name(), "current_version_code", rec.Version()->code());
    return nullptr;
  }
  // A digest of blanks counts as missing. The test stands before the composer is set to DOING, so
  // such an answer fails while still preparing.
  if (core::textx::TrimSpace(newest->file_md5).empty()) return ErrNoRuntimeChecksum;

  const std::uint64_t size = newest->file_size;
  auto composer = rec.Composer();
  composer->SetStatus(Status::Composer_Status_DOING);
  records::model::ComposerStatsPtr stats = ri::EnsureStats(*composer);
  ri::PrepareStats(*stats, size, size);
  // Releases those waiting for the preparation. The composer is already DOING at this point, so
  // they do not find the earlier state.
  prepare->Close();
  const repo::RuntimeVersion target =
      ri::MakeVersion<repo::RuntimeVersion>(newest->version_name, newest->version_code);
  // Noted and saved before the download, so a process restarted halfway can still tell which
  // version was pending.
  rec.SetNewVersion(&target);
  log.Infow(fmt::format("{} runtime version", op), "version_name", newest->version_name,
            "version_code", newest->version_code, "update_url", newest->update_url, "file_md5",
            newest->file_md5, "file_size", newest->file_size);
  SaveRecord(rec);

  // Named by version code, so version 5 becomes "5.dat" and archives of different versions do not
  // overwrite one another.
  const std::string archive =
      rec.DownloadDir() + "/" + std::to_string(newest->version_code) + ".dat";
  ASSIGN_OR_RETURN(agm::ComposerResultPtr dl, agm::DownloadFile(ctx, newest->update_url, archive));
  RETURN_IF_ERROR(agm::WaitProgress(
      *dl, [&](std::uint64_t p, std::uint64_t) { ri::ReportDownload(*stats, p); }));
  stats->SetNetworkRecvSpeedBps(0);

  agm::ComposerResultPtr vf = agm::VerifyFile(ctx, archive, newest->file_md5);
  if (Error err = agm::WaitProgress(
          *vf, [&](std::uint64_t p, std::uint64_t) { stats->Verify()->SetProcessed(p); })) {
    // Bytes with the wrong digest are deleted so that a retry cannot pick them up. Other failures,
    // such as a cancelled context, leave the archive in place.
    if (errors::Is(err, core::api_errors::ErrChecksumMismatch)) {
      std::error_code ec;
      fs::remove(archive, ec);
      log.WithError(err).Debug("checksum mismatch, remove download file");
    }
    return err;
  }

  // Stopping this late lets games run on through the download and verification. If it fails, the
  // old version is still recorded and its directory untouched.
  if (Error err = StopAll(deps, ctx, 10s)) return errors::Wrap(err, "cannot update runtime");

  // From here the old runtime goes: the record must not name it any more.
  if (rec.Version()) {
    rec.SetVersion(nullptr);
    rec.SetStatus(m::InstantGamesRuntime_Status_COMPOSING);
    SaveRecord(rec);
  }
  {
    std::error_code ec;
    fs::remove_all(runtime_dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      log.WithError(errors::New(ec.message()))
          .Debug(fmt::format("remove runtime dir {} failed", runtime_dir));
    }
  }
  agm::ComposerResultPtr un = UncompressDarwin(ctx, archive, runtime_dir, size);
  RETURN_IF_ERROR(agm::WaitProgress(
      *un, [&](std::uint64_t p, std::uint64_t t) { ri::ReportUnpack(*stats, p, t, size); }));
  stats->SetDiskWriteSpeedBps(0);
  // A successful unpack does not prove that the archive held the expected layout, so the
  // executable is looked for before the version counts as installed.
  if (!IsFile(rec.ExePath())) {
    return errors::New("runtime executable missing after extraction: " + rec.ExePath());
  }
  // Runs after the new runtime is in place: after an update to 6, "6.dat" stays and "5.dat" goes.
  agm::DeleteOtherFilesInDir(rec.DownloadDir(), fs::path(archive).filename().string());
  // Set last, so RunInstallTask sees a version just when all steps passed; the up-to-date returns
  // above leave it empty.
  installed = target;
  return nullptr;
}

void RunInstallTask(const Context& ctx, const context::CancelCauseFunc& cancel,
                    const std::shared_ptr<core::tasks::State>& prepare, bool force) {
  const auto began = Clock::now();
  repo::Runtime& rec = repo::Get();
  std::optional<repo::RuntimeVersion> installed;
  Error err = InstallRuntimeSteps(ctx, force, prepare, installed);
  auto composer = rec.Composer();
  if (err) {
    cancel(err);
    // The context's cause takes precedence over the step's own error, so a task cancelled from
    // elsewhere can record why it was cancelled instead of the failure that followed.
    const Error cause = ctx.Cause() ? ctx.Cause() : err;
    rec.SetStatus(m::InstantGamesRuntime_Status_COMPOSING);
    composer->SetStatus(Status::Composer_Status_FAILED);
    composer->SetError(ri::ErrorRecord(cause));
  } else {
    if (installed) {
      // The version on disk is the one downloaded: a newer version noted
      // meanwhile by the background check stays pending.
      rec.SetVersion(&*installed);
      // After installing 5, a noted 5 is cleared as done, while a noted 6 remains as the next
      // update.
      if (auto nv = rec.NewVersion(); nv && nv->code() <= installed->code()) {
        rec.SetNewVersion(nullptr);
      }
    }
    // Also reached when nothing was downloaded: InstallRuntime has already set COMPOSING, so an
    // up-to-date result must put READY back.
    rec.SetStatus(m::InstantGamesRuntime_Status_READY);
    composer->SetStatus(Status::Composer_Status_COMPLETED);
    composer->SetError(nullptr);
  }
  SaveRecord(rec);
  if (err) {
    Log().WithError(err).Infow("install runtime failed", "cost", Clock::now() - began);
  } else {
    Log().Infow("install runtime done", "status", static_cast<int>(rec.Status()),
                "instant_games_runtime_version", rec.Version() ? rec.Version()->name() : "", "cost",
                Clock::now() - began);
  }
}

}  // namespace

RuntimeComposeState& RuntimeCompose() {
  static auto* rcs = new RuntimeComposeState();
  return *rcs;
}

void SetRuntimeTaskDepsForTesting(RuntimeTaskDeps deps) {
  std::lock_guard lock(g_deps_mu);
  DepsSlot() = std::move(deps);
}

RuntimeComposeState& InstallRuntime(const Context* ctx, bool force) {
  RuntimeComposeState& rcs = RuntimeCompose();
  // When a task already runs, the caller gets that task's state to wait on, and its own `force`
  // has no effect.
  if (!rcs.TryTake()) return rcs;
  repo::Runtime& rec = repo::Get();
  // Set on the caller's thread before the task starts, so a poll right after the return does not
  // see the previous READY.
  rec.SetStatus(m::InstantGamesRuntime_Status_COMPOSING);
  auto composer = rec.Composer();
  composer->SetPreparing();
  // Force gives VERIFY even with nothing installed; an unforced call with a version recorded gives
  // UPDATE.
  composer->SetAction(ri::InstallAction(force, rec.Version().has_value()));
  (void)rcs.Start("install-runtime", ctx, [force](const RuntimeComposeState::Task& t) {
    RunInstallTask(t.ctx, t.cancel, t.prepare, force);
  });
  return rcs;
}

// False means that no newer runtime was noted, whether none is published or the offer is not new;
// a failed query is an error instead. The query is limited to 60 s.
Result<bool> RuntimeFetchNewVersion() {
  const logging::Logger log = Log().Named("RuntimeUpdater");
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 60s);
  Result<std::optional<rp::Version>> newest = CheckVersion(Deps(), ctx);
  cancel();
  if (!newest) {
    log.WithError(newest.error()).Info("fetch new runtime version failed");
    return tl::unexpected(newest.error());
  }
  if (!*newest) return false;
  repo::Runtime& rec = repo::Get();
  if (!ri::IsNewVersion(rec, (*newest)->version_code)) return false;
  log.Infow("fetch new runtime version done", "version_name", (*newest)->version_name,
            "version_code", (*newest)->version_code);
  const repo::RuntimeVersion fresh =
      ri::MakeVersion<repo::RuntimeVersion>((*newest)->version_name, (*newest)->version_code);
  rec.SetNewVersion(&fresh);
  SaveRecord(rec);
  return true;
}

void ResetRuntimeStatus() {
  const RuntimeTaskDeps deps = Deps();
  repo::Runtime& rec = repo::Get();
  if (rec.Version() && !Stats(rec.RuntimeDir())) {
    rec.SetVersion(nullptr);
    rec.SetStatus(m::InstantGamesRuntime_Status_NOT_INSTALLED);
  }
  auto composer = rec.Composer();
  // DOING found at start-up was left by a process that ended, so it becomes PAUSED and can be
  // started again. A record just set to NOT_INSTALLED above does not match and keeps its composer
  // status.
  if (rec.Status() == m::InstantGamesRuntime_Status_COMPOSING &&
      composer->Status() == Status::Composer_Status_DOING) {
    composer->SetStatus(Status::Composer_Status_PAUSED);
    composer->SetError(nullptr);
  }
  SaveRecord(rec);
  if (rec.Status() == m::InstantGamesRuntime_Status_READY && rec.Version()) {
    Log().Infow("runtime is ready", "instant_games_runtime_version", rec.Version()->name());
  }
  if (!deps.background) return;
  ri::StartVersionCheck("runtime-version-loop", [] {
    if (Result<bool> r = RuntimeFetchNewVersion(); !r) {
      Log().WithError(r.error()).Debug("fetch new runtime version failed");
    }
  });
}

bool SupportsVantorDebug(const std::string& runtime_dir) {
  // A marker that cannot be read (a folder in its place) says no.
  Result<std::string> text = core::filex::ReadFile(
      runtime_dir + "/Lumora Vorariz Orave.app/Contents/Resources/vantor-debug-protocol", 4096);
  // Blanks around the digit are ignored: "1\n" and " 1 " say yes, "10" and "true" say no.
  return text && core::textx::TrimSpace(*text) == "1";
}

Error EnsureInstalledWith(const Context& ctx, repo::Runtime& runtime,
                          const std::function<Error()>& install, std::chrono::nanoseconds poll,
                          const std::function<bool(const std::string&)>& supports) {
  // Tested before anything else, so a context that has already ended starts no installation.
  if (ctx.Done()) return ctx.Err();
  if (runtime.Status() == m::InstantGamesRuntime_Status_READY && supports(runtime.RuntimeDir())) {
    return nullptr;
  }
  if (Error err = install()) return errors::New("小游戏运行时准备失败：" + err.message());
  // Relies on `install` having moved the record off an old READY before it returned, as
  // InstallRuntime does; otherwise the first pass would judge the runtime being replaced.
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    if (runtime.Status() == m::InstantGamesRuntime_Status_READY) {
      if (supports(runtime.RuntimeDir())) return nullptr;
      // The installation has finished and the marker is still absent, so waiting longer would not
      // help and the loop ends.
      return errors::New("小游戏运行时不支持 Vantor 自测，请等待兼容版本发布后重试");
    }
    auto composer = runtime.Composer();
    if (composer->Status() == Status::Composer_Status_PAUSED) {
      return errors::New("小游戏运行时下载已暂停，请重试");
    }
    if (composer->Status() == Status::Composer_Status_FAILED) {
      return errors::New("小游戏运行时下载失败，请重试");
    }
    // True means that the context ended during the pause, which cuts the wait short of the full
    // interval.
    if (ctx.WaitFor(poll)) return ctx.Err();
  }
}

Error EnsureInstalled(const Context& ctx) {
  // Force is needed because a READY runtime without the marker may already have the newest code,
  // and an unforced task would stop there as up to date.
  return EnsureInstalledWith(
      ctx, repo::Get(),
      [&ctx] {
        (void)InstallRuntime(&ctx, true);
        return Error();
      },
      1s, SupportsVantorDebug);
}

// Returns at once while a background task unpacks. The task holds its own copies of the arguments
// and shares the step, so it does not depend on the caller's frame.
agm::ComposerResultPtr UncompressDarwin(const Context& ctx, const std::string& archive,
                                        const std::string& dir, std::uint64_t size) {
  auto step = std::make_shared<agm::StepResult>();
  step->SetTotal(size);
  step->SetProcessed(0);
  const bool started = tasks::Go("runtime-extract", [ctx, archive, dir, step] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) fs::permissions(dir, fs::perms(0755), ec);
    if (ec) {
      step->Finish(errors::New(fmt::format("create {}: {}", dir, ec.message())));
      return;
    }
    if (Error err = platform::ditto::ExtractZip(ctx, archive, dir)) {
      step->Finish(
          errors::New(fmt::format("ditto extract failed: {}, output: {}", err.message(), "")));
      return;
    }
    (void)platform::ditto::ClearExtendedAttributes(dir);
    // Filled before Finish, so a waiter released by it reads the full count. The counter makes one
    // jump: for a size of 1000 it goes from 0 straight to 1000.
    step->SetProcessed(step->Total());
    step->Finish(nullptr);
  });
  // Without a task nobody else would finish the step, and a caller waiting for its progress would
  // not be released.
  if (!started) step->Finish(errors::New("ditto extract failed: no task, output: "));
  return step;
}

}  // namespace lumora::minigame::instant_games_runtime_svc
