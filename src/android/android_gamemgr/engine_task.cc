/*
 * Installs, updates, verifies, pauses and removes the emulator runtime, one operation at a time.
 * InstallEngine and UninstallEngine both take the flag of the process-wide compose state, work in
 * the background and write their status to the shared engine record. An install checks the
 * version, then downloads, verifies, unpacks and installs the package, and each stage reports into
 * the record's stats, from which the compose state derives a single progress figure.
 * ResetEngineStatus brings the record back in line with the disk and can start the periodic
 * version check.
 */
#include "android/android_gamemgr/engine_task.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "android/android_gamemgr/internal/log.h"
#include "android/android_gamemgr/registry.h"
#include "android/emulator/engine.h"
#include "core/api_errors/api_errors.h"
#include "core/api_errors/shared_errors.h"
#include "core/context/without_cancel.h"
#include "core/logging/logging.h"
#include "core/platformpath/platformpath.h"
#include "core/randx/randx.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "platform/shortcut/shortcut.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"
#include "records/game_repo/store.h"
#include "records/runtime_install/runtime_install.h"
#include "settings/settings/settings.h"

namespace lumora::android::android_gamemgr {
namespace {

namespace fs = std::filesystem;
namespace repo = records::emulator_engine_repo;
namespace ri = records::runtime_install;
namespace rp = server_api::release_platform;
namespace m = apis::lumpc::m;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using internal::Log;

std::mutex g_engine_deps_mu;
// Allocated once and never freed, so a background task still running at process exit does not meet
// a destroyed object.
EngineTaskDeps& EngineDepsSlot() {
  static auto* deps = new EngineTaskDeps();
  return *deps;
}
// Returns a copy made under the lock, so a running task keeps the deps it began with even when
// SetEngineTaskDepsForTesting swaps them.
EngineTaskDeps CurrentEngineDeps() {
  std::lock_guard lock(g_engine_deps_mu);
  return EngineDepsSlot();
}

android::emulator::EmulatorEngine& EngineFacade(const EngineTaskDeps& d) {
  return d.facade ? *d.facade : android::emulator::Engine();
}

std::string RuntimeRoot(const EngineTaskDeps& d) {
  return d.runtime_root.empty() ? core::platformpath::Current().EmulatorCurrentDir : d.runtime_root;
}

// There are two kinds of "nothing": an error means the check itself failed, while an empty
// optional in a successful result means no version is on offer.
Result<std::optional<rp::Version>> CheckVersion(const EngineTaskDeps& d, const Context& ctx) {
  if (d.check_version) return d.check_version(ctx);
  return rp::CheckVersion(ctx,
                          settings::Get(settings::Key::RELEASE_PLATFORM_ANDROID_EMULATOR_APP_ID));
}

bool IsDir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
// A missing path gives false, not just a directory, so RuntimeInstalled can use this as its test
// that a file is present.
bool IsNonDir(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// Goes on to the next directory after a failure. A directory that does not exist is no failure,
// since remove_all then just removes nothing.
void RemoveDirsBestEffort(const std::vector<std::string>& dirs, const std::string& label) {
  for (const std::string& d : dirs) {
    std::error_code ec;
    fs::remove_all(d, ec);
    if (ec)
      Log().WithError(errors::New(ec.message())).Infow("remove " + label + " failed", "dir", d);
  }
}

// The waiting rule of every step: report every 100 ms while the total is
// known, once more at the end; the step's error.
Error WaitStep(const ComposerResult& step,
               const std::function<void(std::uint64_t, std::uint64_t)>& report) {
  const core::tasks::Signal done = step.Done();
  while (!done.WaitFor(100ms)) {
    if (step.Total() != 0) report(step.Processed(), step.Total());
  }
  // A step that ends within the first 100 ms gets this as its only report. It is made even when
  // the total is still 0, so callbacks that divide by the total must check it.
  report(step.Processed(), step.Total());
  return step.Err();
}

// The task body.
Error InstallEngineSteps(const Context& ctx, bool verify, const std::string& install_disk,
                         const std::shared_ptr<core::tasks::State>& prepare) {
  const EngineTaskDeps deps = CurrentEngineDeps();
  const logging::Logger log = Log().Named("installEngine");
  repo::Engine& rec = repo::Get();
  const std::string root = RuntimeRoot(deps);
  // A recorded version whose directory is gone no longer counts. Dropping it here turns an update
  // or verify into a fresh install.
  if (rec.Version() && !IsDir(root)) rec.SetVersion(nullptr);
  const char* verb = !rec.Version() ? "install" : verify ? "verify" : "update";
  log.Debugw(fmt::format("{} engine", verb), "install_disk", rec.InstallDisk(), "status",
             static_cast<int>(rec.Status()), "version",
             rec.Version() ? rec.Version()->name() : std::string(), "new_version",
             rec.NewVersion() ? rec.NewVersion()->name() : std::string());
  // Returning null without doing any work still counts as success: RunComposeTask then marks the
  // engine READY and the composer COMPLETED.
  if (!verify && !rec.NeedUpdate()) {
    log.Infow("engine is up to date, skip update", "engine_version", rec.Version()->name());
    return nullptr;
  }
  // Read after the missing-directory check above, so a runtime that has vanished is passed to
  // RunInstallEngine as not installed before.
  const bool had_version = rec.Version().has_value();
  // A disk already on record wins over the requested one, and "/" is used when neither is given.
  if (rec.InstallDisk().empty()) rec.SetInstallDisk(install_disk);
  if (rec.InstallDisk().empty()) rec.SetInstallDisk("/");
  ASSIGN_OR_RETURN(std::optional<rp::Version> newest, CheckVersion(deps, ctx));
  if (!newest) {
    // No newer runtime known: nothing to install.
    rec.SetNewVersion(nullptr);
    log.Info("engine version is up to date");
    return nullptr;
  }
  // Codes are compared, not names. With code 12 installed and 12 on offer, an update stops here,
  // while a verify carries on through the steps below.
  if (rec.Version() && rec.Version()->code() >= newest->version_code && !verify) {
    rec.SetNewVersion(nullptr);
    log.Infow("engine version is up to date", "target_version_name", newest->version_name,
              "target_version_code", newest->version_code, "current_version_name",
              rec.Version()->name(), "current_version_code", rec.Version()->code());
    return nullptr;
  }
  // Without a checksum the archive could not be verified, so the run fails here, before the
  // download starts.
  if (core::textx::TrimSpace(newest->file_md5).empty()) return ErrNoEngineChecksum;
  const std::uint64_t size = newest->file_size;
  auto composer = rec.Composer();
  composer->SetStatus(records::model::Status::Composer_Status_DOING);
  records::model::ComposerStatsPtr stats = ri::EnsureStats(*composer);
  ri::PrepareStats(*stats, size, 2 * size);
  // Closed only after the status and the stats are set, so code that waits for the end of
  // preparation finds both in place.
  prepare->Close();
  const repo::EngineVersion nv =
      ri::MakeVersion<repo::EngineVersion>(newest->version_name, newest->version_code);
  // The target stays in NewVersion until the run succeeds, when RunComposeTask moves it to
  // Version. A paused or failed run therefore leaves Version naming the runtime that was there
  // before.
  rec.SetNewVersion(&nv);
  log.Infow(fmt::format("{} engine version", verb), "version_name", newest->version_name,
            "version_code", newest->version_code, "update_url", newest->update_url, "file_md5",
            newest->file_md5, "file_size", newest->file_size, "update_time", newest->update_time,
            "notify_type", newest->notify_type, "log", newest->log);
  // Saved before the long steps: if the process ends midway, ResetEngineStatus finds COMPOSING
  // with DOING on record and turns it into PAUSED. A failed save does not stop the install.
  if (Error err = repo::Save(rec)) log.WithError(err).Warn("save engine record failed");

  const std::string archive = rec.DownloadVersionFile();
  ASSIGN_OR_RETURN(ComposerResultPtr dl, DownloadFile(ctx, newest->update_url, archive));
  RETURN_IF_ERROR(
      WaitStep(*dl, [&](std::uint64_t p, std::uint64_t) { ri::ReportDownload(*stats, p); }));
  // No download report follows, so without this the last measured speed would stay in the stats
  // during the later steps.
  stats->SetNetworkRecvSpeedBps(0);

  ComposerResultPtr vf = VerifyFile(ctx, archive, newest->file_md5);
  if (Error err = WaitStep(
          *vf, [&](std::uint64_t p, std::uint64_t) { stats->Verify()->SetProcessed(p); })) {
    // Only a mismatch deletes the archive, so that the next run cannot pick up the same bad bytes.
    // A pause or another error during the check leaves the file where it is.
    if (errors::Is(err, core::api_errors::ErrChecksumMismatch)) {
      std::error_code ec;
      fs::remove(archive, ec);
      log.WithError(err).Debug("checksum mismatch, remove download file");
    }
    return err;
  }

  const std::string staging = rec.DownloadVersionDir();
  {
    std::error_code ec;
    // Unpacking should start from an empty directory, or files left by an interrupted run could
    // mix with the new package. A failed removal is logged and the unpack is still tried.
    fs::remove_all(staging, ec);
    if (ec)
      log.WithError(errors::New(ec.message()))
          .Debugw(fmt::format("remove engine dir {} failed", staging));
  }
  ComposerResultPtr un = UncompressFile(ctx, archive, staging);
  RETURN_IF_ERROR(WaitStep(
      *un, [&](std::uint64_t p, std::uint64_t t) { ri::ReportUnpack(*stats, p, t, size); }));
  stats->SetDiskWriteSpeedBps(0);

  ComposerResultPtr run = RunInstallEngine(ctx, staging, had_version, verify, EngineFacade(deps));
  RETURN_IF_ERROR(WaitStep(*run, [&](std::uint64_t p, std::uint64_t t) {
    // The closing report of WaitStep arrives even with a total of 0, which would make the division
    // below divide by zero.
    if (t == 0) return;
    // The install part spans twice the package size and this step fills its upper half. With size
    // 100 and 3 of 4 units done, processed becomes 100 + 3 * 100 / 4 = 175 out of 200.
    stats->Install()->SetProcessed(size + p * size / t);
    stats->Install()->SetTotal(2 * size);
  }));
  // Reached only when every step succeeded. A paused or failed run returns earlier and skips this
  // clean-up.
  RemoveDirsBestEffort({core::platformpath::Current().EmulatorStagingDir},
                       "engine install staging cache");
  DeleteOtherFilesInDir(core::platformpath::Current().EmulatorArchiveDir,
                        fs::path(archive).filename().string());
  return nullptr;
}

// Runs the steps and turns their result into the record's final state. On an error the engine
// status is left at COMPOSING, and the composer's PAUSED or FAILED tells how the run ended.
void RunComposeTask(const Context& ctx, const context::CancelCauseFunc& cancel,
                    const std::shared_ptr<core::tasks::State>& prepare, bool verify,
                    const std::string& disk) {
  const auto began = Clock::now();
  repo::Engine& rec = repo::Get();
  Error err = InstallEngineSteps(ctx, verify, disk, prepare);
  auto composer = rec.Composer();
  if (err) {
    // The context's cause, not err, decides between paused and failed: a step cut short by
    // PauseInstallEngine may return an error of its own while the context carries ErrPaused.
    // Cancelling with err first gives an ordinary failure a cause to record.
    cancel(err);
    Error cause = ctx.Cause();
    if (errors::Is(cause, ErrPaused)) {
      composer->SetStatus(records::model::Status::Composer_Status_PAUSED);
      composer->SetError(nullptr);
    } else {
      composer->SetStatus(records::model::Status::Composer_Status_FAILED);
      composer->SetError(ri::ErrorRecord(cause));
    }
  } else {
    // Empty when the run ended early because the version on record was current. Version is then
    // left as it is.
    if (auto nv = rec.NewVersion()) {
      rec.SetVersion(&*nv);
      rec.SetNewVersion(nullptr);
    }
    rec.SetStatus(m::EmulatorEngine_Status_READY);
    composer->SetStatus(records::model::Status::Composer_Status_COMPLETED);
    composer->SetError(nullptr);
  }
  if (Error save = repo::Save(rec)) Log().WithError(save).Warn("save engine record failed");
  if (err) {
    Log().WithError(err).Infow("install engine failed", "cost", Clock::now() - began);
  } else if (auto v = rec.Version()) {
    Log().Infow("install engine done", "status", static_cast<int>(rec.Status()),
                "emulator_engine_version", v->name(), "cost", Clock::now() - began);
  }
}

}  // namespace

// The download's total serves as the unit for overall progress, so Processed scales its result to
// it. It is 0 while there are no stats.
std::uint64_t EngineComposeState::Total() const {
  auto stats = repo::Get().Composer()->Stats();
  return stats ? stats->Download()->Total() : 0;
}

std::uint64_t EngineComposeState::Processed() const {
  repo::Engine& rec = repo::Get();
  // A ready engine counts as fully processed, whatever the stats of the last run say.
  if (rec.Status() == m::EmulatorEngine_Status_READY) return Total();
  auto stats = rec.Composer()->Stats();
  if (!stats) return 0;
  std::uint64_t p = 0, t = 0;
  for (const auto& pr :
       {stats->Dependency(), stats->Download(), stats->Verify(), stats->Install()}) {
    if (!pr) continue;
    p += pr->Processed();
    t += pr->Total();
  }
  if (t == 0) return 0;
  // Scales the sum over all parts to the download's total. With 150 of 400 done across the parts
  // and a download total of 100, the result is 150 * 100 / 400 = 37, rounded down.
  return p * stats->Download()->Total() / t;
}

// Never freed, because InstallEngine hands out pointers to it that do not own it.
EngineComposeState& EngineCompose() {
  static auto* ecs = new EngineComposeState();
  return *ecs;
}

void SetEngineTaskDepsForTesting(EngineTaskDeps deps) {
  std::lock_guard lock(g_engine_deps_mu);
  EngineDepsSlot() = std::move(deps);
}

// Looks only at the layout: the bundle, the system image directory, the executable and the config
// file must exist and be of the right kind. File contents and versions are not examined.
bool RuntimeInstalled(const std::string& root) {
  const std::string bundle = root + "/Lumora Emulator.app";
  return IsDir(bundle) && IsDir(bundle + "/Contents/Resources/runtime/system-images/orvex-os") &&
         IsNonDir(bundle + "/Contents/MacOS/orvex") &&
         IsNonDir(bundle + "/Contents/Resources/runtime/avd_config.ini");
}

// Starts the task and returns at once with a handle on the shared state. If an install or an
// uninstall already holds the flag, nothing is started and verify and install_disk are ignored;
// the caller gets the same handle.
ComposerResultPtr InstallEngine(const Context* ctx, bool verify, const std::string& install_disk) {
  EngineComposeState& ecs = EngineCompose();
  // Not owned: the process-wide state lives for the process.
  ComposerResultPtr handle(&ecs, [](ComposerResult*) {});
  if (!ecs.TryTake()) return handle;
  repo::Engine& rec = repo::Get();
  // The record is marked before Start because the task writes to the same fields. Done afterwards,
  // these calls could overwrite the final status of a task that ended quickly.
  rec.SetStatus(m::EmulatorEngine_Status_COMPOSING);
  auto composer = rec.Composer();
  composer->SetPreparing();
  composer->SetAction(ri::InstallAction(verify, rec.Version().has_value()));
  (void)ecs.Start("install-engine", ctx, [verify, install_disk](const EngineComposeState::Task& t) {
    RunComposeTask(t.ctx, t.cancel, t.prepare, verify, install_disk);
  });
  return handle;
}

// ErrPaused is the cause RunComposeTask looks for when it records PAUSED instead of FAILED, so
// passing another error here would turn a pause into a failure.
void PauseInstallEngine() {
  // An uninstall holds the flag without a compose context of its own: then
  // this returns at once.
  EngineCompose().CancelAndWait(ErrPaused);
}

// Unlike InstallEngine, a flag already taken is an error here. Once accepted, the removal runs in
// the background and the returned step always finishes without an error; failures along the way
// are logged.
Result<ComposerResultPtr> UninstallEngine(const Context& ctx) {
  EngineComposeState& ecs = EngineCompose();
  if (!ecs.TryTake()) return tl::unexpected(ErrEngineComposing);
  // Removing the runtime and every AVD under a game that composes or plays
  // would pull its emulator's disk away, and its end would save the game's
  // record over the reset one: refused while any game operation runs.
  if (!Games().Empty()) {
    // A return that does not hand the flag on to the background task has to release it, or every
    // later install and uninstall would be turned away.
    ecs.Release();
    return tl::unexpected(ErrGameOperationRunning);
  }
  // The compose signals of an earlier task stay as they are; the uninstall
  // has none for a pause to cancel.
  ecs.DropCancel();
  const std::string action_id = core::randx::ID();
  auto step = std::make_shared<StepResult>();
  repo::Engine& rec = repo::Get();
  rec.SetStatus(m::EmulatorEngine_Status_COMPOSING);
  auto composer = rec.Composer();
  composer->SetAction(records::model::Action::Composer_Action_UNINSTALL);
  composer->SetStatus(records::model::Status::Composer_Status_DOING);
  composer->SetError(nullptr);
  composer->SetStats(std::make_shared<records::model::ComposerStats>());
  if (Error err = repo::Save(rec)) Log().WithError(err).Warn("save engine record failed");
  // Keeps the caller's values but not its cancellation, so a request that ends early does not stop
  // the removal halfway.
  const Context values = context::WithoutCancel(ctx);
  tasks::Go("uninstall-engine", [&ecs, step, values, action_id] {
    const auto began = Clock::now();
    const EngineTaskDeps deps = CurrentEngineDeps();
    EngineFacade(deps).UninstallEngine(values);
    const auto& paths = core::platformpath::Current();
    RemoveDirsBestEffort({paths.EmulatorArchiveDir, paths.EmulatorStagingDir},
                         "engine install cache");
    TrackEmulatorAction("EngineUninstall", action_id, "", began, nullptr);
    auto& store = records::game_repo::DefaultStore();
    Result<std::vector<records::game_repo::GamePtr>> games = store.List();
    if (!games) {
      Log().WithError(games.error()).Debug("get game failed");
    } else {
      // Shortcuts are removed for each listed game, with or without an Android part, while only
      // the parts that exist are collected for DelAndroid. If the list cannot be read, this is
      // skipped and the engine record is still reset.
      std::vector<records::game_repo::AndroidGamePtr> parts;
      for (const auto& g : *games) {
        if (!g) continue;
        auto part = g->Android();
        (void)platform::shortcut::RemoveGameShortcut(g->AppID(), "android");
        (void)platform::shortcut::RemoveStartMenuShortcut(g->AppID(), "android");
        if (part) parts.push_back(part);
      }
      if (Error err = store.DelAndroid(parts))
        Log().WithError(err).Debug("reset android games failed");
    }
    repo::Engine& r = repo::Get();
    r.SetStatus(m::EmulatorEngine_Status_NOT_INSTALLED);
    r.Composer()->SetStatus(records::model::Status::Composer_Status_COMPLETED);
    r.Composer()->SetError(nullptr);
    r.SetVersion(nullptr);
    r.SetNewVersion(nullptr);
    r.SetInstallDisk("/");
    if (Error err = repo::Save(r)) Log().WithError(err).Warn("save engine record failed");
    // Finished only after the record is reset and saved, so whoever waits on the step reads the
    // new state. The flag is released last, which keeps an install from starting while the record
    // is still being rewritten.
    step->Finish(nullptr);
    ecs.Release();
  });
  return ComposerResultPtr(step);
}

// Returns true only when a newer version was found and noted in NewVersion. It installs nothing
// and does not take the compose flag.
Result<bool> EngineFetchNewVersion() {
  const logging::Logger log = Log().Named("EngineUpdater");
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 60s);
  Result<std::optional<rp::Version>> newest = CheckVersion(CurrentEngineDeps(), ctx);
  // Cancelled before the result is looked at, so the timeout context is released on every return
  // path.
  cancel();
  if (!newest) {
    log.WithError(newest.error()).Info("fetch new engine version failed");
    return tl::unexpected(newest.error());
  }
  if (!*newest) return false;
  repo::Engine& rec = repo::Get();
  if (!ri::IsNewVersion(rec, (*newest)->version_code)) return false;
  log.Infow("fetch new engine version done", "version_name", (*newest)->version_name,
            "version_code", (*newest)->version_code);
  const repo::EngineVersion fresh =
      ri::MakeVersion<repo::EngineVersion>((*newest)->version_name, (*newest)->version_code);
  rec.SetNewVersion(&fresh);
  return true;
}

// What is on disk decides between READY and NOT_INSTALLED, not the stored status. Call it only
// while no operation runs, since it rewrites the status without taking the compose flag.
void ResetEngineStatus() {
  const EngineTaskDeps deps = CurrentEngineDeps();
  repo::Engine& rec = repo::Get();
  if (rec.InstallDisk().empty()) rec.SetInstallDisk("/");
  auto composer = rec.Composer();
  // With no task running, COMPOSING and DOING mean that an earlier process ended in the middle of
  // an operation. This has to be tested before the status is overwritten below.
  if (rec.Status() == m::EmulatorEngine_Status_COMPOSING &&
      composer->Status() == records::model::Status::Composer_Status_DOING) {
    composer->SetStatus(records::model::Status::Composer_Status_PAUSED);
    composer->SetError(nullptr);
  }
  if (RuntimeInstalled(RuntimeRoot(deps))) {
    rec.SetStatus(m::EmulatorEngine_Status_READY);
    auto v = rec.Version();
    auto nv = rec.NewVersion();
    // The noted version has been reached, for example code 12 installed and 12 or 11 noted, so it
    // is no longer offered as an update.
    if (v && nv && v->code() >= nv->code()) rec.SetNewVersion(nullptr);
    if (v) {
      Log().Infow("engine is ready", "emulator_engine_version", v->name());
    } else {
      Log().Info("engine is ready");
    }
  } else {
    rec.SetStatus(m::EmulatorEngine_Status_NOT_INSTALLED);
    rec.SetVersion(nullptr);
  }
  if (Error err = repo::Save(rec)) Log().WithError(err).Warn("save engine record failed");
  // With background off, only the record is brought up to date: neither the version check nor the
  // engine stop is started.
  if (!deps.background) return;
  ri::StartVersionCheck("engine-version-loop", [] {
    if (Result<bool> r = EngineFetchNewVersion(); !r) {
      Log().WithError(r.error()).Debug("fetch new engine version failed");
    }
  });
  // Run as a task so that the caller need not wait for the engine to stop. The deps are captured
  // by copy because this function may return first.
  tasks::Go("engine-force-stop", [deps] {
    if (Error err = EngineFacade(deps).StopEngine(Context::Background(), true)) {
      Log().WithError(err).Debug("force stop engine failed");
    }
  });
}

}  // namespace lumora::android::android_gamemgr
