/*
 * Carries out the install, update, verify, pause and resume of one Android game. Compose checks
 * the server's reply, marks the record COMPOSING and hands a Run to a background task. Pipeline
 * then brings the runtime up to date, gets an emulator instance, fetches the APK by patch or in
 * full, and installs it. Whatever Pipeline returns, EndRun turns into the record's final state,
 * saves and pushes it, and unregisters the game. The registry entry from Games() ties this
 * together: it admits one run per game, and Pause cancels its context and waits for its end.
 */
#include "android/android_gamemgr/compose.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "android/android_gamemgr/android_gamemgr.h"
#include "android/android_gamemgr/engine_task.h"
#include "android/android_gamemgr/internal/deps.h"
#include "android/android_gamemgr/internal/log.h"
#include "android/android_gamemgr/registry.h"
#include "android/apkhash/apkhash.h"
#include "android/emulator/engine.h"
#include "android/emulator/orvex_player.h"
#include "android/emulator/player_work.h"
#include "apis/clientapi/apk/apk.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/api_errors/shared_errors.h"
#include "core/boltdb/boltdb.h"
#include "core/context/without_cancel.h"
#include "core/randx/randx.h"
#include "core/tasks/state.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "platform/jpatch/jpatch.h"
#include "platform/shortcut/shortcut.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"
#include "records/game_repo/game.h"
#include "records/game_repo/store.h"
#include "records/game_shortcut/game_shortcut.h"
#include "records/runtime_install/runtime_install.h"
#include "records/shortcut_repo/shortcut_repo.h"
#include "remote_config/remote_config/remote_config.h"
#include "server_api/client_api/client_api.h"

namespace lumora::android::android_gamemgr {
namespace {

namespace fs = std::filesystem;
namespace m = apis::lumpc::m;
namespace ri = records::runtime_install;
namespace pb_apk = ::apis::clientapi::apk;
namespace game_repo = records::game_repo;
namespace engine_repo = records::emulator_engine_repo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using internal::Log;
using Detail = pb_apk::DetailWithUserResponse;

// The game type under which shortcuts are looked up, created and removed. The calls must agree on
// it, or a removal would miss what a creation made.
constexpr const char* kShortcutKind = "android";

using internal::ApkFile;
using internal::FacadeOf;
using internal::GameDir;
using internal::SaveGame;
using internal::StoreOf;

// The switch in the caller's deps wins when it is set; otherwise the process-wide remote
// configuration decides.
bool JojoPatchEnabled(const ComposeDeps& d) {
  return d.enable_jojo_patch ? d.enable_jojo_patch()
                             : remote_config::Default().AndroidGamemgr_EnableJoJoPatch();
}

// What lies in games/<app id> besides the APK files.
std::string ApkDir(std::uint64_t app_id) { return GameDir(app_id) + "/apk"; }
// Named by the patch id and kept in the APK directory, so clearing that directory for a new target
// takes old patches along.
std::string PatchFile(std::uint64_t app_id, std::uint64_t patch_id) {
  return ApkDir(app_id) + "/" + std::to_string(patch_id) + ".apk_patch";
}
std::string IconFile(std::uint64_t app_id) { return GameDir(app_id) + "/icon.ico"; }

// Uses the overload that does not throw. A path that cannot be examined, for example for lack of
// permission, counts as not there.
bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}
// Best effort: a file that does not exist is no error, and other failures are dropped, so callers
// can use it on paths that were perhaps never written.
void RemoveFile(const std::string& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A number outside the enum is printed as digits, so an error message can name any action a caller
// sent.
std::string ActionName(int action) {
  if (m::Composer_Action_IsValid(action)) {
    return m::Composer_Action_Name(static_cast<m::Composer_Action>(action));
  }
  return std::to_string(action);
}

records::model::ComposerStatsPtr Stats(const game_repo::AndroidGame& ag) {
  return ri::EnsureStats(*ag.Composer());
}

// Empty when nothing is installed, or when the hash could not be computed after the install.
// FetchDetail sends it as it is.
std::string InstalledHash(const game_repo::AndroidGame& ag) {
  std::optional<game_repo::ApkRecord> installed = ag.InstalledApk();
  return installed ? installed->apk_hash() : std::string();
}

Result<Detail> FetchDetail(const Context& ctx, std::uint64_t apk_id, const std::string& hash) {
  pb_apk::DetailWithUserRequest req;
  req.set_id(apk_id);
  req.set_sandbox(false);
  req.set_apk_hash(hash);
  return server_api::client_api::Apk().Detail(ctx, req);
}

// All conditions must hold: a patch of the one supported kind, with a size, and the feature
// switched on. Pipeline and GetDownloadSize share this test, so the size announced to the user and
// the download that follows rest on the same rule.
bool ShouldUseApkPatch(const ComposeDeps& d, const Detail& detail) {
  if (!detail.has_apk_patch()) return false;
  const auto& p = detail.apk_patch();
  return p.diff_type() == "jojo_patch" && p.size() != 0 && JojoPatchEnabled(d);
}

// The failure by which a patch gives way to the full download.
class PatchFallbackError final : public errors::ErrorInfo {
 public:
  // Wraps the cause, so the log keeps the reason while Pipeline can tell by the type that the run
  // should go on with the full APK. A null cause gives the bare message and no wrapped errors.
  explicit PatchFallbackError(Error cause)
      : ErrorInfo(cause ? "patch fallback: " + cause.message() : "patch fallback",
                  cause ? std::vector<Error>{cause} : std::vector<Error>{}) {}
};

// ---- the start signal: StartPlayer's outcome, closed when it has ended

struct StartSignal {
  core::tasks::State done;
  Error err;  // written before done closes
};

// The starts of instances under way, by facade and index. A run that begins
// while the start of an earlier run's instance still goes on (a resume during
// the emulator's boot) shares it instead of starting another.
using StartKey = std::pair<const void*, std::int64_t>;
// Guards the map of starts. It is held for lookups and changes of the map alone, never during a
// start.
std::mutex g_starts_mu;
// Allocated once and never freed, so a start that ends on an executor thread during process exit
// still finds the map after static destructors have begun.
std::map<StartKey, std::shared_ptr<StartSignal>>& Starts() {
  static auto* starts = new std::map<StartKey, std::shared_ptr<StartSignal>>();
  return *starts;
}

// Starts the player of `index` on the players' start executor, not bound to
// any run: the boot goes on when the run that asked for it ends, and nothing
// waits for it then. The work holds the facade. A full executor fails the
// start at once.
std::shared_ptr<StartSignal> StartPlayerInBackground(android::emulator::EmulatorEngine& facade,
                                                     std::uint64_t app_id, std::int64_t index,
                                                     const std::string& package) {
  // The facade's address is part of the key, because two facades can each have an instance with
  // the same index.
  const StartKey key{&facade, index};
  auto start = std::make_shared<StartSignal>();
  {
    // Looking up and inserting are one step under the lock. Of two callers with the same key one
    // inserts and goes on to start the player; the other returns the first one's signal and drops
    // its own.
    std::lock_guard lock(g_starts_mu);
    auto [it, inserted] = Starts().emplace(key, start);
    if (!inserted) return it->second;
  }
  // The order in here matters. The error is written before the signal closes, because waiters read
  // it without a lock once it is closed. The entry leaves the map before that too, so a run woken
  // by the signal that asks for a start again gets a new one and not the ended one.
  auto finish = [start, key](Error err) {
    start->err = std::move(err);
    {
      std::lock_guard lock(g_starts_mu);
      auto it = Starts().find(key);
      // Compares the signal as well as the key, so this start can remove no entry but its own.
      if (it != Starts().end() && it->second == start) Starts().erase(it);
    }
    start->done.Close();
  };
  // Keeps the facade alive until the work has run, since nothing waits for it. For a facade that
  // no shared_ptr owns the lock yields null, and the task then works with the plain pointer.
  std::shared_ptr<android::emulator::EmulatorEngine> keep = facade.weak_from_this().lock();
  android::emulator::EmulatorEngine* f = &facade;
  // When the executor takes no more work, finish runs right here. The caller then receives a
  // signal that is already closed with ErrPlayerBusy, and the map has no entry left that would
  // block a later start.
  if (!android::emulator::PlayStartExecutor().Post([keep, f, app_id, index, package, finish] {
        Result<std::shared_ptr<android::emulator::Player>> got =
            f->StartPlayer(Context::Background(), app_id, index, package);
        finish(got ? nullptr : got.error());
      })) {
    finish(android::emulator::ErrPlayerBusy);
  }
  return start;
}

// ---- icons and shortcuts

Result<std::string> DownloadIcon(const Context& ctx, std::uint64_t app_id, const std::string& url) {
  // The icon is fetched completely before the disk is touched, so a failed download leaves an
  // older icon file as it was.
  ASSIGN_OR_RETURN(std::string bytes, records::game_shortcut::DownloadIcon(ctx, url));
  const std::string path = IconFile(app_id);
  std::error_code ec;
  fs::create_directories(GameDir(app_id), ec);
  if (ec) return tl::unexpected(errors::PathErrorFromErrno("mkdir", GameDir(app_id), ec.value()));
  ::chmod(GameDir(app_id).c_str(), 0755);
  // Written beside the final file and renamed over it. Both are in one directory, so the rename
  // replaces the icon in one step and a reader sees either the old file or the new one.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.good()) {
      RemoveFile(tmp);
      return tl::unexpected(errors::Newf("write icon file {} failed", tmp));
    }
  }
  ::chmod(tmp.c_str(), 0644);
  fs::rename(tmp, path, ec);
  if (ec) {
    RemoveFile(tmp);
    return tl::unexpected(errors::PathErrorFromErrno("rename", path, ec.value()));
  }
  return path;
}

// Looks for the address in the cheapest place first: the reply at hand, then a request to the
// server. A game without an APK id has nothing to ask for and gets an empty address without an
// error.
Result<std::string> ResolveGameIconURL(const Context& ctx, const game_repo::AndroidGame& ag,
                                       const Detail* detail) {
  if (detail && detail->has_emulator_install_param()) {
    std::string url = std::string(core::textx::TrimSpace(detail->emulator_install_param().icon()));
    if (!url.empty()) return url;
  }
  const std::uint64_t apk_id = ag.ApkId();
  if (apk_id == 0) return std::string();
  ASSIGN_OR_RETURN(Detail got, FetchDetail(ctx, apk_id, InstalledHash(ag)));
  if (!got.has_emulator_install_param()) {
    return tl::unexpected(errors::Newf("apk {} emulator install param is nil", apk_id));
  }
  return std::string(core::textx::TrimSpace(got.emulator_install_param().icon()));
}

// Yields a usable icon path or an empty string and never fails the caller; problems are only
// logged. With an address in `detail` the icon is downloaded again even when a file exists, so it
// follows the server. Without one an existing file is enough and no request is made.
std::string EnsureGameIconFile(const Context& ctx, const game_repo::AndroidGame* ag,
                               const Detail* detail) {
  if (!ag) return std::string();
  const std::uint64_t app_id = ag->AppID();
  const std::string path = IconFile(app_id);
  // Noted before the download. DownloadIcon replaces the file only by its final rename, so after a
  // failure the old icon is still there and can be returned.
  const bool existed = Exists(path);
  std::string url;
  if (detail && detail->has_emulator_install_param()) {
    url = std::string(core::textx::TrimSpace(detail->emulator_install_param().icon()));
  }
  if (url.empty()) {
    if (existed) return path;
    Result<std::string> resolved = ResolveGameIconURL(ctx, *ag, nullptr);
    if (!resolved) {
      Log().WithError(resolved.error()).Warnw("resolve game icon url failed", "app_id", app_id);
    } else {
      url = *resolved;
    }
  }
  if (!url.empty()) {
    Result<std::string> got = DownloadIcon(ctx, app_id, url);
    if (got) return *got;
    Log().WithError(got.error()).Warnw("cache game icon failed", "app_id", app_id, "icon_url", url);
  } else {
    Log().Warnw("game icon url is empty", "app_id", app_id);
  }
  return existed ? path : std::string();
}

// The platform's calls for one kind of shortcut (desktop or start menu).
struct ShortcutKindCalls {
  std::function<Result<platform::shortcut::GameShortcut>(std::uint64_t,
                                                         const platform::shortcut::GameType&)>
      get;
  std::function<Error(const platform::shortcut::GameShortcut&)> create;
  std::function<Error(std::uint64_t, const platform::shortcut::GameType&)> remove;
};
// Each call is chosen on its own: a function set in the deps is used, an empty one gives way to
// the platform's. A caller can thus replace `create` alone and keep the real lookup and removal.
ShortcutKindCalls ShortcutCallsOf(const ComposeDeps& d, bool start_menu) {
  namespace sc = platform::shortcut;
  const ComposeDeps::ShortcutCalls& c = d.shortcuts;
  if (start_menu) {
    return {c.get_start_menu ? c.get_start_menu : sc::GetStartMenuShortcut,
            c.create_start_menu ? c.create_start_menu : sc::CreateStartMenuShortcut,
            c.remove_start_menu ? c.remove_start_menu : sc::RemoveStartMenuShortcut};
  }
  return {c.get_desktop ? c.get_desktop : sc::GetGameShortcut,
          c.create_desktop ? c.create_desktop : sc::CreateGameShortcut,
          c.remove_desktop ? c.remove_desktop : sc::RemoveGameShortcut};
}

// Works in two modes. With `update_only` it rewrites a shortcut the user already has, takes the
// icon from disk and downloads nothing. Otherwise it needs a title, downloads the icon if an
// address is given, removes the old shortcut and creates a new one.
Error AddShortcutWithMeta(const Context& ctx, const ComposeDeps& deps, std::uint64_t app_id,
                          const std::string& title, const std::string& icon_url, bool update_only,
                          bool start_menu) {
  const ShortcutKindCalls calls = ShortcutCallsOf(deps, start_menu);
  platform::shortcut::GameShortcut sc;
  sc.app_id = app_id;
  sc.game_type = kShortcutKind;
  sc.name = title;
  if (update_only) {
    // Refresh only a shortcut that exists; none is success.
    Result<platform::shortcut::GameShortcut> existing = calls.get(app_id, kShortcutKind);
    if (!existing) {
      if (errors::Is(existing.error(), platform::shortcut::ErrNotFound)) return nullptr;
      return existing.error();
    }
    // The cached icon is preferred, since an update may have renewed it. Without that file the
    // shortcut keeps the icon it had.
    sc.icon_file = Exists(IconFile(app_id)) ? IconFile(app_id) : existing->icon_file;
    Error err = calls.create(sc);
    // The shortcut can vanish between the lookup and this call; that is treated like one that was
    // never there.
    if (errors::Is(err, platform::shortcut::ErrNotFound)) return nullptr;
    return err;
  }
  if (title.empty()) return ErrTitleEmpty;
  if (!icon_url.empty()) {
    // A failed download returns from here, before the removal below, so the old shortcut survives.
    ASSIGN_OR_RETURN(sc.icon_file, DownloadIcon(ctx, app_id, icon_url));
  } else if (Exists(IconFile(app_id))) {
    sc.icon_file = IconFile(app_id);
  }
  // A failed removal is logged and not returned: the result of the creation decides whether the
  // caller gets its shortcut.
  if (Error err = calls.remove(app_id, kShortcutKind)) {
    Log().WithError(err).Warnw(
        start_menu ? "remove start menu shortcut failed" : "remove game shortcut failed", "app_id",
        app_id);
  }
  return calls.create(sc);
}

void RefreshExistingShortcutsAfterUpdate(const Context& ctx, const ComposeDeps& deps,
                                         std::uint64_t app_id, int action, const std::string& title,
                                         const std::string& icon_url) {
  // The other actions leave existing shortcuts alone; installs create theirs inside Pipeline.
  if (action != kActionUpdate && action != kActionPreDownloadUpdate) return;
  // EndRun has already cancelled `ctx` when it calls this, so the calls would begin on an ended
  // context. Detaching it keeps its values, and the new limit of 10 seconds is shared by both
  // shortcuts.
  auto [rctx, cancel] = context::WithTimeout(context::WithoutCancel(ctx), 10s);
  if (Error err = AddDesktopShortcutWithMeta(rctx, deps, app_id, title, icon_url, true)) {
    Log().WithError(err).Warnw("updateOnly desktop shortcut failed", "app_id", app_id);
  }
  if (Error err = AddStartMenuShortcutWithMeta(rctx, deps, app_id, title, icon_url, true)) {
    Log().WithError(err).Warnw("updateOnly start menu shortcut failed", "app_id", app_id);
  }
  cancel();
}

// ---- the APK install into the instance

ComposerResultPtr InstallAndroidGame(const Context& ctx, const ComposeDeps& deps,
                                     const game_repo::AndroidGamePtr& ag,
                                     const std::shared_ptr<StartSignal>& start,
                                     const std::string& apk_path) {
  // Returns at once with a StepResult that the caller waits on; the work runs in a task. A second
  // task feeds the progress, because InstallGame itself returns only at the end.
  const std::uint64_t app_id = ag->AppID();
  Log().Debugw("start install android game", "app_id", app_id, "apk_path", apk_path);
  auto step = std::make_shared<StepResult>();
  // The progress scale is 0 to 10000 and has nothing to do with bytes. Pipeline converts it to the
  // APK's size.
  step->SetTotal(10000);
  android::emulator::EmulatorEngine* facade = &FacadeOf(deps);
  const bool started =
      tasks::Go("install-android-game", [ctx, ag, start, apk_path, step, facade, app_id] {
        const Clock::time_point began = Clock::now();
        auto stop = std::make_shared<core::tasks::State>();
        auto stopped = std::make_shared<core::tasks::State>();
        // Moves the progress forward between the emulator's own reports. A report counts for 80
        // percent of its value, so 5000 gives 4000. When it does not exceed the estimate, the
        // estimate grows by 20 per tick until it reaches 9800; from 0 that takes 490 ticks, about
        // 49 seconds. The estimate never goes down, and growing by itself it stays below the
        // total.
        if (!tasks::Go("install-estimate", [ag, step, facade, stop, stopped] {
              std::uint64_t estimate = 0;
              // The wait is both the tick and the end condition: it returns true as soon as the
              // install task closes `stop`.
              while (!stop->Done().WaitFor(100ms)) {
                if (!ag->HasEmulatorIndex()) continue;
                const std::uint64_t c = facade->InstallProgress(ag->EmulatorIndex()) * 80 / 100;
                if (estimate < c) {
                  estimate = c;
                } else if (estimate < 9800) {
                  estimate += 20;
                }
                step->SetProcessed(estimate);
              }
              stopped->Close();
            })) {
          // Without the estimate task nobody else would close this, and the install task would
          // wait for it forever further down.
          stopped->Close();
        }
        Error err;
        // The player's start was begun before the download and is awaited only here. The wait ends
        // early when the run is cancelled, and `err` of the signal is read only after it has
        // closed.
        if (!start->done.Done().Wait(ctx)) {
          err = ComposerContextErr(ctx);
        } else if (start->err) {
          err = start->err;
        } else {
          err = facade->InstallGame(ctx, app_id, ag->EmulatorIndex(), ag->PackageName(), apk_path);
        }
        // The estimator is stopped and waited for before the final value is set. Otherwise a late
        // tick could write an estimate such as 9800 over the full total.
        stop->Close();
        stopped->Done().Wait();
        if (!err) step->SetProcessed(step->Total());
        Log().WithError(err).Infow("install android game done", "cost", Clock::now() - began,
                                   "app_id", app_id, "apk_path", apk_path);
        step->Finish(err);
      });
  // The result is finished here when no task runs, or the caller would wait for a step that never
  // ends.
  if (!started) step->Finish(errors::New("failed to start background task"));
  return step;
}

// ---- the patch

std::pair<bool, Error> TryApplyJojoPatch(const Context& ctx, const game_repo::AndroidGame& ag,
                                         const m::AndroidGame_APK* installed, const Detail& detail,
                                         const records::model::ComposerStatsPtr& stats,
                                         const std::string& base, const std::string& target,
                                         const std::string& patch_path) {
  // The outcome has three forms. True with no error: the target file is in place. False with a
  // PatchFallbackError: the patch was no use and the full APK should be fetched. False with any
  // other error: the run ends, which is the case for a failed or paused patch download and a
  // failed rename.
  const auto& patch = detail.apk_patch();
  const std::uint64_t app_id = ag.AppID();
  Log().Infow("try apply jojo_patch", "app_id", app_id, "base_apk_id",
              installed ? installed->id() : 0, "target_apk_id", ag.ApkId(), "patch_id",
              patch.patch_id(), "patch_size", patch.size());
  stats->Download()->SetTotal(patch.size());
  Result<ComposerResultPtr> dl = DownloadFile(ctx, patch.download(), patch_path);
  if (!dl) return {false, dl.error()};
  if (Error err = WaitProgress(
          **dl, [&](std::uint64_t p, std::uint64_t) { ri::ReportDownload(*stats, p); })) {
    return {false, err};
  }
  stats->SetNetworkRecvSpeedBps(0);
  const std::string tmp = target + ".tmp";
  // A file left by an earlier attempt is removed, so the patch writes its result into a fresh one.
  RemoveFile(tmp);
  Error failure = platform::jpatch::Apply(base, patch_path, tmp);
  if (!failure) {
    std::error_code ec;
    const auto size = fs::file_size(tmp, ec);
    // The check runs over the rebuilt APK, so its size becomes the total. If the size cannot be
    // read, the total set before stays.
    if (!ec) stats->Verify()->SetTotal(size);
    stats->Verify()->SetProcessed(0);
    ComposerResultPtr vf = VerifyFile(ctx, tmp, ag.Md5());
    // Every failure of the check is a fallback, a pause among them: the full
    // download that follows ends at once with the pause.
    failure = WaitProgress(
        *vf, [&](std::uint64_t p, std::uint64_t) { stats->Verify()->SetProcessed(p); });
  }
  if (!failure) {
    // Only a file that passed the check gets the target's name. That matters because Pipeline
    // takes an existing target as a reason not to patch.
    RemoveFile(target);
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) return {false, errors::PathErrorFromErrno("rename", target, ec.value())};
    RemoveFile(patch_path);
    DeleteOtherFilesInDir(ApkDir(app_id), fs::path(target).filename().string());
    Log().Infow("jojo_patch applied", "app_id", app_id, "base_apk_id",
                installed ? installed->id() : 0, "target_apk_id", ag.ApkId());
    return {true, nullptr};
  }
  // A rebuilt file with the wrong checksum is worthless and goes at once. After other failures the
  // file may stay; the next attempt removes it before it applies the patch.
  if (errors::Is(failure, core::api_errors::ErrChecksumMismatch)) RemoveFile(tmp);
  return {false, Error(std::make_shared<PatchFallbackError>(failure))};
}

// ---- the pipeline

struct Run {
  // Copied from the caller, because the run goes on after the request that brought the deps has
  // been answered.
  ComposeDeps deps;
  game_repo::AndroidGamePtr ag;
  std::uint64_t app_id = 0;
  int action = 0;
  std::string install_disk;
  Detail detail;
  bool desktop = false;
  bool start_menu = false;

  // What the end handler undoes or records.
  bool made_desktop = false;
  bool made_start_menu = false;
  // Set once the runtime step is over. A run that fails earlier is not reported as a game install;
  // the runtime step reports its own action.
  bool track_install = false;
  std::string install_action_id;
  Clock::time_point install_began{};
  // Has a value once the instance was reserved for the install, and tells EndRun that a
  // reservation must be withdrawn.
  std::optional<std::int64_t> reserved_index;
  std::shared_ptr<StartSignal> start;
};

// Installs or updates the emulator runtime if that is needed and allowed, and shows its progress
// as the game's "dependency" phase. On both ways the composer turns from preparing to DOING.
Error RuntimeStep(const Context& ctx, Run& run, const records::model::ComposerStatsPtr& stats) {
  engine_repo::Engine& rec = engine_repo::Get();
  const std::vector<std::uint64_t> others = Games().RunningGamesExcept(run.app_id);
  // A ready runtime must not be replaced under other running games. With the runtime READY and
  // game 61 running, a compose of game 62 skips the update. If the runtime is not READY, the work
  // goes ahead in spite of entries in the registry.
  const bool may_touch = rec.Status() != m::EmulatorEngine_Status_READY || others.empty();
  auto composer = run.ag->Composer();
  if (may_touch && (rec.NeedUpdate() || run.action == kActionVerify)) {
    const std::string action_id = core::randx::ID();
    const Clock::time_point began = Clock::now();
    ComposerResultPtr handle = InstallEngine(&ctx, run.action == kActionVerify, run.install_disk);
    // The totals are read after the preparation, when the install has worked out how much there is
    // to do.
    EngineCompose().PrepareDone().Wait(ctx);
    stats->Dependency()->SetProcessed(handle->Processed());
    stats->Dependency()->SetTotal(handle->Total());
    composer->SetStatus(m::Composer_Status_DOING);
    Error err = WaitProgress(*handle, [&](std::uint64_t p, std::uint64_t t) {
      stats->Dependency()->SetProcessed(p);
      stats->Dependency()->SetTotal(t);
      // The record is saved with each progress report, so the stored state keeps up with a long
      // runtime download.
      SaveGame(run.deps, *run.ag);
    });
    TrackEmulatorAction(run.action == kActionVerify ? "EngineVerify" : "EngineInstall", action_id,
                        std::to_string(run.app_id), began, err);
    return err;
  }
  // Clears what an earlier run may have left here, so a skipped runtime does not show as
  // unfinished work.
  stats->Dependency()->SetProcessed(0);
  stats->Dependency()->SetTotal(0);
  composer->SetStatus(m::Composer_Status_DOING);
  std::string running;
  for (std::uint64_t id : others) running += (running.empty() ? "" : ",") + std::to_string(id);
  Log().Infow("engine is up to date or games are running, skip update", "engine_version",
              EngineVersionName(), "running_games", running);
  return nullptr;
}

// The steps up to the installed APK, in an order that lets a later run resume: runtime, instance,
// shortcuts, download, check, install. An error leaves at once, and undoing is left to EndRun,
// which reads from `run` what was made.
Error Pipeline(const Context& ctx, Run& run) {
  game_repo::AndroidGame& ag = *run.ag;
  const apis::model::Apk& apk = run.detail.apk();
  android::emulator::EmulatorEngine& facade = FacadeOf(run.deps);
  records::model::ComposerStatsPtr stats = Stats(ag);

  const std::string target = ApkFile(run.app_id, ag.ApkId());
  // Copied now, because the record is replaced at the end of a successful run while the old one is
  // still needed as the patch base.
  const std::optional<game_repo::ApkRecord> installed = ag.InstalledApk();
  std::string base;
  bool use_patch = false;
  // A patch pays only when the target file is not there yet and the old APK file is. With APK 501
  // installed and 502 wanted, the file of 501 must still lie on disk; if it is gone, the full APK
  // is fetched.
  if (!Exists(target) && installed && installed->id() != 0 &&
      ShouldUseApkPatch(run.deps, run.detail)) {
    base = ApkFile(run.app_id, installed->id());
    use_patch = Exists(base);
  }
  stats->Download()->SetProcessed(0);
  // The totals of all phases are set before the first one starts, so the overall progress counts
  // what is still to come.
  stats->Download()->SetTotal(use_patch ? run.detail.apk_patch().size() : apk.size());
  stats->Verify()->SetTotal(apk.size());
  stats->Verify()->SetProcessed(0);
  stats->Install()->SetTotal(apk.size());
  stats->Install()->SetProcessed(0);
  stats->SetNetworkRecvSpeedBps(0);
  stats->SetDiskWriteSpeedBps(0);

  RETURN_IF_ERROR(RuntimeStep(ctx, run, stats));

  run.track_install = true;
  run.install_action_id = core::randx::ID();
  run.install_began = Clock::now();

  // A resumed run finds the index of the earlier one and keeps its instance.
  if (!ag.HasEmulatorIndex()) {
    const Clock::time_point began = Clock::now();
    ASSIGN_OR_RETURN(std::int64_t index,
                     facade.CreatePlayer(ctx, run.app_id, ag.PackageName(), ag.GameName()));
    ag.SetEmulatorIndex(index);
    // Saved at once: if the process ended later in the run without it, the record would not know
    // the instance that exists, and the next run would make another.
    SaveGame(run.deps, ag);
    Log().Debugw("create player for android game", "app_id", run.app_id, "index", index, "cost",
                 Clock::now() - began);
  }
  (void)EnsureGameIconFile(ctx, &ag, &run.detail);

  const std::int64_t index = ag.EmulatorIndex();
  // Marks the instance as reserved for this install. The index is noted right after, so EndRun
  // withdraws the mark on every outcome.
  facade.SetIdlePlayerForInstall(index, true);
  run.reserved_index = index;

  // The boot runs beside the download to save time. Nothing here waits for it; InstallAndroidGame
  // does, right before it needs the player.
  run.start = StartPlayerInBackground(facade, run.app_id, index, ag.PackageName());

  if (run.action == kActionInstall || run.action == kActionPreDownloadInstall) {
    bool desktop = run.desktop;
    bool start_menu = run.start_menu;
    // Wishes for shortcuts recorded earlier are joined with those of the request, so a wish made
    // while the game was not installed is not lost.
    if (auto pending = records::shortcut_repo::GetAndroid(ctx, run.app_id)) {
      desktop = desktop || pending->pending_desktop;
      start_menu = start_menu || pending->pending_start_menu;
    }
    const auto& param = run.detail.emulator_install_param();
    if (desktop) {
      // A shortcut that cannot be made does not fail the install. The flag is set on success
      // alone, so a failed run removes only shortcuts that this run created.
      if (Error err = AddDesktopShortcutWithMeta(ctx, run.deps, run.app_id, param.title(),
                                                 param.icon(), false)) {
        Log().WithError(err).Warnw("add desktop shortcut failed", "app_id", run.app_id);
      } else {
        run.made_desktop = true;
      }
    }
    if (start_menu) {
      if (Error err = AddStartMenuShortcutWithMeta(ctx, run.deps, run.app_id, param.title(),
                                                   param.icon(), false)) {
        Log().WithError(err).Warnw("add start menu shortcut failed", "app_id", run.app_id);
      } else {
        run.made_start_menu = true;
      }
    }
  }

  bool applied = false;
  if (use_patch) {
    const std::string patch_path = PatchFile(run.app_id, run.detail.apk_patch().patch_id());
    auto [ok, err] = TryApplyJojoPatch(ctx, ag, installed ? &*installed : nullptr, run.detail,
                                       stats, base, target, patch_path);
    // Any error but the fallback ends the run here, a pause during the patch download included.
    if (err && !errors::As<PatchFallbackError>(err)) return err;
    if (err) {
      Log().WithError(err).Warnw("jojo_patch failed, fallback to full apk", "app_id", run.app_id,
                                 "target_apk_id", ag.ApkId());
      // The bars start again from zero, since the full download has nothing in common with the
      // patch's bytes.
      stats->Download()->SetProcessed(0);
      stats->Verify()->SetProcessed(0);
    }
    applied = ok;
  }

  if (!applied) {
    // Clears the old APK and any patch out of the directory. This must not happen before the patch
    // attempt, which reads the old APK as its base.
    DeleteOtherFilesInDir(ApkDir(run.app_id), fs::path(target).filename().string());
    stats->Download()->SetTotal(apk.size());
    stats->Verify()->SetTotal(apk.size());
    ASSIGN_OR_RETURN(ComposerResultPtr dl, DownloadFile(ctx, apk.download(), target));
    RETURN_IF_ERROR(
        WaitProgress(*dl, [&](std::uint64_t p, std::uint64_t) { ri::ReportDownload(*stats, p); }));
    stats->SetNetworkRecvSpeedBps(0);
    ComposerResultPtr vf = VerifyFile(ctx, target, ag.Md5());
    if (Error err = WaitProgress(
            *vf, [&](std::uint64_t p, std::uint64_t) { stats->Verify()->SetProcessed(p); })) {
      // A file with the wrong checksum is deleted, or the next run would find it and fail the same
      // way. When the check was merely paused the file stays.
      if (errors::Is(err, core::api_errors::ErrChecksumMismatch)) RemoveFile(target);
      return err;
    }
  }

  const std::uint64_t size = apk.size();
  ComposerResultPtr inst = InstallAndroidGame(ctx, run.deps, run.ag, run.start, target);
  // Converts the step's scale to bytes: at 5000 of 10000 a 200 MB APK shows 100 MB. A total of 0
  // is skipped to avoid the division. With a total of 10000 the product fits 64 bits for sizes up
  // to about 1.8e15 bytes.
  RETURN_IF_ERROR(WaitProgress(*inst, [&](std::uint64_t p, std::uint64_t t) {
    if (t != 0) stats->Install()->SetProcessed(p * size / t);
  }));

  game_repo::ApkRecord rec;
  rec.set_id(ag.ApkId());
  rec.set_md5(ag.Md5());
  rec.set_version_name(ag.VersionName());
  rec.set_version_code(ag.VersionCode());
  // The game is installed by now, so a failing hash is only logged. The record then has no hash,
  // and later requests to the server send an empty one.
  Result<std::string> hash = apkhash::ApkHash(target);
  if (!hash) {
    Log()
        .WithError(hash.error())
        .Debugw("compute installed_apk_hash failed after install", "app_id", run.app_id, "apk_id",
                ag.ApkId(), "apk_path", target);
  } else if (std::string h = std::string(core::textx::TrimSpace(*hash)); !h.empty()) {
    rec.set_apk_hash(h);
  }
  // Written last, so a run that ends before this point leaves the old APK on record, and the next
  // run can still use it as the patch base.
  ag.SetInstalledApk(&rec);
  return nullptr;
}

// The single end of a run, for success, pause and failure alike. It sets the final status, undoes
// what a failed run made, and then saves, pushes and unregisters in that order.
void EndRun(const Context& ctx, const context::CancelCauseFunc& cancel, Run& run, Error err) {
  game_repo::AndroidGame& ag = *run.ag;
  // Ends everything still bound to the run's context. If Pause has cancelled the entry before, its
  // cause was set first and stays.
  cancel(err);
  // Read before the status changes, because the push reports the previous status.
  const int prev = static_cast<int>(ag.Status());
  // The instance's start is not waited for (it may be a boot of minutes): it
  // changes nothing of the game when it ends after this run.
  if (run.reserved_index) FacadeOf(run.deps).SetIdlePlayerForInstall(*run.reserved_index, false);
  auto composer = ag.Composer();
  if (err) {
    // A cancelled step may return an error of its own that hides why it was cancelled. The
    // context's cause is the better answer, so a pause is recorded as PAUSED whatever the step
    // said. A plain cancellation tells nothing and leaves the error as it is.
    if (Error cause = ctx.Cause(); cause && !errors::Is(cause, context::ErrCanceled)) err = cause;
    // A pause keeps the shortcuts and the instance, since the run is expected to go on. A failure
    // stores its error and takes this run's shortcuts away.
    if (errors::Is(err, ErrPaused)) {
      composer->SetStatus(m::Composer_Status_PAUSED);
    } else {
      composer->SetStatus(m::Composer_Status_FAILED);
      composer->SetError(ri::ErrorRecord(err));
      if (run.made_desktop) {
        (void)ShortcutCallsOf(run.deps, false).remove(run.app_id, kShortcutKind);
      }
      if (run.made_start_menu) {
        (void)ShortcutCallsOf(run.deps, true).remove(run.app_id, kShortcutKind);
      }
      // A lost instance is never found again: the next run makes a new one.
      if (errors::Is(err, core::api_errors::ErrGameFilesCorrupted)) ag.ResetEmulatorIndex();
    }
  } else {
    ag.SetStatus(m::Game_Status_READY_TO_PLAY);
    composer->SetStatus(m::Composer_Status_COMPLETED);
    composer->SetError(nullptr);
    const auto& param = run.detail.emulator_install_param();
    RefreshExistingShortcutsAfterUpdate(ctx, run.deps, run.app_id, run.action, param.title(),
                                        param.icon());
  }
  if (run.track_install) {
    TrackEmulatorAction("GameInstall", run.install_action_id, std::to_string(run.app_id),
                        run.install_began, err);
  }
  logging::Global().WithError(err).Infow(
      "compose done", "action", run.action, "app_id", run.app_id, "apk_id", ag.ApkId(), "status",
      static_cast<int>(ag.Status()), "composer_status", static_cast<int>(composer->Status()),
      "composer_error", composer->Error() ? composer->Error()->reason() : std::string());
  // Saved and pushed before the game is unregistered. Pause waits for the end of the entry, so
  // when it returns the record already says PAUSED; and no new compose can begin while the old
  // state is still being written.
  SaveGame(run.deps, ag);
  SendGameStatusUpdate(ctx, ag, prev, FacadeOf(run.deps));
  Games().End(run.app_id);
}

// The run's context is a child of the registry entry's: Pause cancels the entry, and that reaches
// every step, while EndRun can cancel the child with its own cause.
void StartComposing(const Context& entry, std::shared_ptr<Run> run) {
  auto [ctx, cancel] = context::WithCancelCause(entry);
  game_repo::AndroidGame& ag = *run->ag;
  const auto& param = run->detail.emulator_install_param();
  // Without a title from the server the name is built from the id, for example "Lumora Game 61".
  // It also names the instance when Pipeline creates one.
  const std::string name =
      !param.title().empty() ? param.title() : fmt::format("Lumora Game {}", run->app_id);
  ag.SetGameName(name);
  Log().Infow("start composing", "action", run->action, "app_id", run->app_id, "apk_id", ag.ApkId(),
              "install_disk", run->install_disk, "apk_download_url", run->detail.apk().download(),
              "apk_md5", run->detail.apk().md5(), "apk_package_name", param.identifier(),
              "apk_download_size", run->detail.apk().size());
  // Pipeline has many early returns, and this is where they meet. A run that skipped EndRun would
  // leave the game registered for good.
  Error err = Pipeline(ctx, *run);
  EndRun(ctx, cancel, *run, err);
}

}  // namespace

namespace internal {
// Counts the entries in the map; a start that has ended has already removed its own.
std::size_t StartsUnderWayForTesting() {
  std::lock_guard lock(g_starts_mu);
  return Starts().size();
}
void StartPlayerForTesting(android::emulator::EmulatorEngine& facade, std::uint64_t app_id,
                           std::int64_t index, const std::string& package) {
  (void)StartPlayerInBackground(facade, app_id, index, package);
}
}  // namespace internal

// Returns once the run was handed to a background task, not when the game is installed; later
// failures appear in the record and in the push. A compose of a game that already has an entry in
// the registry answers success and changes nothing.
Error Compose(const Context& ctx, const ComposeDeps& deps, std::uint64_t app_id,
              std::uint64_t apk_id, const std::string& install_disk, int action, bool desktop,
              bool start_menu) {
  if (action == kActionUninstall) return Uninstall(ctx, deps, app_id);
  ASSIGN_OR_RETURN(auto got, StoreOf(deps).GetOrNew(app_id));
  game_repo::AndroidGamePtr ag = got.first->Android();
  const int prev = static_cast<int>(ag->Status());
  if (prev == m::Game_Status_PLAYING) return ErrGamePlaying;
  if (Games().IsRunning(app_id)) return nullptr;
  // A verify may come without an APK id and then checks the one on record. Other actions must name
  // theirs.
  if (action == kActionVerify && apk_id == 0) apk_id = ag->ApkId();
  if (apk_id == 0) return errors::New("apk id is required for " + ActionName(action));

  // Registered before anything changes: a racing compose finds the entry
  // and leaves the record alone.
  GamesState::Begun begun = Games().Begin(app_id);
  // Begin decides the race that the check above leaves open: the loser gets the same quiet
  // success.
  if (begun.running) return nullptr;
  // Between Begin and the start of the task each failure must leave through this. A forgotten End
  // would keep the game registered, and later composes would answer success without doing
  // anything.
  auto refuse = [app_id](Error err) {
    Games().End(app_id);
    return err;
  };
  // Bound to the request's context, because the caller still waits for this answer. The run itself
  // uses the entry's context.
  Result<Detail> detail = FetchDetail(ctx, apk_id, InstalledHash(*ag));
  if (!detail) return refuse(detail.error());
  if (!detail->has_apk()) {
    return refuse(errors::Newf("API response error: apk {} is nil", apk_id));
  }
  if (!detail->has_emulator_install_param()) {
    return refuse(errors::Newf("API response error: apk {} emulator install param is nil", apk_id));
  }
  if (std::string(core::textx::TrimSpace(detail->apk().md5())).empty()) {
    return refuse(errors::Newf("API response error: apk {} md5 is empty", apk_id));
  }

  // The record changes only after the whole reply was checked, so a refused compose leaves status,
  // version and APK id as they were.
  ag->SetStatus(m::Game_Status_COMPOSING);
  auto composer = ag->Composer();
  composer->SetAction(static_cast<records::model::Action>(action));
  composer->SetPreparing();
  ag->SetApkId(apk_id);
  ag->SetVersionName(detail->apk().version_name());
  ag->SetVersionCode(detail->apk().version_code());
  ag->SetMd5(detail->apk().md5());
  ag->SetPackageName(detail->emulator_install_param().identifier());
  SaveGame(deps, *ag);
  SendGameStatusUpdate(ctx, *ag, prev, FacadeOf(deps));

  engine_repo::Engine& rec = engine_repo::Get();
  // The runtime's disk is fixed by the first compose that gets here, with "/" for an empty choice.
  // Later calls do not move it.
  if (rec.InstallDisk().empty()) {
    rec.SetInstallDisk(install_disk.empty() ? "/" : install_disk);
    if (Error err = engine_repo::Save(rec)) Log().WithError(err).Debug("save engine record failed");
  }

  auto run = std::make_shared<Run>();
  run->deps = deps;
  run->ag = ag;
  run->app_id = app_id;
  run->action = action;
  run->install_disk = install_disk;
  // Moves the reply out of `detail`, so its fields must have been copied to the record before this
  // line.
  run->detail = std::move(*detail);
  run->desktop = desktop;
  run->start_menu = start_menu;
  // The task gets the context of the registry entry and not `ctx`, so it goes on after the request
  // has been answered.
  if (!tasks::Go("android-compose", [entry = begun.ctx, run] { StartComposing(entry, run); })) {
    // Nothing will run: end as a failed run so the game can be resumed.
    auto [c, cancel] = context::WithCancelCause(begun.ctx);
    EndRun(c, cancel, *run, errors::New("failed to start background task"));
  }
  return nullptr;
}

Error Pause(const Context& ctx, std::uint64_t app_id) {
  (void)ctx;
  // A run may be waiting for the runtime's installation and not for its own files, so that
  // installation is paused as well.
  PauseInstallEngine();
  Log().Debugw("pause game", "app_id", app_id);
  // Cancels with ErrPaused as the cause, which EndRun recognises, and returns after the entry has
  // ended. A game that is not being composed is no error for the caller.
  Games().CancelAndWait(app_id, ErrPaused);
  return nullptr;
}

// Accepts just one state: COMPOSING with PAUSED or FAILED and no entry in the registry. It then
// calls Compose with the APK and the action on record, so the reply is fetched afresh and finished
// work is found on disk or in the record.
Error Resume(const Context& ctx, const ComposeDeps& deps, std::uint64_t app_id) {
  // A game without a record answers the record store's own error.
  Result<game_repo::GamePtr> got = StoreOf(deps).Get(app_id);
  if (!got) return got.error();
  game_repo::AndroidGamePtr ag = (*got)->Android();
  const auto status = ag->Status();
  if (!(*got)->HasAndroidGame()) return ErrGameNotInstalled;
  // Asked before the status, because a run under way has the status COMPOSING too and would
  // otherwise be reported as not paused.
  if (Games().IsRunning(app_id)) return ErrGameAlreadyComposing;
  if (status == m::Game_Status_PLAYING) return ErrGamePlaying;
  if (status != m::Game_Status_COMPOSING) return ErrGameNotComposing;
  const auto cs = ag->Composer()->Status();
  if (cs != m::Composer_Status_PAUSED && cs != m::Composer_Status_FAILED) {
    return ErrGameNotPausedOrFailed;
  }
  const int action = static_cast<int>(ag->Composer()->Action());
  bool desktop = false;
  bool start_menu = false;
  if (action == kActionInstall) {
    // The wishes given with the first request were not kept in the Run, so they are read back from
    // the shortcut record.
    if (auto pending = records::shortcut_repo::GetAndroid(ctx, app_id)) {
      desktop = pending->pending_desktop;
      start_menu = pending->pending_start_menu;
    }
  }
  return Compose(ctx, deps, app_id, ag->ApkId(), "", action, desktop, start_menu);
}

// Answers the bytes to download, the size of the full APK and whether a patch is used. A 30 MB
// patch for a 200 MB APK gives (30 MB, 200 MB, true); without a patch both sizes are 200 MB and
// the flag is false.
Result<std::tuple<std::uint64_t, std::uint64_t, bool>> GetDownloadSize(const Context& ctx,
                                                                       const ComposeDeps& deps,
                                                                       std::uint64_t app_id,
                                                                       std::uint64_t apk_id,
                                                                       int action) {
  if (action != kActionUpdate) return tl::unexpected(ErrUnsupportedAction);
  if (app_id == 0 || apk_id == 0) return tl::unexpected(ErrInvalidArguments);
  Result<game_repo::GamePtr> got = StoreOf(deps).Get(app_id);
  if (!got) {
    // A missing record means to the caller that the game is not installed; other store errors are
    // passed on unchanged.
    if (errors::Is(got.error(), core::boltdb::ErrNotFound)) {
      return tl::unexpected(ErrGameNotInstalled);
    }
    return tl::unexpected(got.error());
  }
  if (!(*got)->HasAndroidGame() || (*got)->Android()->ApkId() == 0) {
    return tl::unexpected(ErrGameNotInstalled);
  }
  ASSIGN_OR_RETURN(Detail detail, FetchDetail(ctx, apk_id, InstalledHash(*(*got)->Android())));
  if (!detail.has_apk()) {
    return tl::unexpected(errors::Newf("API response error: apk {} is nil", apk_id));
  }
  // An estimate from the server's reply alone. Pipeline also needs the old APK file on disk, so
  // without it the run downloads the full size after all.
  if (ShouldUseApkPatch(deps, detail)) {
    return std::tuple<std::uint64_t, std::uint64_t, bool>{detail.apk_patch().size(),
                                                          detail.apk().size(), true};
  }
  return std::tuple<std::uint64_t, std::uint64_t, bool>{detail.apk().size(), detail.apk().size(),
                                                        false};
}

Error AddDesktopShortcut(const Context& ctx, const ComposeDeps& deps, std::uint64_t app_id,
                         const std::string& name, const std::string& icon_url, bool update_only) {
  std::string title = name;
  std::string icon = icon_url;
  // With a name given, neither the store nor the server is asked, and the caller's icon address is
  // used. Without one both title and icon come from the server, and `icon_url` is ignored.
  if (title.empty()) {
    ASSIGN_OR_RETURN(game_repo::GamePtr game, StoreOf(deps).Get(app_id));
    const std::uint64_t apk_id = game->Android()->ApkId();
    if (apk_id == 0) return ErrGameNotInstalled;
    // The hash of the installed APK is left empty, since only title and icon are read from this
    // reply.
    ASSIGN_OR_RETURN(Detail detail, FetchDetail(ctx, apk_id, ""));
    if (!detail.has_apk()) return errors::Newf("API response error: apk {} is nil", apk_id);
    if (!detail.has_emulator_install_param()) {
      return errors::Newf("API response error: apk {} emulator install param is nil", apk_id);
    }
    title = std::string(core::textx::TrimSpace(detail.emulator_install_param().title()));
    if (title.empty()) return ErrTitleEmpty;
    icon = detail.emulator_install_param().icon();
  }
  return AddDesktopShortcutWithMeta(ctx, deps, app_id, title, icon, update_only);
}

Error AddDesktopShortcutWithMeta(const Context& ctx, const ComposeDeps& deps, std::uint64_t app_id,
                                 const std::string& title, const std::string& icon_url,
                                 bool update_only) {
  return AddShortcutWithMeta(ctx, deps, app_id, title, icon_url, update_only, false);
}

Error AddStartMenuShortcutWithMeta(const Context& ctx, const ComposeDeps& deps,
                                   std::uint64_t app_id, const std::string& title,
                                   const std::string& icon_url, bool update_only) {
  return AddShortcutWithMeta(ctx, deps, app_id, title, icon_url, update_only, true);
}

}  // namespace lumora::android::android_gamemgr
