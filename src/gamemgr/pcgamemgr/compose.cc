// Compose, pause and resume of a managed PC game.
//
// Compose checks the request against the record, asks the server for the
// package (without the play gate), prepares the record, starts the engine
// entry point of the action, queues the prerequisites, starts the status
// watcher, saves and pushes. VERIFY runs the engine's verify, the two
// pre-downloads its download, UNINSTALL the uninstall, and every other action
// (NONE and unknown numbers included) the install. Without a content key an
// install becomes a pre-download and an update a pre-download of the update. A
// package whose install folder name would leave the games directory is
// refused. When the engine refuses to start, the record goes back to what it
// was before the compose touched it, so a later compose or pause never meets
// a PREPARING composer without a task. The Mini hooks (minihandoff/tasks.h)
// are asked at their places: the reservation first, the resume hook before
// the server call, the start check before the record changes, and the pause
// hook before a pause.
//
// Pause ignores the engine's answer to the pause and records PAUSED.

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

#include "apis/model/pc_package.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/boltdb/boltdb.h"
#include "core/logging/logging.h"
#include "gamemgr/minihandoff/tasks.h"
#include "gamemgr/pcgamemgr/cloudsave.h"
#include "gamemgr/pcgamemgr/internal/log.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/relocation/relocation.h"
#include "records/game_repo/store.h"
#include "schema/safe_path.h"

namespace lumora::gamemgr::pcgamemgr {

namespace {

namespace m = apis::lumpc::m;
using records::model::Action;
using records::model::Status;

using internal::Log;

const context::Key<std::string> kRemoteTaskID("gamemgr.remote_task_id");

// Runs `f` when leaving the scope unless dismissed.
class OnExit {
 public:
  explicit OnExit(std::function<void()> f) : f_(std::move(f)) {}
  ~OnExit() {
    if (f_) f_();
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> f_;
};

std::string ActionName(Action a) {
  const std::string& n = m::Composer_Action_Name(a);
  return n.empty() ? std::to_string(static_cast<int>(a)) : n;
}

bool Busy(Status s) { return s == m::Composer_Status_PREPARING || s == m::Composer_Status_DOING; }

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

Error LocalPCComposerActionError(Action action) {
  return errors::Newf("local pc game does not support composer action {}", ActionName(action));
}

Context WithRemoteTaskID(const Context& ctx, std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return ctx;
  for (char c : text) {
    if (c < '0' || c > '9') return ctx;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0) return ctx;
  return context::WithValue(ctx, kRemoteTaskID, std::to_string(v));
}

std::string RemoteTaskID(const Context& ctx) {
  const std::string* v = ctx.Value(kRemoteTaskID);
  return v ? *v : std::string();
}

Result<bool> CheckGameExistsInDisk(const PCGamePtr& pc) {
  const std::string dir = pc->InstallDir();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(errors::PathErrorFromErrno("stat", dir, errno));
}

Error Manager::Compose(const Context& ctx, const ComposeRequest& req) {
  const std::uint64_t app = req.app_id;

  // 1. Uninstall goes its own way.
  if (req.action == m::Composer_Action_UNINSTALL) {
    Result<PCGamePtr> pc = store_.GetPC(app);
    if (pc && (*pc)->IsLocal()) return UninstallLocal(ctx, app);
    return Uninstall(ctx, app);
  }

  // 2-4. The play gate (first spell), the after-exit save step, the write guard.
  std::function<void()> release_gate;
  { ASSIGN_OR_RETURN(release_gate, LockPlay(ctx, app)); }
  OnExit gate_guard([&] {
    if (release_gate) release_gate();
  });
  RETURN_IF_ERROR(WaitSaveExit(ctx, app));
  std::function<void()> release_reservation;
  { ASSIGN_OR_RETURN(release_reservation, minihandoff::ReserveNormalCompose(ctx, app)); }
  OnExit reservation_guard([&] { release_reservation(); });
  std::function<void()> end_write = relocation::BeginPCWrite(app, false);
  OnExit write_guard([&] { end_write(); });

  // 5-7. The record.
  records::game_repo::GamePtr game;
  if (Result<records::game_repo::GamePtr> got = store_.Get(app)) {
    game = *got;
  } else if (!errors::Is(got.error(), core::boltdb::ErrNotFound)) {
    return got.error();
  }
  if (game && game->PC()->IsLocal()) return LocalPCComposerActionError(req.action);
  const bool is_new = !game || game->PC()->Status() == m::Game_Status_NOT_INSTALLED;
  if (is_new &&
      (req.action == m::Composer_Action_UPDATE || req.action == m::Composer_Action_VERIFY ||
       req.action == m::Composer_Action_PRE_DOWNLOAD_UPDATE ||
       req.action == m::Composer_Action_PRE_DOWNLOAD_INSTALL)) {
    return errors::Newf("game not found, can't {}", ActionName(req.action));
  }
  if (!game) {
    ASSIGN_OR_RETURN(auto made, store_.GetOrNew(app));
    game = made.first;
  }
  PCGamePtr pc = game->PC();
  if (pc->Status() == m::Game_Status_PLAYING) return errors::New("game is playing");

  // 8. Already running.
  if (Busy(pc->Composer()->Status())) {
    Log().Warnw("composer is already in preparing or doing", "action", ActionName(req.action),
                "app_id", app, "package_id", req.package_id, "install_disk", req.install_disk);
    return Error();
  }

  // 9-10. The disk.
  const std::string current_disk = is_new ? req.install_disk : pc->InstallDisk();
  bool moves = false;
  if (!req.install_disk.empty() && req.install_disk != current_disk) {
    Log().Warnw("game is not on the same disk", "action", ActionName(req.action), "app_id", app,
                "package_id", req.package_id, "install_disk", req.install_disk);
    Result<bool> exists = CheckGameExistsInDisk(pc);
    if (!(exists && *exists)) {
      if (!pc->ManagedInstallDir().empty()) {
        RETURN_IF_ERROR(relocation::CheckMoveResidue(ctx, app));
      }
      moves = true;
    }
  }

  // 11. The package id.
  if (req.package_id == 0 && req.action != m::Composer_Action_PRE_DOWNLOAD_INSTALL &&
      req.action != m::Composer_Action_VERIFY) {
    return errors::Newf("package id is required for {}", ActionName(req.action));
  }

  // 12. The Mini resume hook never takes the compose over; it may end it.
  if (minihandoff::HookResult hook = minihandoff::ResumeMiniTask(ctx, store_, app, req.package_id,
                                                                 req.install_disk, req.action);
      hook.handled) {
    return hook.err;
  }

  // 13. What the server call must not change.
  const std::uint64_t noted_package = pc->PackageId();
  const std::string noted_install = is_new ? std::string() : pc->InstallDir();
  const std::string noted_support = pc->SupportDir();
  release_gate();
  release_gate = nullptr;

  // 14. The package.
  const std::uint64_t package_id = req.package_id != 0 ? req.package_id : noted_package;
  Result<std::optional<apis::model::PcPackageV2>> detail = ops_.package_detail(ctx, package_id);
  if (!detail) {
    return errors::Wrapf(detail.error(), "app {} failed to get package detail", app);
  }
  if (!detail->has_value()) {
    return errors::Newf("app {} package {} pc_package is nil", app, package_id);
  }
  const apis::model::PcPackageV2& pkg = **detail;
  const apis::model::PcPackageManifestInstallParam& ip = pkg.install_param();

  // 15. Without a content key only pre-downloads run.
  Action action = req.action;
  if (ip.encryption_key().empty()) {
    if (action == m::Composer_Action_INSTALL) action = m::Composer_Action_PRE_DOWNLOAD;
    if (action == m::Composer_Action_UPDATE) action = m::Composer_Action_PRE_DOWNLOAD_UPDATE;
    if (action != m::Composer_Action_PRE_DOWNLOAD &&
        action != m::Composer_Action_PRE_DOWNLOAD_UPDATE) {
      return errors::Newf("encryption key is required for {}", ActionName(action));
    }
  }

  // 16-18. The play gate again; the game must not have changed meanwhile.
  { ASSIGN_OR_RETURN(release_gate, LockPlay(ctx, app)); }
  RETURN_IF_ERROR(WaitSaveExit(ctx, app));
  if (pc->Status() == m::Game_Status_PLAYING || GetPlaying(app)) {
    return errors::New("game is playing");
  }
  if (!is_new) {
    Result<records::game_repo::GamePtr> again = store_.Get(app);
    if (!again) return errors::Wrap(again.error(), "PC game changed while preparing composer");
    const records::game_repo::GamePtr& g = *again;
    if (g != game || !g->HasPCGame() || g->PC() != pc || pc->IsLocal() ||
        pc->InstallDisk() != current_disk || pc->InstallDir() != noted_install ||
        pc->SupportDir() != noted_support || pc->PackageId() != noted_package) {
      return errors::New("PC game changed while preparing composer");
    }
  }

  // 19. The start check: another task of the game started meanwhile (nothing
  // to do), or the game changed under a compose that took it as new.
  {
    ASSIGN_OR_RETURN(bool start,
                     minihandoff::ReserveNormalComposeStart(ctx, store_, app, game, is_new));
    if (!start) return Error();
  }

  // 20. A game whose files are gone starts its cloud saves afresh. (Resolving
  // the directory names an unnamed folder after the app id; the folder is
  // named below, after the package, so that name is not kept.)
  {
    const bool unnamed = pc->InstallFolderName().empty();
    Result<bool> exists = CheckGameExistsInDisk(pc);
    if (unnamed) pc->SetInstallFolderName("");
    if (exists && !*exists) RETURN_IF_ERROR(saves_->ForgetBaselines(app));
  }

  if (!pkg.install_path().empty() && pc->InstallFolderName().empty() &&
      !schema::IsSafePathComponent(pkg.install_path())) {
    return errors::Newf("app {} package {} install path \"{}\" is not a folder name", app,
                        package_id, pkg.install_path());
  }

  // 21. Open Mini hand-offs of the game no longer apply.
  if (ops_.revoke_mini_task) ops_.revoke_mini_task(ctx, app);

  // 22-26. The record in memory; rolled back when the task does not start.
  const records::game_repo::PCRecord before = pc->Proto();
  bool committed = false;
  OnExit rollback([&] {
    if (!committed) pc->ApplyProto(&before);
  });
  if (is_new) {
    pc->SetInstallDisk(req.install_disk);
    pc->SetStatus(m::Game_Status_NOT_INSTALLED);
  }
  if (req.package_id != 0) pc->SetPackageId(req.package_id);
  if (moves) {
    pc->SetInstallDisk(req.install_disk);
    pc->SetInstallFolderName("");
    pc->SetManagedInstallDir("");
  }
  std::vector<records::game_repo::LaunchRecord> options;
  for (const apis::model::LaunchConfig& lc : pkg.launch_config()) {
    records::game_repo::LaunchRecord r;
    r.set_entry(lc.file_path());
    for (const std::string& a : lc.launch_args()) r.add_args(a);
    r.set_name(lc.name());
    options.push_back(std::move(r));
  }
  pc->SetLaunchOptions(options);

  const GameStatus prev_status = pc->Status();
  pc->SetName(ip.app_title());
  pc->SetVersion(pkg.version());
  pc->SetStatus(m::Game_Status_COMPOSING);
  records::model::ComposerPtr comp = pc->Composer();
  comp->SetAction(action);
  comp->SetPreparing();

  bool desktop = false;
  bool start_menu = false;
  if (action == m::Composer_Action_INSTALL || action == m::Composer_Action_PRE_DOWNLOAD_INSTALL) {
    if (req.create_desktop_shortcut) {
      Error err = AddDesktopShortcutWithMeta(ctx, pc, ip.app_title(), ip.icon_url(), false);
      if (err) Log().WithError(err).Warnw("create desktop shortcut failed", "app_id", app);
      desktop = !err;
    }
    if (req.create_start_menu_shortcut) {
      Error err = AddStartMenuShortcutWithMeta(ctx, pc, ip.app_title(), ip.icon_url(), false);
      if (err) Log().WithError(err).Warnw("create start menu shortcut failed", "app_id", app);
      start_menu = !err;
    }
  }
  if (pc->InstallFolderName().empty()) {
    pc->SetInstallFolderName(pkg.install_path().empty() ? std::to_string(app) : pkg.install_path());
  }

  // 27. The engine task.
  EngineConfig cfg;
  cfg.app_id = pc->MigrateFromAppID();
  cfg.package_id = pkg.id();
  cfg.remote_task_id = RemoteTaskID(ctx);
  cfg.cache_dir = pc->SupportDir();
  cfg.install_dir = pc->InstallDir();
  cfg.install_disk = pc->InstallDisk();
  cfg.manifest_id = ip.manifest_id();
  cfg.target_manifest_id = ip.target_manifest_id();
  const bool pre_download =
      action == m::Composer_Action_PRE_DOWNLOAD || action == m::Composer_Action_PRE_DOWNLOAD_UPDATE;
  cfg.encryption_key = pre_download ? std::string() : ip.encryption_key();
  cfg.download_host = ip.download_host();
  cfg.download_query = ip.download_query();
  cfg.download_strategy = ip.download_strategy();
  cfg.disable_patch = ip.disable_patch();
  Error started = action == m::Composer_Action_VERIFY ? ops_.verify(cfg)
                  : pre_download                      ? ops_.download(cfg)
                                                      : ops_.install(cfg);
  if (started) return started;
  committed = true;

  // 28-30. Prerequisites, the watcher, the record and the push.
  records::dep_mgr::DepsPtr deps = ops_.install_deps(&pkg);
  if (records::model::ComposerStatsPtr stats = comp->Stats()) {
    stats->Dependency()->SetTotal(deps ? deps->TotalSize() : 0);
  }
  AddComposing(app, pc);
  StartWatcher(WatchArgs{app, cfg, deps, desktop, start_menu, ip.app_title(), ip.icon_url()});
  RETURN_IF_ERROR(store_.SavePC({pc}));
  SendGameStatusUpdate(ctx, pc, prev_status, 0);
  return Error();
}

Error Manager::Pause(const Context& ctx, std::uint64_t app_id) {
  std::function<void()> end_write = relocation::BeginPCWrite(app_id, false);
  OnExit write_guard([&] { end_write(); });
  ASSIGN_OR_RETURN(PCGamePtr pc, store_.GetPC(app_id));
  records::model::ComposerPtr comp = pc->Composer();
  if (pc->Status() != m::Game_Status_COMPOSING) return errors::New("game is not composing");
  if (comp->Action() == m::Composer_Action_UNINSTALL) return errors::New("game is uninstalling");
  if (!Busy(comp->Status())) return errors::New("composer is not doing or preparing");
  if (minihandoff::HookResult hook = minihandoff::PauseMiniTask(ctx, store_, app_id);
      hook.handled) {
    return hook.err;
  }

  EngineConfig cfg;
  cfg.app_id = pc->MigrateFromAppID();
  cfg.cache_dir = pc->SupportDir();
  cfg.install_dir = pc->InstallDir();
  (void)ops_.pause(cfg);  // cancels the running task and waits for it

  const GameStatus prev = pc->Status();
  comp->SetStatus(m::Composer_Status_PAUSED);
  RETURN_IF_ERROR(store_.SavePC({pc}));
  SendGameStatusUpdate(ctx, pc, prev, 0);
  return Error();
}

Error Manager::Resume(const Context& ctx, std::uint64_t app_id) {
  std::function<void()> end_write = relocation::BeginPCWrite(app_id, false);
  OnExit write_guard([&] { end_write(); });
  ASSIGN_OR_RETURN(PCGamePtr pc, store_.GetPC(app_id));
  records::model::ComposerPtr comp = pc->Composer();
  if (comp->Status() != m::Composer_Status_PAUSED && comp->Status() != m::Composer_Status_FAILED) {
    return errors::New("composer is not paused");
  }
  ComposeRequest req;
  req.app_id = app_id;
  req.package_id = pc->PackageId();
  req.install_disk = pc->InstallDisk();
  req.action = comp->Action();
  return Compose(ctx, req);
}

}  // namespace lumora::gamemgr::pcgamemgr
