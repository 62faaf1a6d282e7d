/*
 * Routes game and runtime requests to one emulator backend and keeps a table of players by
 * instance index. A request that needs a player takes the mutex, brings the backend up if it is
 * down, and returns the cached player or wraps the backend's instance in a new one; the slow
 * player call then runs without the mutex. Runtime operations go the other way: they mark the
 * backend as not initialised, so the next locked look-up or the operation itself initialises it
 * again. Methods ending in Locked expect the caller to hold the mutex. A background task scans the
 * same table for idle players and hands their shutdown to an executor.
 */
#include "android/emulator/engine.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "android/emulator/internal/result_slot.h"
#include "android/emulator/player_work.h"
#include "core/api_errors/shared_errors.h"
#include "core/logging/logging.h"
#include "core/platformpath/platformpath.h"
#include "core/tasks/tasks.h"
#include "emulator/orvex/engine.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"

namespace lumora::android::emulator {
namespace {

namespace emu = ::lumora::emulator;
namespace fs = std::filesystem;
using core::clock::TimePoint;

const logging::Logger& Log() {
  // Allocated once and never deleted, so code still running at process exit can log.
  static const auto* log = new logging::Logger(logging::Named("emulator"));
  return *log;
}

// The decimal code of a version, empty when absent or 0.
template <typename V>
std::string CodeText(const std::optional<V>& v) {
  if (!v || v->code() == 0) return "";
  return std::to_string(v->code());
}

std::shared_ptr<emu::Engine> OrvexBackend() {
  BackendPaths p = OrvexBackendPaths(records::emulator_engine_repo::Get());
  return emu::orvex::NewEngine(p.binary, p.runtime_root, p.instance_dir);
}

Error InitWithCurrentRuntime(emu::Engine& backend) {
  return backend.Init(core::platformpath::Current().EmulatorCurrentDir);
}

}  // namespace

// Works on the path text alone and does not touch the disk. "/A/X.app/Contents/MacOS/emu" gives
// "/A/X.app/Contents/Resources/runtime", "/opt/emu/bin" gives "/opt/emu", and a bare file name
// gives an empty string.
std::string RuntimeRootForBinary(const std::string& binary) {
  const fs::path dir = fs::path(binary).parent_path();
  if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents") {
    return (dir.parent_path() / "Resources" / "runtime").string();
  }
  return dir.string();
}

BackendPaths OrvexBackendPaths(const records::emulator_engine_repo::Engine& record) {
  BackendPaths p;
  const char* env = std::getenv("ORVEX_BINARY");
  if (env != nullptr && *env != '\0') {
    p.binary = env;
    p.runtime_root = RuntimeRootForBinary(p.binary);
  } else {
    p.binary = record.EngineExecutablePath();
    p.runtime_root = record.EngineRuntimeDir();
  }
  // Independent of the environment override, so a binary chosen there works on the same instance
  // directory as the recorded one.
  p.instance_dir = core::platformpath::Current().EmulatorAVDDir;
  return p;
}

std::shared_ptr<EmulatorEngine> EmulatorEngine::Make(EngineOptions options) {
  // The constructor is private, which rules out make_shared. A shared_ptr must own the object
  // because StartIdleCleanup calls weak_from_this.
  return std::shared_ptr<EmulatorEngine>(new EmulatorEngine(std::move(options)));
}

// The initialisers read options_, not the moved-from parameter, so options_ must stay the first of
// these members in the class. The clock and the record are borrowed and must outlive the facade.
EmulatorEngine::EmulatorEngine(EngineOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : core::clock::Real()),
      record_(options_.record ? options_.record : &records::emulator_engine_repo::Get()),
      backend_(options_.make_backend ? options_.make_backend() : OrvexBackend()) {
  // Filled in here so that InitLocked can call the step without testing it.
  if (!options_.init_backend) options_.init_backend = InitWithCurrentRuntime;
  if (!options_.player.clock) options_.player.clock = &clock_;
}

EmulatorEngine::~EmulatorEngine() {
  if (stop_idle_cleanup_) stop_idle_cleanup_();
}

EmulatorEngine& Engine() {
  static EmulatorEngine* const engine = [] {
    // Never destroyed: tasks of the process may use it until the end.
    EngineOptions options;
    options.player = DefaultPlayerOptions();
    // The leaked shared_ptr keeps one owner alive for good; without it the weak pointer of the
    // idle task would expire and the clean-up would end.
    auto* holder = new std::shared_ptr<EmulatorEngine>(EmulatorEngine::Make(std::move(options)));
    return holder->get();
  }();
  return *engine;
}

// The counter moves with runtime operations and with requests that may launch something, so two
// equal readings mean that none of these began in between. GetPlayerByIndex and InitEngine move it
// only when the backend is not initialised.
std::uint64_t EmulatorEngine::LaunchGeneration() const {
  std::lock_guard lock(mu_);
  return launch_generation_;
}

// ---- initialisation

Error EmulatorEngine::InitLocked() {
  // Placed ahead of the inited_ test, so it runs on every call, also when the backend is already
  // up.
  ForceCloseOnInitLocked();
  if (inited_) return nullptr;
  // Drops players left from before, such as those still in the table after UninstallEngine;
  // otherwise a look-up would return them instead of asking the backend again.
  players_.Clear();
  StartIdleCleanup();
  // On failure inited_ stays false and the next call tries again; the idle task is already running
  // by then and is not started twice.
  RETURN_IF_ERROR(options_.init_backend(*backend_));
  inited_ = true;
  return nullptr;
}

void EmulatorEngine::StartIdleCleanup() {
  // The flag is never cleared, so a later re-initialisation keeps using the first task.
  if (idle_cleanup_started_ || !options_.idle_cleanup) return;
  idle_cleanup_started_ = true;
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  stop_idle_cleanup_ = cancel;
  // A strong pointer held by the loop would keep the facade alive, and its destructor, which
  // cancels the loop, would never run.
  std::weak_ptr<EmulatorEngine> weak = weak_from_this();
  // The task sleeps without holding the facade, so it needs the clock itself rather than a way
  // through the object.
  core::clock::Clock* clock = &clock_;
  tasks::Go("emulator-idle", [weak, clock, ctx = ctx] {
    while (clock->SleepFor(ctx, kIdleCleanupPeriod)) {
      // Owns the facade for one pass only and lets go before the next sleep.
      auto self = weak.lock();
      if (!self) return;
      self->ShutdownIdlePlayers();
    }
  });
}

// Caller holds mu_. A failed Uninit does not stop the reset. Only the table forgets the players;
// whoever still holds a shared_ptr keeps the object.
void EmulatorEngine::ResetBackendLocked() {
  if (Error err = backend_->Uninit()) Log().WithError(err).Debug("backend uninit failed");
  players_.Clear();
  inited_ = false;
}

Error EmulatorEngine::InitEngine(const Context&) {
  std::lock_guard lock(mu_);
  if (!inited_) ++launch_generation_;
  return InitLocked();
}

// ---- runtime operations

Error EmulatorEngine::ActivateRuntime(const Context&, const std::string& version_dir,
                                      bool compat_hook, bool from_record) {
  std::lock_guard lock(mu_);
  ++launch_generation_;
  // Also clears inited_, without which the InitLocked at the end would return early and leave the
  // activated runtime uninitialised.
  ResetBackendLocked();
  // The hook is optional: a backend without this interface is activated with no hook settings.
  // They are set before Update and the initialisation. With a current version code of 120 and no
  // new version, the backend gets "120" and "".
  if (auto* hook = dynamic_cast<emu::CompatHookController*>(backend_.get())) {
    hook->SetCompatHookEnabled(compat_hook);
    hook->SetCompatHookVersionCodes(CodeText(record_->Version()), CodeText(record_->NewVersion()));
  }
  // With from_record the version_dir argument is ignored, which is why Install passes an empty
  // one.
  const std::string dir = from_record ? record_->DownloadVersionDir() : version_dir;
  RETURN_IF_ERROR(backend_->Update(dir));
  return InitLocked();
}

Error EmulatorEngine::Install(const Context& ctx) { return ActivateRuntime(ctx, "", true, true); }

Error EmulatorEngine::Update(const Context& ctx, const std::string& version_dir) {
  return ActivateRuntime(ctx, version_dir, true, false);
}

Error EmulatorEngine::Verify(const Context& ctx, const std::string& version_dir) {
  return ActivateRuntime(ctx, version_dir, false, false);
}

void EmulatorEngine::UninstallEngine(const Context&) {
  const logging::Logger log = Log().Named("UninstallEngine");
  // Taken before the lock, so the logged cost includes the wait for mu_.
  const TimePoint began = clock_.Now();
  {
    std::lock_guard lock(mu_);
    ++launch_generation_;
    if (Error err = backend_->Uninstall()) log.WithError(err).Info("backend uninstall failed");
    // Cleared even when the backend reports a failure, so the next use initialises from scratch.
    inited_ = false;
  }
  log.Infow("uninstall engine done", "cost", clock_.Now() - began);
}

Error EmulatorEngine::StopEngine(const Context&, bool force) {
  Log().Infow("stop engine", "force", force);
  const TimePoint began = clock_.Now();
  {
    std::lock_guard lock(mu_);
    ++launch_generation_;
    ResetBackendLocked();
  }
  Log().Infow("stop engine done", "force", force, "cost", clock_.Now() - began);
  return nullptr;
}

// ---- players

std::shared_ptr<Player> EmulatorEngine::CachedPlayerLocked(std::int64_t index) {
  auto [player, found] = players_.Get(index);
  if (!found) return nullptr;
  if (auto orvex = std::dynamic_pointer_cast<OrvexPlayer>(player)) {
    // A force close can retire an instance while its player is still cached. Dropping the entry
    // makes GetPlayer ask the backend for the instance again; players of other types are returned
    // unchecked.
    auto* retirement = dynamic_cast<const emu::ForceCloseRetirement*>(orvex->Instance().get());
    if (retirement != nullptr && retirement->RetiredByForceClose()) {
      players_.Del(index);
      return nullptr;
    }
  }
  return player;
}

Result<std::shared_ptr<Player>> EmulatorEngine::GetPlayerByIndex(const Context&,
                                                                 std::int64_t index) {
  std::lock_guard lock(mu_);
  // Initialisation empties the table, so a call that has to initialise ends in ErrPlayerNotFound.
  if (!inited_) ++launch_generation_;
  RETURN_IF_ERROR(InitLocked());
  if (auto player = CachedPlayerLocked(index)) return player;
  return tl::unexpected(ErrPlayerNotFound);
}

Result<std::shared_ptr<Player>> EmulatorEngine::GetPlayer(const Context& ctx, std::uint64_t app_id,
                                                          std::int64_t index,
                                                          const std::string& package_name) {
  std::lock_guard lock(mu_);
  ++launch_generation_;
  RETURN_IF_ERROR(InitLocked());
  if (auto player = CachedPlayerLocked(index)) {
    // An empty package name means the caller does not know it, and the player keeps its own.
    if (!package_name.empty() && package_name != player->PackageName()) {
      player->SetPackageName(package_name);
    }
    return player;
  }
  // The backend takes an int. Without the range test, 4294967297 would be narrowed to 1 on a
  // 32-bit int and open another game's instance; here it counts as a lost instance.
  Result<std::shared_ptr<emu::Instance>> inst =
      index < std::numeric_limits<int>::min() || index > std::numeric_limits<int>::max()
          ? Result<std::shared_ptr<emu::Instance>>(
                tl::unexpected(errors::Newf("instance {} not found", index)))
          : backend_->GetInstance(static_cast<int>(index));
  if (!inst) {
    if (errors::Is(inst.error(), emu::ErrInstanceStillExiting)) return tl::unexpected(inst.error());
    // The instance is gone: making another one here would hide it from the
    // game record, which keeps the old index.
    Log().Warnw("instance not found", "index", index, "error", inst.error().message());
    return tl::unexpected(core::api_errors::ErrGameFilesCorrupted);
  }
  std::shared_ptr<Player> player =
      NewOrvexPlayer(ctx, app_id, index, package_name, *inst, options_.player);
  // Still under the lock held since the cache test, so two concurrent look-ups of one index share
  // one player.
  players_.Set(index, player);
  return player;
}

Result<std::int64_t> EmulatorEngine::CreatePlayer(const Context& ctx, std::uint64_t app_id,
                                                  const std::string& package_name,
                                                  const std::string& instance_name) {
  std::lock_guard lock(mu_);
  ++launch_generation_;
  RETURN_IF_ERROR(InitLocked());
  ASSIGN_OR_RETURN(int index, backend_->CreateInstance(instance_name));
  // A failure here is not reported: the instance exists, and an error would lose its index. A
  // later GetPlayer makes the player.
  if (Result<std::shared_ptr<emu::Instance>> inst = backend_->GetInstance(index)) {
    players_.Set(index, NewOrvexPlayer(ctx, app_id, index, package_name, *inst, options_.player));
  }
  return static_cast<std::int64_t>(index);
}

Result<std::shared_ptr<Player>> EmulatorEngine::StartPlayer(const Context& ctx,
                                                            std::uint64_t app_id,
                                                            std::int64_t index,
                                                            const std::string& package_name) {
  ASSIGN_OR_RETURN(std::shared_ptr<Player> player, GetPlayer(ctx, app_id, index, package_name));
  RETURN_IF_ERROR(player->Start(ctx));
  return player;
}

Result<core::tasks::Signal> EmulatorEngine::PlayGame(const Context& ctx, std::uint64_t app_id,
                                                     std::int64_t index,
                                                     const std::string& package_name) {
  // Tested before GetPlayer, so such a call neither initialises the backend nor moves the launch
  // generation.
  if (index == -1) return tl::unexpected(core::api_errors::ErrGameFilesCorrupted);
  ASSIGN_OR_RETURN(std::shared_ptr<Player> player, GetPlayer(ctx, app_id, index, package_name));
  return player->Play(ctx);
}

Error EmulatorEngine::InstallGame(const Context& ctx, std::uint64_t app_id, std::int64_t index,
                                  const std::string& package_name, const std::string& apk_path) {
  ASSIGN_OR_RETURN(std::shared_ptr<Player> player, GetPlayer(ctx, app_id, index, package_name));
  // Shared with the posted task, because the wait below may end first and the task still stores
  // its result afterwards.
  auto started = std::make_shared<internal::ResultSlot>();
  if (!PlayStartExecutor().Post([player, ctx, started] { started->Put(player->Start(ctx)); })) {
    return ErrPlayerBusy;
  }
  std::optional<Error> start_err = started->Wait(ctx);
  // No value means the context ended before the start did; the posted start is not withdrawn.
  if (!start_err) return ctx.Cause();
  RETURN_IF_ERROR(*start_err);
  return player->Install(ctx, apk_path);
}

std::uint64_t EmulatorEngine::InstallProgress(std::int64_t index) const {
  auto [player, found] = players_.Get(index);
  if (!found || !player) return 0;
  const std::uint64_t launch = player->LaunchProgress();
  // Both parts run to 10000. A launch at 6000 gives 3000; a finished launch with the install at
  // 4000 gives 2000 + 5000 = 7000.
  if (launch < 10000) return launch / 2;
  return player->InstallProgress() / 2 + 5000;
}

Error EmulatorEngine::UninstallGame(const Context& ctx, std::uint64_t app_id, std::int64_t index,
                                    const std::string& package_name) {
  // Also finds an instance that has no cached player yet; a lost one fails here, before anything
  // is deleted.
  ASSIGN_OR_RETURN(std::shared_ptr<Player> player, GetPlayer(ctx, app_id, index, package_name));
  (void)player->Delete(ctx);
  // Forgotten before the instance is deleted, and whether or not that succeeds, so look-ups stop
  // returning the deleted player.
  players_.Del(index);
  if (Error err = backend_->DeleteInstance(static_cast<int>(index))) {
    return errors::Wrap(err, "delete orvex instance failed");
  }
  return nullptr;
}

void EmulatorEngine::StopGame(const Context& ctx, std::int64_t index) {
  // Reads only the table: a stop neither initialises the backend nor creates a player.
  auto [player, found] = players_.Get(index);
  if (found && player) player->Shutdown(ctx);
}

void EmulatorEngine::ShowPlayer(const Context& ctx, std::int64_t index) {
  auto [player, found] = players_.Get(index);
  if (found && player) (void)player->Show(ctx);
}

std::tuple<std::string, std::string, bool> EmulatorEngine::DeviceIdentifiers(
    std::int64_t index) const {
  auto [player, found] = players_.Get(index);
  if (!found || !player) return {"", "", false};
  ::lumora::android::emulator::DeviceIdentifiers ids = player->DeviceIdentifiers();
  return {ids.oaid, ids.vdid, true};
}

// Reservations are kept by index, apart from the players, so they outlast a reset of the player
// table.
void EmulatorEngine::SetIdlePlayerForInstall(std::int64_t index, bool reserved) {
  if (reserved) {
    idle_players_for_install_.Add(index);
  } else {
    idle_players_for_install_.Del(index);
  }
}

void EmulatorEngine::PutPlayerForTesting(std::int64_t index, std::shared_ptr<Player> player) {
  players_.Set(index, std::move(player));
}

std::vector<std::int64_t> EmulatorEngine::PlayerIndexes() const {
  std::vector<std::int64_t> out = players_.Keys();
  std::sort(out.begin(), out.end());
  return out;
}

// ---- idle clean-up

void EmulatorEngine::ShutdownIdlePlayers() {
  struct IdleInfo {
    std::shared_ptr<Player> player;
    TimePoint idled_at;
  };
  const TimePoint now = clock_.Now();
  std::vector<IdleInfo> idle;
  for (std::shared_ptr<Player>& p : players_.Values()) {
    if (!p || !p->IsIdle() || idle_players_for_install_.Has(p->Index())) continue;
    // Asked again because the player may have become busy since IsIdle; the flag and the time come
    // from one call.
    auto [is_idle, at] = p->IdledAt();
    if (is_idle) idle.push_back({std::move(p), at});
  }
  // Newest idle time first, so only the first entry can qualify as the warm one.
  std::sort(idle.begin(), idle.end(),
            [](const IdleInfo& a, const IdleInfo& b) { return a.idled_at > b.idled_at; });
  bool kept = false;
  for (IdleInfo& i : idle) {
    // Players idle for 100, 300 and 700 s: the first is kept and the other two are shut down,
    // although 300 is within the limit. If the newest has been idle for 700 s, none is kept.
    if (!kept && now - i.idled_at <= kIdleKeepWarm) {
      kept = true;
      continue;
    }
    // A full executor drops the shutdown; the next pass finds the player again.
    if (!IdleStopExecutor().Post(
            [player = i.player] { player->ShutdownIdle(Context::Background()); })) {
      Log().Warnw("idle player shutdown dropped, queue is full", "index", i.player->Index());
    }
  }
}

}  // namespace lumora::android::emulator
