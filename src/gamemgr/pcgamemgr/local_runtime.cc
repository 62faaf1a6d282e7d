/*
 * Finds out which games installed through Steam or WeGame are running by matching process
 * executables to installation directories, and stops them on request. A monitor repeats one
 * refresh: list the stored games, match them to a process snapshot, publish the matches and move
 * each stored status between ready and playing. A stop uses the same refresh to confirm its
 * result. The functions at the end share a single monitor for the process, guarded by one mutex.
 * Stopping it is final, because the flag that records the stop is not cleared again.
 */
#include "gamemgr/pcgamemgr/local_runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <utility>

#include "core/boltdb/boltdb.h"
#include "core/logging/logging.h"
#include "core/procself/procself.h"
#include "core/tasks/state.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "gamemgr/pcgamemgr/hook_slot.h"
#include "gamemgr/pcgamemgr/internal/log.h"
#include "platform/processwatch/directory.h"
#include "platform/processwatch/timed_stop.h"
#include "records/game_repo/store.h"
#include "track/track/track.h"

namespace lumora::gamemgr::pcgamemgr {
namespace {

namespace pw = platform::processwatch;
using Provider = LocalInstallProvider;
constexpr Provider kSteam = Provider::PCGame_LocalInstall_Provider_STEAM;
constexpr Provider kWeGame = Provider::PCGame_LocalInstall_Provider_WEGAME;
constexpr GameStatus kPlaying = GameStatus::Game_Status_PLAYING;
constexpr GameStatus kReady = GameStatus::Game_Status_READY_TO_PLAY;

using internal::Log;

// Applied when games are listed, matched, synchronised and stopped, so that a game of another
// provider is left alone at each of these steps.
bool StoreProvider(Provider p) { return p == kSteam || p == kWeGame; }

// The last element of a path whose separators are "/" or "\".
std::string LastElement(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const auto at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace

// Returns a copy with the gaps filled, so callers can use each hook without a null test. The
// defaults are applied on each call and not stored; durations of zero or less count as unset.
LocalRuntimeHooks GetLocalRuntimeHooks() {
  LocalRuntimeHooks h = internal::HooksOf<LocalRuntimeHooks>().Get();
  if (!h.snapshot) h.snapshot = [] { return pw::Snapshot(); };
  if (!h.refresh_snapshot) h.refresh_snapshot = [](const Context& c) { return pw::Refresh(c); };
  if (!h.pid_exists) h.pid_exists = pw::PIDExists;
  if (!h.is_wegame_uninstaller) h.is_wegame_uninstaller = [](std::string_view) { return false; };
  if (!h.stop_list) h.stop_list = [](const Context& c) { return pw::List(c); };
  if (!h.stop_kill_tree) h.stop_kill_tree = pw::KillTree;
  // If the executable cannot be determined the result is empty, and callers then skip their
  // comparison with the directory of this program.
  if (!h.own_executable)
    h.own_executable = [] {
      Result<std::string> exe = core::procself::Executable();
      return exe ? *exe : std::string();
    };
  if (h.stop_timeout <= std::chrono::nanoseconds::zero()) h.stop_timeout = std::chrono::seconds(10);
  if (h.stop_retry_delay <= std::chrono::nanoseconds::zero()) {
    h.stop_retry_delay = std::chrono::seconds(5);
  }
  if (h.clock == nullptr) h.clock = &core::clock::Real();
  return h;
}

void SetLocalRuntimeHooks(LocalRuntimeHooks hooks) {
  internal::HooksOf<LocalRuntimeHooks>().Set(std::move(hooks));
}

// Guards the stop, which ends the processes found under `dir`. A directory that contains this
// program's own executable is refused, because stopping it would end the caller too.
bool LocalRuntimeDirIsSafe(std::string_view dir) {
  const std::string d = core::textx::TrimmedBlanks(dir);
  if (!pw::DirectoryIsSafe(d)) return false;
  const std::string own = GetLocalRuntimeHooks().own_executable();
  return own.empty() || !pw::ExecutableInDirectory(own, d);
}

// Gives at most one detail per game, for the first matching process in snapshot order, and returns
// them ordered by app id. A game without a match has no detail, which is how callers recognise
// that it is not running.
std::vector<LocalRunningDetail> MatchLocalRuntimeGames(const std::vector<LocalRuntimeGame>& games,
                                                       const std::vector<pw::Process>& snapshot) {
  const LocalRuntimeHooks h = GetLocalRuntimeHooks();
  std::vector<LocalRunningDetail> out;
  // Each path is cleaned once per pass; a cheap prefix test picks the
  // candidates, which the full check then confirms.
  struct Cleaned {
    std::string path;
    bool windows = false;
  };
  std::vector<Cleaned> exes;
  exes.reserve(snapshot.size());
  for (const pw::Process& p : snapshot) {
    exes.push_back({pw::internal::CleanSlashPath(p.ExecutablePath),
                    pw::LooksLikeWindowsPath(p.ExecutablePath)});
  }
  const std::string own = h.own_executable();
  for (const LocalRuntimeGame& g : games) {
    if (!StoreProvider(g.Provider)) continue;
    const std::string dir = core::textx::TrimmedBlanks(g.InstallDir);
    // The same conditions as in `LocalRuntimeDirIsSafe`, written out here so that the hooks and
    // this program's path are fetched once per pass and not once per game.
    if (dir.empty() || !pw::DirectoryIsSafe(dir)) continue;
    if (!own.empty() && pw::ExecutableInDirectory(own, dir)) continue;
    // The added slash keeps "/games/a" from matching an executable under "/games/ab/".
    const std::string prefix = pw::internal::CleanSlashPath(dir) + "/";
    const bool windows_dir = pw::LooksLikeWindowsPath(dir);
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
      const pw::Process& p = snapshot[i];
      // The shortcut rejects a process only if neither path looks like a Windows one. Windows
      // paths ignore letter case, so a plain text comparison could miss a real match; those pairs
      // go straight to the full check.
      if (!windows_dir && !exes[i].windows && !exes[i].path.starts_with(prefix)) continue;
      if (!pw::ExecutableInDirectory(p.ExecutablePath, dir)) continue;
      // An uninstaller started from the game's directory must not make the game look as if it were
      // being played.
      if (g.Provider == kWeGame && h.is_wegame_uninstaller(p.ExecutablePath)) continue;
      LocalRunningDetail d;
      d.AppID = g.AppID;
      d.Provider = g.Provider;
      d.PID = p.PID;
      d.ProcessName = core::textx::TrimmedBlanks(p.ProcessName);
      // Without a reported name the file name stands in: "/games/a/run" gives "run".
      if (d.ProcessName.empty()) d.ProcessName = LastElement(p.ExecutablePath);
      d.Source = kLocalInstallScanSource;
      out.push_back(std::move(d));
      break;
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.AppID < b.AppID; });
  return out;
}

LocalRuntimeMonitor::LocalRuntimeMonitor(Manager& mgr, std::chrono::nanoseconds interval)
    : mgr_(mgr), interval_(interval) {}

// The loop's task holds a plain pointer to this object, so the destructor has to wait for its end.
LocalRuntimeMonitor::~LocalRuntimeMonitor() { Stop(); }

void LocalRuntimeMonitor::Start(const Context& stop_ctx) {
  std::lock_guard lock(loop_mu_);
  // `done_` marks a started loop, so a second call changes nothing. `Stop` empties it, after which
  // the monitor can be started again.
  if (done_) return;
  auto [ctx, cancel] = context::WithCancel(stop_ctx);
  auto done = std::make_shared<core::tasks::State>();
  cancel_ = cancel;
  done_ = done;
  // The task keeps its own reference to `done`, because `Stop` moves the member away before the
  // loop closes the signal.
  tasks::Go("gamemgr.local_runtime_monitor", [this, ctx = ctx, done] {
    std::string_view reason = "start";
    do {
      // A failed pass is logged and does not end the loop; the next tick tries again.
      if (Error err = Refresh(ctx, reason)) {
        Log().Warnw("refresh local runtime failed", "reason", std::string(reason), "error", err);
      }
      // Only the first pass carries the reason "start". The wait that follows ends early when the
      // context is cancelled, and that also ends the loop.
      reason = "ticker";
    } while (!ctx.WaitFor(interval_));
    done->Close();
  });
}

void LocalRuntimeMonitor::Stop() {
  context::CancelFunc cancel;
  std::shared_ptr<core::tasks::State> done;
  {
    std::lock_guard lock(loop_mu_);
    // The handles are taken out under the lock but used after it, so waiting for a long refresh
    // does not block other users of `loop_mu_`. A second call finds them empty and returns at
    // once.
    cancel = std::move(cancel_);
    done = std::move(done_);
    cancel_ = nullptr;
  }
  if (cancel) cancel();
  if (done) done->Done().Wait();
}

std::vector<LocalRunningDetail> LocalRuntimeMonitor::RunningDetails() const {
  std::shared_lock lock(mu_);
  return latest_;
}

Result<std::vector<LocalRuntimeGame>> LocalRuntimeMonitor::ListGames() {
  Result<std::vector<records::game_repo::GamePtr>> games = mgr_.GameStore().List();
  if (!games) return tl::unexpected(games.error());
  std::vector<LocalRuntimeGame> out;
  for (const auto& g : *games) {
    if (!g->HasPCGame()) continue;
    PCGamePtr pc = g->PC();
    const GameStatus st = pc->Status();
    // Other states are left out, since the synchronisation only switches between these two and
    // must not overwrite, say, the status of a game that is not ready.
    if (st != kReady && st != kPlaying) continue;
    const Provider prov = pc->LocalInstallProvider();
    if (!StoreProvider(prov)) continue;
    std::string dir = core::textx::TrimmedBlanks(pc->LocalInstallDir());
    if (dir.empty()) continue;
    out.push_back({pc->AppID(), prov, std::move(dir), st});
  }
  return out;
}

// Called from the loop, from a stop and on direct request, possibly at the same time. Only the
// published list is shared in the object, and it is locked just for the assignment.
Error LocalRuntimeMonitor::Refresh(const Context& ctx, std::string_view reason) {
  const LocalRuntimeHooks h = GetLocalRuntimeHooks();
  std::vector<pw::Process> snapshot = h.snapshot();
  Result<std::vector<LocalRuntimeGame>> games = ListGames();
  if (!games) return games.error();
  auto match = [&](const std::vector<pw::Process>& procs) {
    std::vector<LocalRunningDetail> d = MatchLocalRuntimeGames(*games, procs);
    // The snapshot may be older than this moment, so a match whose process has ended since is
    // dropped. An entry without a positive pid cannot be checked and is kept.
    std::erase_if(d,
                  [&](const LocalRunningDetail& x) { return x.PID > 0 && !h.pid_exists(x.PID); });
    return d;
  };
  std::vector<LocalRunningDetail> details = match(snapshot);
  // A game stored as playing but not matched may be missing only because the snapshot is old. With
  // game 5 playing, game 9 ready and a match for 9 alone, this is true because of 5, and the
  // snapshot is renewed before 5 is set back to ready.
  const bool stale = std::any_of(games->begin(), games->end(), [&](const LocalRuntimeGame& g) {
    return g.Status == kPlaying &&
           std::none_of(details.begin(), details.end(),
                        [&](const LocalRunningDetail& d) { return d.AppID == g.AppID; });
  });
  if (stale) {
    // If the renewal fails, the first result is used as it stands, so the statuses still follow
    // the older snapshot.
    if (Error err = h.refresh_snapshot(ctx)) {
      Log().Warnw("refresh process snapshot for local runtime failed", "reason",
                  std::string(reason), "error", err);
    } else {
      details = match(h.snapshot());
    }
  }
  {
    std::unique_lock lock(mu_);
    latest_ = details;
  }
  return SyncStatuses(ctx, *games, details);
}

Error LocalRuntimeMonitor::SyncStatuses(const Context& ctx,
                                        const std::vector<LocalRuntimeGame>& games,
                                        const std::vector<LocalRunningDetail>& details) {
  for (const LocalRuntimeGame& g : games) {
    // The record is read again because the listing may be outdated: a game removed since is
    // skipped, and so is one whose provider is no longer a store. Any other read error ends the
    // pass.
    Result<PCGamePtr> pc = mgr_.GameStore().GetPC(g.AppID);
    if (!pc) {
      if (errors::Is(pc.error(), core::boltdb::ErrNotFound)) continue;
      return pc.error();
    }
    if (!StoreProvider((*pc)->LocalInstallProvider())) continue;
    const bool running =
        std::any_of(details.begin(), details.end(),
                    [&](const LocalRunningDetail& d) { return d.AppID == g.AppID; });
    const GameStatus prev = (*pc)->Status();
    if (running && prev != kPlaying) {
      (*pc)->SetStatus(kPlaying);
    } else if (!running && prev == kPlaying) {
      (*pc)->SetStatus(kReady);
    } else {
      // Nothing is saved or sent for an unchanged status, which keeps the repeated passes free of
      // writes.
      continue;
    }
    // The update goes out only after the save has succeeded, so listeners do not hear of a status
    // that was not stored. An error leaves the remaining games to a later pass.
    if (Error err = mgr_.GameStore().SavePC({*pc})) return err;
    // The pid is 0 because this program did not start the process, unlike in `StartPCGameProcess`,
    // which passes the wrapper's pid.
    mgr_.SendGameStatusUpdate(ctx, *pc, prev, 0);
  }
  return Error();
}

// One attempt within a timed stop. The result holds whether the game stopped, whether a kill
// failed with processes left over, and an error. No stop and no error together mean that this
// attempt settled nothing.
LocalRuntimeMonitor::StopResult LocalRuntimeMonitor::StopOnce(const Context& ctx,
                                                              std::uint64_t app_id,
                                                              const std::string& dir) {
  if (!LocalRuntimeDirIsSafe(dir)) {
    Log().Warnw("skip local runtime stop because install dir is not safe", "app_id", app_id,
                "install_dir", dir);
    // The empty result reports neither success nor an error, and no process has been touched.
    return {};
  }
  const LocalRuntimeHooks h = GetLocalRuntimeHooks();
  pw::DirectoryManager dm = pw::NewDirectoryManager(
      h.stop_list, [h](const Context& c) { return h.refresh_snapshot(c); }, h.stop_kill_tree,
      h.stop_retry_delay);
  Error err = dm.StopProcessesInDirectory(ctx, dir);
  if (!err) {
    // Even when the directory was cleared, an ended context is reported as its error and not as a
    // stop.
    if (ctx.Done()) return {false, false, ctx.Err()};
    // Brings the stored status up to date before success is reported, so a caller that then reads
    // the record does not still see the game as playing.
    if (Error rerr = Refresh(ctx, "stop")) return {false, false, rerr};
    return {true, false, Error()};
  }
  if (errors::Is(err, pw::ErrProcessesRemain)) {
    Log().Warnw("local runtime process remains after stop", "app_id", app_id, "error", err);
    const auto* stop_err = errors::As<pw::DirectoryStopError>(err);
    // Processes may remain although each kill went through, for example while they are still
    // shutting down. The flag is set only if the error carries a kill failure.
    return {false, stop_err != nullptr && static_cast<bool>(stop_err->kill_error()), Error()};
  }
  Log().Warnw("stop local runtime processes failed", "app_id", app_id, "error", err);
  // Only a passed deadline travels on as an error; other failures are logged above and count as an
  // attempt without a result.
  return {false, false, errors::Is(err, context::ErrDeadlineExceeded) ? err : Error()};
}

// Repeats `StopOnce` under the time limit and turns the outcome into an answer. False without an
// error means that the stop could not be confirmed, which `StopGame` logs but does not treat as a
// failure.
std::pair<bool, Error> LocalRuntimeMonitor::RunStopWithTimeout(const Context& ctx,
                                                               std::uint64_t app_id,
                                                               const std::string& dir) {
  const LocalRuntimeHooks h = GetLocalRuntimeHooks();
  // An attempt uses the monitor and its manager; the timed stop returns only
  // once every attempt has.
  const pw::TimedStop stop = pw::RunTimedStop(
      ctx, *h.clock, h.stop_retry_delay, h.stop_timeout,
      [this, app_id, dir](const Context& actx) {
        StopResult r = StopOnce(actx, app_id, dir);
        return pw::StopAttempt{r.stopped, r.kill_failed_with_remaining, std::move(r.err)};
      },
      "gamemgr.local_runtime_stop");
  switch (stop.outcome) {
    case pw::TimedStop::Outcome::kCallerDone: return {false, ctx.Err()};
    case pw::TimedStop::Outcome::kStopped: return {true, Error()};
    case pw::TimedStop::Outcome::kFailed: return {false, stop.err};
    // Running out of time is not yet a failure: the processes may have ended after the last
    // attempt, so the check below decides.
    case pw::TimedStop::Outcome::kTimeUp: break;
  }
  const bool kill_failed = stop.kill_failed;

  // The final check.
  if (Error err = Refresh(Context::Background(), "stop-final")) {
    Log().Warnw("refresh local runtime after stop timeout failed", "app_id", app_id, "error", err);
    return {false, Error()};
  }
  Result<PCGamePtr> pc = mgr_.GameStore().GetPC(app_id);
  if (!pc) {
    // A record that has vanished leaves no game to stop, so this counts as stopped.
    if (errors::Is(pc.error(), core::boltdb::ErrNotFound)) return {true, Error()};
    Log().Warnw("load local runtime after stop timeout refresh failed", "app_id", app_id, "error",
                pc.error());
    return {false, Error()};
  }
  // The refreshed status decides, not the kill result: a game that has ended counts as stopped
  // even if a kill failed earlier. The failed kill only appears in the log.
  if ((*pc)->Status() != kPlaying) return {true, Error()};
  Log().Warnw("local runtime game still runs after stop", "app_id", app_id, "kill_failed",
              kill_failed);
  return {false, ErrStopLocalRuntimeProcessFailed};
}

// The value tells whether the game falls under this monitor, not whether it has ended: false for
// an unknown game or another provider, true once a stop was carried out, unnecessary or
// unconfirmed.
Result<bool> LocalRuntimeMonitor::StopGame(const Context& ctx, std::uint64_t app_id) {
  Result<PCGamePtr> pc = mgr_.GameStore().GetPC(app_id);
  if (!pc) {
    if (errors::Is(pc.error(), core::boltdb::ErrNotFound)) return false;
    return tl::unexpected(pc.error());
  }
  if (!StoreProvider((*pc)->LocalInstallProvider())) return false;
  if ((*pc)->Status() != kPlaying) return true;
  auto [stopped, err] =
      RunStopWithTimeout(ctx, app_id, core::textx::TrimmedBlanks((*pc)->LocalInstallDir()));
  if (err) return tl::unexpected(err);
  if (!stopped) Log().Warnw("local runtime stop was not confirmed", "app_id", app_id);
  return true;
}

namespace {

// Allocated and never freed, so that tasks still running while the process exits can lock it.
std::mutex& GlobalMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Returns a reference to the pointer itself, so both reading and setting it need `GlobalMu` held.
LocalRuntimeMonitor*& GlobalMonitor() {
  static LocalRuntimeMonitor* m = nullptr;
  return m;
}
// The pointer may be used after the lock is gone because the monitor is never deleted.
LocalRuntimeMonitor* Global() {
  std::lock_guard lock(GlobalMu());
  return GlobalMonitor();
}

}  // namespace

namespace {
// Set by the stop (guarded by GlobalMu): a start task that finishes its first
// listing after it stops the process monitor again instead of starting the
// loop, so the stop never waits for that listing.
bool& Stopping() {
  static bool stopping = false;
  return stopping;
}
// The end of that start task (guarded by GlobalMu), for tests.
std::shared_ptr<core::tasks::State>& StartTask() {
  static auto* s = new std::shared_ptr<core::tasks::State>;
  return *s;
}
}  // namespace

bool internal::WaitForMonitorStartTask(std::chrono::nanoseconds timeout) {
  std::shared_ptr<core::tasks::State> started;
  {
    std::lock_guard lock(GlobalMu());
    started = StartTask();
  }
  // The wait happens outside `GlobalMu`, because the start task takes that mutex before it closes
  // the signal. True also means that no start was ever made.
  return !started || started->Done().WaitFor(timeout);
}

void StartLocalRuntimeMonitor(const Context& stop_ctx) {
  LocalRuntimeMonitor* m = nullptr;
  auto started = std::make_shared<core::tasks::State>();
  {
    std::lock_guard lock(GlobalMu());
    // The monitor is never reset and the flag never cleared, so only the first call before a stop
    // has an effect.
    if (GlobalMonitor() != nullptr || Stopping()) return;
    pw::SetEventWatcherHealthReporter([](const pw::EventWatcherHealthReport& report) {
      track::Fields fields;
      for (const auto& [k, v] : pw::APMArgs(report)) {
        std::visit([&, key = k](const auto& x) { fields[key] = x; }, v);
      }
      track::UploadAPMEvent("processWatchWMIHealth", fields);
    });
    // Never destroyed: tasks may still read it while the process exits.
    m = new LocalRuntimeMonitor(Default(), std::chrono::seconds(1));
    GlobalMonitor() = m;
    StartTask() = started;
  }
  // The process monitor's first listing reads every process of the system;
  // it runs beside the caller, and the loop's first pass follows it.
  auto run = [m, stop_ctx, started] {
    // A failure to start the process monitor is logged, and the loop is started all the same.
    if (!stop_ctx.Done()) {
      if (Error err = pw::Start(stop_ctx)) {
        Log().Warnw("start process monitor failed", "error", err);
      }
    }
    bool start_loop = false;
    {
      std::lock_guard lock(GlobalMu());
      // The decision and the start of the loop share one lock with the stop. Either the stop has
      // set its flag first and no loop begins, or the loop is already running when the stop comes
      // to end it.
      start_loop = !Stopping() && !stop_ctx.Done();
      if (start_loop) m->Start(stop_ctx);
    }
    // The stop may have halted the process monitor before the listing above had finished starting
    // it, so it is halted once more.
    if (!start_loop) pw::Stop();
    started->Close();
  };
  // If no task can be started, the work runs on the caller's thread, so the `started` signal is
  // closed in this case as well.
  if (!tasks::Go("local-runtime-start", run)) run();
}

void StopLocalRuntimeMonitor() {
  LocalRuntimeMonitor* m = nullptr;
  {
    std::lock_guard lock(GlobalMu());
    Stopping() = true;
    m = GlobalMonitor();
  }
  // The loop is ended and waited for before the process monitor it reads from is stopped. This
  // happens outside `GlobalMu`, so a long pass does not hold up other callers.
  if (m) m->Stop();
  pw::Stop();
}

std::vector<LocalRunningDetail> LocalRuntimeRunningDetails() {
  LocalRuntimeMonitor* m = Global();
  // Without a monitor the list is empty, which looks the same as no running game;
  // `LocalRuntimeRunningGames` keeps the two apart by returning no value.
  return m ? m->RunningDetails() : std::vector<LocalRunningDetail>{};
}

std::vector<LocalRuntimeRunningGame> ToRunningGames(
    const std::vector<LocalRunningDetail>& details) {
  std::vector<LocalRuntimeRunningGame> out;
  out.reserve(details.size());
  for (const LocalRunningDetail& d : details) {
    // The app id appears twice, first as decimal text and last as a number: game 42 gives "42" and
    // 42.
    out.push_back({std::to_string(d.AppID), d.Source, d.PID, d.ProcessName, d.Provider, d.AppID});
  }
  return out;
}

std::optional<std::vector<LocalRuntimeRunningGame>> LocalRuntimeRunningGames() {
  LocalRuntimeMonitor* m = Global();
  if (!m) return std::nullopt;
  return ToRunningGames(m->RunningDetails());
}

Error RefreshLocalRuntimeNow(const Context& ctx, std::string_view reason) {
  LocalRuntimeMonitor* m = Global();
  // Without a monitor there is nothing to refresh, and this counts as success.
  return m ? m->Refresh(ctx, reason) : Error();
}

Result<bool> StopLocalRuntimeGame(const Context& ctx, std::uint64_t app_id) {
  LocalRuntimeMonitor* m = Global();
  // The same answer `StopGame` gives for a game it does not handle.
  if (!m) return false;
  return m->StopGame(ctx, app_id);
}

}  // namespace lumora::gamemgr::pcgamemgr
