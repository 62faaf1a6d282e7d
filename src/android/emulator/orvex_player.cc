/*
 * Drives one emulator instance and the game inside it through two state machines under one mutex,
 * player_status_ for the instance and app_status_ for the game. A method changes a status under
 * mu_, calls ChangedLocked in the same hold, releases the lock for the slow instance call, then
 * locks again to store the outcome. Play ties the pieces together: Start, launch, wait for the
 * foreground, then a WatchPlay task that polls the game until a stop. Stop and Shutdown set the
 * app status to not_running, and ChangedLocked then ends the registered watches, which lets the
 * play's signal fire.
 */
#include "android/emulator/orvex_player.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "android/emulator/internal/result_slot.h"
#include "android/emulator/player_work.h"
#include "android/emulator/version_code.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"
#include "records/game_repo/store.h"

namespace lumora::android::emulator {
namespace {

namespace emu = ::lumora::emulator;
using namespace std::chrono_literals;
using core::clock::TimePoint;

constexpr auto kForegroundPoll = 500ms;
constexpr auto kForegroundLimit = 30s;
constexpr auto kWatchPeriod = 2s;
// WatchApp's log line spells this out as "12s", so a new value has to be written there too.
constexpr auto kExitGrace = 12s;

// Finished launches and installs store 10000, so this caps a reported counter at the finished
// value: 12000 reads as 10000, 4200 stays 4200.
std::uint64_t Clamp(std::uint64_t v) { return std::min<std::uint64_t>(v, 10000); }

// The raw count lets a time point live in the atomic idled_at_. FromTicks is the exact inverse,
// and both use the clock's own duration unit.
std::int64_t Ticks(TimePoint t) { return t.time_since_epoch().count(); }
TimePoint FromTicks(std::int64_t n) { return TimePoint(TimePoint::duration(n)); }

std::string DurationText(core::clock::Duration d) {
  // The cast truncates, so 1.9 ms is logged as "1ms".
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The window of a game's instance from its records.
std::pair<std::string, std::string> WindowFromRecords(std::uint64_t app_id) {
  // Both parts start empty and are filled independently: a failed or null game record leaves the
  // title empty, yet the icon is still looked up.
  std::pair<std::string, std::string> out;
  Result<records::game_repo::GamePtr> game = records::game_repo::DefaultStore().Get(app_id);
  if (!game) {
    logging::Named("orvex_player")
        .WithError(game.error())
        .Warnw("failed to get game for window title", "app_id", app_id);
  } else if (*game) {
    out.first = (*game)->Android()->GameName();
  }
  std::string icon =
      records::emulator_engine_repo::Get().GameIconFile(static_cast<std::int64_t>(app_id));
  // With an error code the check does not throw on a file system error; it reads as "no icon" and
  // the start goes on.
  std::error_code ec;
  if (std::filesystem::exists(icon, ec)) out.second = std::move(icon);
  return out;
}

}  // namespace

std::string ToString(PlayerStatus status) {
  switch (status) {
    case PlayerStatus::kNotRunning: return "not_running";
    case PlayerStatus::kStarting: return "starting";
    case PlayerStatus::kRunning: return "running";
    case PlayerStatus::kExiting: return "exiting";
  }
  // Reached by a value outside the enumerators, such as a cast integer: 9 gives "unknown(9)".
  // Leaving out a default label lets compilers warn when a new enumerator has no case.
  return fmt::format("unknown({})", static_cast<int>(status));
}

std::string ToString(AppStatus status) {
  switch (status) {
    case AppStatus::kNotRunning: return "not_running";
    case AppStatus::kInstalling: return "installing";
    case AppStatus::kInstallFailed: return "install_failed";
    case AppStatus::kStarting: return "starting";
    case AppStatus::kRunning: return "running";
  }
  return fmt::format("unknown({})", static_cast<int>(status));
}

// Members are initialised in the order the class declares them, and log_ comes before
// package_name_: the logger reads the argument before it is moved away. Swapping the two
// declarations would log a moved-from name. clock_ is a reference, so a clock passed in the
// options must outlive the player.
OrvexPlayer::OrvexPlayer(std::uint64_t app_id, std::int64_t index, std::string package_name,
                         std::shared_ptr<emu::Instance> instance, PlayerOptions options)
    : app_id_(app_id),
      index_(index),
      inst_(std::move(instance)),
      clock_(options.clock ? *options.clock : core::clock::Real()),
      window_props_(options.window_props ? std::move(options.window_props) : WindowFromRecords),
      game_profiles_(std::move(options.game_profiles)),
      keymapping_(std::move(options.keymapping)),
      selection_store_(options.selection_store
                           ? std::move(options.selection_store)
                           : std::make_shared<records::orvex_keymapping_selection_repo::Repo>()),
      log_(logging::Named("orvex_player")
               .WithFields({{"app_id", logging::MakeValue(app_id)},
                            {"index", logging::MakeValue(index)},
                            {"package_name", logging::MakeValue(package_name)}})),
      package_name_(std::move(package_name)),
      connector_events_(
          std::make_unique<core::tasks::Sequence>(ConnectorExecutor(), kConnectorLaneBound)) {}

OrvexPlayer::~OrvexPlayer() = default;

std::shared_ptr<OrvexPlayer> NewOrvexPlayer(const Context&, std::uint64_t app_id,
                                            std::int64_t index, std::string package_name,
                                            std::shared_ptr<emu::Instance> instance,
                                            PlayerOptions options) {
  // The instance is copied into the player, not moved, because the handler registration below
  // still needs it. Registration happens here and not in the constructor since the forwarder takes
  // a weak pointer, which needs the shared owner to exist first.
  auto player = std::make_shared<OrvexPlayer>(app_id, index, std::move(package_name), instance,
                                              std::move(options));
  if (instance) instance->SetEventHandler(OrvexPlayer::MakeEventForwarder(player));
  return player;
}

// ---- statuses

bool OrvexPlayer::IdleLocked() const {
  // A failed install counts as idle, since the instance is up with no game in it. An install in
  // progress or a starting game does not.
  return player_status_ == PlayerStatus::kRunning &&
         (app_status_ == AppStatus::kNotRunning || app_status_ == AppStatus::kInstallFailed);
}

// Call with mu_ held, after the new statuses and any error or result that goes with them are
// stored: woken waiters read those fields as soon as they get the lock.
void OrvexPlayer::ChangedLocked() {
  cv_.notify_all();
  log_.Named("status").Debugw("changed", "player_status", ToString(player_status_), "app_status",
                              ToString(app_status_));
  if (app_status_ == AppStatus::kNotRunning && !play_watches_.empty()) {
    // Ends the plays' sleeps on the clock; nothing else waits on these.
    for (const std::shared_ptr<PlayWatch>& w : play_watches_) {
      // Both steps happen in one hold of mu_, and WatchPlay reads `ended` under mu_. A watch woken
      // by this cancel therefore finds the flag set and does not take it for the caller's context
      // ending.
      w->ended = true;
      w->stop();
    }
    play_watches_.clear();
  }
  if (IdleLocked()) {
    std::int64_t none = 0;
    // Stamps only when no stamp is set, so a change from idle to idle keeps the first time: idle
    // at tick 100 and a further Stop at 160 still leave 100.
    idled_at_.compare_exchange_strong(none, Ticks(clock_.Now()));
  } else {
    idled_at_.store(0);
  }
}

void OrvexPlayer::WaitPlayerLocked(std::unique_lock<std::mutex>& lock,
                                   std::initializer_list<PlayerStatus> statuses) {
  // No context bounds this wait; it ends only with one of the given statuses. Being counted makes
  // HasExitWaiters true meanwhile. The lock is held again on return, so the caller can act on the
  // status it waited for.
  ++exit_waiters_;
  cv_.wait(lock, [&] {
    return std::find(statuses.begin(), statuses.end(), player_status_) != statuses.end();
  });
  --exit_waiters_;
}

PlayerStatus OrvexPlayer::Status() const {
  std::lock_guard lock(mu_);
  return player_status_;
}

AppStatus OrvexPlayer::AppStatusForTesting() const {
  std::lock_guard lock(mu_);
  return app_status_;
}

int OrvexPlayer::WaitersForTesting() const {
  std::lock_guard lock(mu_);
  return exit_waiters_;
}

bool OrvexPlayer::IsIdle() const {
  std::lock_guard lock(mu_);
  return IdleLocked();
}

std::pair<bool, TimePoint> OrvexPlayer::IdledAt() const {
  std::lock_guard lock(mu_);
  if (!IdleLocked()) return {false, TimePoint{}};
  std::int64_t at = idled_at_.load();
  // A stored 0 means no stamp, so the current time stands in and the idle span comes out as about
  // zero.
  return {true, at == 0 ? clock_.Now() : FromTicks(at)};
}

bool OrvexPlayer::HasExitWaiters() const {
  std::lock_guard lock(mu_);
  // A running install does not count by itself; a second Install waiting for it does, through
  // exit_waiters_.
  return exit_waiters_ > 0 || player_status_ == PlayerStatus::kStarting ||
         player_status_ == PlayerStatus::kExiting || app_status_ == AppStatus::kStarting ||
         app_status_ == AppStatus::kRunning;
}

std::uint64_t OrvexPlayer::LaunchProgress() const {
  {
    std::lock_guard lock(mu_);
    // A running player reports the full value whatever the counter last held.
    if (player_status_ == PlayerStatus::kRunning) return 10000;
  }
  return Clamp(launch_progress_.load());
}

std::uint64_t OrvexPlayer::InstallProgress() const { return Clamp(install_progress_.load()); }

std::string OrvexPlayer::PackageName() const {
  std::lock_guard lock(mu_);
  return package_name_;
}

void OrvexPlayer::SetPackageName(const std::string& package_name) {
  std::lock_guard lock(mu_);
  package_name_ = package_name;
}

// Id 0 stands for "no game", which is also why StartInstance skips the window properties for it.
std::string OrvexPlayer::GameID() const { return app_id_ == 0 ? "" : std::to_string(app_id_); }

::lumora::android::emulator::DeviceIdentifiers OrvexPlayer::DeviceIdentifiers() const { return {}; }

// Served from the cache that RefreshInstalledApps fills; the instance is not asked.
std::vector<App> OrvexPlayer::GetInstalledApps() const { return apps_.Values(); }

Error OrvexPlayer::SetPlayerName(const Context&, const std::string&) { return nullptr; }

std::size_t OrvexPlayer::ConnectorPendingForTesting() const {
  std::lock_guard lock(mu_);
  return connector_pending_.size();
}

void OrvexPlayer::QueueConnectorMessageForTesting(std::string message) {
  std::lock_guard lock(mu_);
  // The increment comes first, so numbering begins at 1 and 0 stays free to mean "no batch" in
  // connector_in_flight_through_.
  connector_pending_.push_back(PendingMessage{++connector_seq_, std::move(message)});
}

// ---- start and shutdown

Error OrvexPlayer::Start(const Context&) {
  const TimePoint began = clock_.Now();
  std::unique_lock lock(mu_);
  // Loops so that a caller who waited out a shutdown looks at the status afresh: it may start the
  // instance itself, or find that another caller already has and join that start.
  for (;;) {
    switch (player_status_) {
      case PlayerStatus::kNotRunning: {
        // Set before the lock is released, so later callers take the waiting branch and a single
        // one runs StartInstance. The unlock is needed because StartInstance takes mu_ itself.
        player_status_ = PlayerStatus::kStarting;
        last_player_err_ = nullptr;
        ChangedLocked();
        lock.unlock();
        Error err = StartInstance();
        if (err) {
          log_.Named("Start").WithError(err).Errorw("start player failed", "cost",
                                                    clock_.Now() - began);
        }
        return err;
      }
      case PlayerStatus::kStarting:
        WaitPlayerLocked(lock, {PlayerStatus::kRunning, PlayerStatus::kNotRunning});
        if (player_status_ == PlayerStatus::kRunning) return nullptr;
        // Back at not_running with no stored error means the start ended by some path other than a
        // reported failure, hence the separate "interrupted" error.
        return last_player_err_ ? last_player_err_ : ErrStartInterrupted;
      case PlayerStatus::kRunning: return nullptr;
      case PlayerStatus::kExiting: WaitPlayerLocked(lock, {PlayerStatus::kNotRunning}); continue;
      default: return ErrInvalidState;
    }
  }
}

Error OrvexPlayer::StartInstance() {
  if (app_id_ != 0) {
    auto [title, icon] = window_props_(app_id_);
    if (!title.empty() || !icon.empty()) inst_->SetWindowProps(title, icon);
  }
  // Without a fetcher (options without remote configuration) there is
  // nothing to push.
  const bool takes_profiles =
      game_profiles_ && dynamic_cast<emu::GameProfileBundleSender*>(inst_.get()) != nullptr;
  std::shared_ptr<EarlyProfileFetch> early;
  // Begun before the instance starts so the fetch can overlap the boot. A null result is allowed;
  // the push after the start then goes through PushGameProfile with a limit of 20 s.
  if (takes_profiles) early = BeginEarlyProfileFetch();
  // The caller's context does not bound the instance's start: other callers
  // may be waiting for the same start.
  if (Error err = inst_->Start(Context::Background())) {
    if (early) CancelEarlyProfileFetch(*early);
    std::lock_guard lock(mu_);
    // The error is stored in the same hold as the status, so callers waiting in Start return this
    // failure.
    last_player_err_ = err;
    player_status_ = PlayerStatus::kNotRunning;
    ChangedLocked();
    return err;
  }
  if (takes_profiles) {
    Error pushed;
    if (early) {
      pushed = FinishEarlyProfileFetch(early);
    } else {
      auto [push_ctx, cancel] = context::WithTimeout(Context::Background(), 20s);
      pushed = PushGameProfile(push_ctx);
      cancel();
    }
    LogProfilePush(pushed);
  }
  RefreshInstalledApps();
  // Running is published last: whoever sees it from this start finds the profile push attempted
  // and the app list read. A failed push is logged and does not fail the start.
  std::lock_guard lock(mu_);
  launch_progress_ = 10000;
  player_status_ = PlayerStatus::kRunning;
  last_player_err_ = nullptr;
  ChangedLocked();
  return nullptr;
}

void OrvexPlayer::RefreshInstalledApps() {
  Result<std::vector<emu::InstalledApp>> apps = inst_->GetInstalledApps(Context::Background());
  if (!apps) {
    log_.WithError(apps.error()).Warn("refresh installed apps after ORVEX start failed");
    return;
  }
  // Cleared only once the query has succeeded, so a failure keeps the previous list.
  apps_.Clear();
  for (const emu::InstalledApp& a : *apps) {
    apps_.Set(a.package_name, App{a.package_name, a.version, ParseUint64Safe(a.version_code)});
  }
  auto [connector, found] = apps_.Get(kConnectorPackage);
  // Version code 5 warns, 6 does not; an image without the connector gives no warning.
  if (found && connector.version_code < kConnectorExpectedVersionCode) {
    log_.Warnw("connector in ORVEX system image is older than host expectation", "package_name",
               kConnectorPackage, "version_code", connector.version_code, "expected_version_code",
               kConnectorExpectedVersionCode);
  }
}

void OrvexPlayer::Shutdown(const Context& ctx) {
  std::unique_lock lock(mu_);
  // Waits out a start or another shutdown in progress. After another shutdown the status is
  // not_running and the rest is skipped. `ctx` goes to the instance calls and does not shorten
  // this wait.
  WaitPlayerLocked(lock, {PlayerStatus::kNotRunning, PlayerStatus::kRunning});
  if (player_status_ != PlayerStatus::kNotRunning) {
    player_status_ = PlayerStatus::kExiting;
    connector_pending_.clear();
    ChangedLocked();
    lock.unlock();
    (void)inst_->Hide(ctx);
    (void)inst_->Shutdown(ctx);
    lock.lock();
    // Set whatever the instance calls returned, so a failed shutdown cannot leave Start waiting on
    // the exiting status. The app status changes with it, which ends the watches of running plays.
    player_status_ = PlayerStatus::kNotRunning;
    app_status_ = AppStatus::kNotRunning;
    ChangedLocked();
  }
  lock.unlock();
  log_.Named("Shutdown").Debug("done");
}

void OrvexPlayer::ShutdownIdle(const Context& ctx) {
  auto [idle, at] = IdledAt();
  if (!idle) {
    log_.Warn("player is not idled");
    return;
  }
  logging::Named("emulator")
      .Debugw("shutdown idle player", "idled_at", Ticks(at), "idle_since", clock_.Now() - at,
              "index", index_, "package_name", PackageName());
  Shutdown(ctx);
}

Error OrvexPlayer::Delete(const Context& ctx) {
  Shutdown(ctx);
  log_.Named("Delete").Debug("done");
  return nullptr;
}

// ---- install

Error OrvexPlayer::Install(const Context& ctx, const std::string& apk_path) {
  const TimePoint began = clock_.Now();
  std::unique_lock lock(mu_);
  if (player_status_ != PlayerStatus::kRunning) return ErrPlayerNotRunning;
  if (app_status_ == AppStatus::kInstalling) {
    // One install at a time: wait for the running one and share its outcome.
    const std::uint64_t running = installs_begun_;
    ++exit_waiters_;
    const bool ended = cv_.wait(lock, ctx.StopToken(), [&] { return installs_ended_ >= running; });
    --exit_waiters_;
    // False means the waiter's context ended first. The running install is not cancelled.
    if (!ended) return ctx.Err();
    return last_install_result_;
  }
  app_status_ = AppStatus::kInstalling;
  last_app_err_ = nullptr;
  const std::uint64_t mine = ++installs_begun_;
  ChangedLocked();
  lock.unlock();

  Error err = inst_->InstallApp(ctx, apk_path);

  lock.lock();
  // Number and result change together under the lock, so a waiter released by the number reads the
  // matching result.
  installs_ended_ = mine;
  last_install_result_ = err;
  if (err) {
    app_status_ = AppStatus::kInstallFailed;
    last_app_err_ = err;
  } else {
    install_progress_ = 10000;
    app_status_ = AppStatus::kNotRunning;
  }
  ChangedLocked();
  lock.unlock();
  if (err) {
    log_.Named("Install").WithError(err).Errorw("install app failed", "cost", clock_.Now() - began);
  }
  return err;
}

// ---- play, stop, show

void OrvexPlayer::PostWork(const char* what, std::function<void()> fn) {
  if (!PlayerExecutor().Post(std::move(fn))) log_.WithError(ErrPlayerBusy).Warn(what);
}

Result<core::tasks::Signal> OrvexPlayer::Play(const Context& ctx) {
  auto self = shared_from_this();
  // Shared with the posted task, because Play may return while Start is still running and the late
  // Put still needs a slot to write to.
  auto started = std::make_shared<internal::ResultSlot>();
  if (!PlayStartExecutor().Post([self, ctx, started] { started->Put(self->Start(ctx)); })) {
    log_.Named("Play").WithError(ErrPlayerBusy).Error("play app failed");
    return tl::unexpected(ErrPlayerBusy);
  }
  // Two layers: an empty optional means the context ended before the start did, while a filled one
  // holds Start's own result, null on success.
  std::optional<Error> start_err = started->Wait(ctx);
  if (!start_err) return core::tasks::ClosedSignal();
  if (*start_err) return tl::unexpected(*start_err);

  const TimePoint began = clock_.Now();
  auto end = std::make_shared<core::tasks::State>();
  std::string package;
  {
    // The package name is copied in this hold, so the launch and the foreground wait use the same
    // name even if SetPackageName runs in between.
    std::lock_guard lock(mu_);
    app_status_ = AppStatus::kStarting;
    last_app_err_ = nullptr;
    package = package_name_;
    ChangedLocked();
  }
  if (Error err = inst_->LaunchApp(ctx, package)) {
    {
      std::lock_guard lock(mu_);
      app_status_ = AppStatus::kNotRunning;
      ChangedLocked();
    }
    log_.Named("Play").WithError(err).Errorw("play app failed", "cost", clock_.Now() - began);
    return tl::unexpected(err);
  }
  log_.Infow("LaunchApp done", "cost", DurationText(clock_.Now() - began));
  // Not fatal, as the launch itself was accepted. If the wait failed because the context ended,
  // the watch built on that context ends too and WatchPlay stops the game.
  if (Error err = WaitForAppForeground(ctx, package)) {
    log_.WithError(err).Warn("wait for app foreground timed out, showing anyway");
  }
  log_.Infow("waitForAppForeground done", "cost", DurationText(clock_.Now() - began));
  // The watch ends with the caller's context, or when the app status next
  // becomes not_running (ChangedLocked), whichever comes first.
  auto watch = std::make_shared<PlayWatch>();
  auto [watch_ctx, stop_watch] = context::WithCancel(ctx);
  watch->stop = stop_watch;
  {
    // Registered in the same hold that sets running, with `stop` already filled in. A not_running
    // change slipping in before the registration would miss the watch, and WatchPlay would wait
    // for an `ended` that had already passed by.
    std::lock_guard lock(mu_);
    app_status_ = AppStatus::kRunning;
    last_app_err_ = nullptr;
    ChangedLocked();
    play_watches_.push_back(watch);
  }

  const core::tasks::Signal done = end->Done();
  // The captured `self` keeps the player alive until the game has ended.
  if (!tasks::Go("orvex-play", [self, end, watch, watch_ctx = watch_ctx] {
        self->WatchPlay(watch, watch_ctx);
        end->Close();
      })) {
    // Nothing would watch the game or fire its end: stop it now.
    (void)Stop(Context::Background());
    end->Close();
    return done;
  }
  StartKeymappingPush();

  if (Error err = inst_->Show(ctx)) log_.WithError(err).Warn("show player failed");
  return done;
}

void OrvexPlayer::WatchPlay(const std::shared_ptr<PlayWatch>& watch, const Context& watch_ctx) {
  // Returns after its own Stop, when a not_running change cancels the watch, or when the caller's
  // context ends. Only the last leaves `ended` unset.
  WatchApp(watch_ctx);
  bool ended;
  {
    std::lock_guard lock(mu_);
    ended = watch->ended;
  }
  // The watch ended without the game's end: the caller's context ended first.
  if (!ended) (void)Stop(Context::Background());
  std::unique_lock lock(mu_);
  ++exit_waiters_;
  // After a Stop this holds at once, since ChangedLocked has marked the registered watch.
  cv_.wait(lock, [&] { return watch->ended; });
  --exit_waiters_;
}

Error OrvexPlayer::WaitForAppForeground(const Context& ctx, const std::string& package_name) {
  const TimePoint deadline = clock_.Now() + kForegroundLimit;
  for (;;) {
    emu::AppState state;
    // `state` is read only when the query gave no error; a failed query counts as "not yet" and is
    // tried again.
    if (!inst_->GetAppState(ctx, package_name, &state) && state == emu::kAppRunning) {
      return nullptr;
    }
    // Capped at the deadline so the last sleep does not overrun: at 29.8 s the next wake is 30 s,
    // not 30.3 s.
    const TimePoint next = std::min(clock_.Now() + kForegroundPoll, deadline);
    if (!clock_.SleepUntil(ctx, next)) return ctx.Err();
    if (clock_.Now() >= deadline) {
      return errors::New(fmt::format("timeout waiting for {} to reach foreground", package_name));
    }
  }
}

Result<bool> OrvexPlayer::AppProcessAlive(const std::string& package_name, const Context& ctx) {
  // Has to precede the shell call, because the name is pasted unquoted into the command line.
  RETURN_IF_ERROR(emu::ValidatePackageName(package_name));
  emu::ShellResult out;
  RETURN_IF_ERROR(inst_->ExecShell(ctx, "pidof " + package_name, &out));
  // pidof prints the process ids and exits non-zero when it finds none. Exit 0 with "1234" is
  // alive; exit 0 with blank output is not.
  return out.exit_code == 0 && !core::textx::TrimSpace(out.std_out).empty();
}

void OrvexPlayer::WatchApp(const Context& watch_ctx) {
  // Since when the app has been seen gone. A flag and a time, not a
  // std::optional: GCC 12 at -O2 wrongly warns that the optional's value may
  // be read uninitialised.
  bool in_grace = false;
  TimePoint grace_start{};
  while (clock_.SleepFor(watch_ctx, kWatchPeriod) && !watch_ctx.Done()) {
    // Read again each round, so a name set during play is the one watched.
    const std::string package = PackageName();
    emu::AppState state;
    // A failed query says nothing about the game, so the round is skipped and a running grace
    // period neither restarts nor ends.
    if (inst_->GetAppState(Context::Background(), package, &state)) continue;
    if (state == emu::kAppRunning) {
      in_grace = false;
      continue;
    }
    Result<bool> alive = AppProcessAlive(package);
    if (!alive) {
      log_.WithError(alive.error()).Debug("check app process alive failed");
      continue;
    }
    // A live process in the background is enough to keep the game, and clears the grace period.
    if (*alive) {
      in_grace = false;
      continue;
    }
    const TimePoint now = clock_.Now();
    if (!in_grace) {
      in_grace = true;
      grace_start = now;
      log_.Infow("app left foreground and process missing, wait grace before stop", "state", state,
                 "grace", "12s");
      continue;
    }
    // First seen gone at 4 s, the game is checked at 6, 8, 10, 12 and 14 s and stopped at 16 s,
    // when 12 s have passed. One sighting in between starts the count over.
    if (now - grace_start >= kExitGrace) {
      log_.Infow("app exited, stopping", "state", state, "offline_for", now - grace_start);
      (void)Stop(Context::Background());
      return;
    }
  }
}

Error OrvexPlayer::Stop(const Context&) {
  // The caller's context is ignored on purpose of order: WatchPlay calls this just when that
  // context has ended, and the game still has to be closed.
  const Context bg = Context::Background();
  (void)inst_->Hide(bg);
  (void)inst_->CloseApp(bg, kConnectorPackage);
  Error err = inst_->CloseApp(bg, PackageName());
  std::lock_guard lock(mu_);
  // Set even if closing the game failed: WatchPlay waits for this change without a time limit, and
  // the play's signal depends on it. The close error still goes back to the caller.
  app_status_ = AppStatus::kNotRunning;
  last_non_game_resumed_pkg_.clear();
  connector_pending_.clear();
  ChangedLocked();
  return err;
}

Error OrvexPlayer::Show(const Context& ctx) {
  // Captured by the task so the player outlives the call until the window request has run.
  auto self = shared_from_this();
  PostWork("show player failed", [self, ctx] {
    if (Error err = self->inst_->Show(ctx)) self->log_.WithError(err).Warn("show player failed");
  });
  return nullptr;
}

}  // namespace lumora::android::emulator
