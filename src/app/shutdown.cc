#include "app/shutdown.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <iterator>
#include <optional>
#include <utility>

#include "apis/lumpc/m/ws/ws.pb.h"
#include "app/console.h"
#include "app/signal_watch.h"
#include "core/api_errors/recover.h"
#include "core/apphooks/apphooks.h"
#include "core/boltdb/boltdb.h"
#include "core/launchhealth/launchhealth.h"
#include "core/logging/background.h"
#include "core/logging/text.h"
#include "core/safemap/safemap.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/tasks.h"
#include "gamemgr/pcgamemgr/local_runtime.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/pcgamemgr/process_mapping.h"
#include "local_games/local_gamemgr/local_gamemgr.h"
#include "lumsdk/service/service.h"
#include "minigame/miniapp_gamemgr/miniapp_gamemgr.h"
#include "settings/settings/settings.h"
#include "ui_api/ws/hub.h"

namespace lumora::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace wsm = ::apis::lumpc::m::ws;

const logging::Logger& Log() {
  static const logging::Logger& l = *new logging::Logger(logging::Named("app.shutdown"));
  return l;
}

// The process-wide values of the stop.
struct Runtime {
  std::mutex mu;
  std::optional<internal::StopMachinery> stop;  // guarded by mu; made once
  std::shared_ptr<Seams> seams;                 // guarded by mu
  std::unique_ptr<FileLock> lock;               // guarded by mu
  core::tasks::State done;
  std::atomic<bool> waiter_started{false};
  // Held by Shutdown while it records the cause and clears the launch-health
  // marker; the waiter takes it before it stops anything, so the database is
  // still open for the clearing.
  std::mutex clear_mu;
};

Runtime& R() {
  static auto* r = new Runtime;  // lives for the whole run
  return *r;
}

std::shared_ptr<Seams> CurrentSeams() {
  std::lock_guard lock(R().mu);
  return R().seams ? R().seams : std::make_shared<Seams>();
}

// The time the orderly stop gives all its steps.
constexpr std::chrono::nanoseconds kStopLimit = 5s;

Clock::duration AtLeastOneNs(Clock::duration d) { return std::max<Clock::duration>(d, 1ns); }

// Runs a stop action; a failure thrown inside becomes its error.
Error RunCaught(const std::function<Error()>& fn) {
  if (!fn) return nullptr;
  try {
    return fn();
  } catch (...) {
    return core::api_errors::Recover(std::current_exception());
  }
}

}  // namespace

// ---------------------------------------------------------------- causes

bool IsOrderlyCause(const Error& cause) {
  return errors::Is(cause, apphooks::ErrSystemSignal) ||
         errors::Is(cause, apphooks::ErrSelfUpdate) || errors::Is(cause, apphooks::ErrAPIShutdown);
}

ShutdownReason ErrorToReason(const Error& cause) {
  if (errors::Is(cause, apphooks::ErrAPIShutdown)) return {wsm::Message_SHUTDOWN::REASON_API, ""};
  if (errors::Is(cause, apphooks::ErrSelfUpdate)) {
    return {wsm::Message_SHUTDOWN::REASON_SELF_UPDATE, ""};
  }
  if (errors::Is(cause, apphooks::ErrSystemSignal)) {
    return {wsm::Message_SHUTDOWN::REASON_SYSTEM, ""};
  }
  return {wsm::Message_SHUTDOWN::REASON_UNKNOWN, cause ? cause.message() : ""};
}

// ---------------------------------------------------------------- stop machinery

internal::StopMachinery internal::EnsureStopMachinery() {
  Runtime& r = R();
  std::lock_guard lock(r.mu);
  if (!r.stop) {
    auto [group_ctx, group_cancel] = context::WithCancelCause(Context());
    auto [stop_ctx, stop_cancel] = context::WithCancelCause(group_ctx);
    r.stop = StopMachinery{std::make_shared<ServerGroup>(group_cancel), stop_ctx, stop_cancel,
                           ProcessStopCrew()};
  }
  return *r.stop;
}

Context StopContext() {
  Runtime& r = R();
  std::lock_guard lock(r.mu);
  return r.stop ? r.stop->stop_ctx : Context();
}

core::tasks::Signal Done() { return R().done.Done(); }

void internal::GiveDone() { R().done.Close(); }

void internal::SetSeams(std::shared_ptr<Seams> seams) {
  std::lock_guard lock(R().mu);
  R().seams = std::move(seams);
}

void internal::KeepFileLock(std::unique_ptr<FileLock> lock) {
  std::lock_guard l(R().mu);
  R().lock = std::move(lock);
}

void internal::ReleaseFileLock() {
  std::unique_ptr<FileLock> lock;
  {
    std::lock_guard l(R().mu);
    lock = std::move(R().lock);
  }
  if (lock) {
    if (Error err = lock->Unlock(); err) {
      Log().WithError(err).Error("release single instance lock failed");
    }
  }
}

bool internal::ShutdownWaiterStarted() { return R().waiter_started.load(); }

// ---------------------------------------------------------------- Shutdown

namespace {
std::atomic<std::chrono::nanoseconds::rep> marker_clear_limit_ns{
    std::chrono::nanoseconds(1s).count()};
}  // namespace

void internal::SetMarkerClearLimitForTesting(std::chrono::nanoseconds limit) {
  marker_clear_limit_ns.store(limit.count());
}

namespace {
// Clears the launch-health marker; the caller holds clear_mu.
void ClearLaunchMarker() {
  auto [ctx, cancel] =
      context::WithTimeout(Context(), std::chrono::nanoseconds(marker_clear_limit_ns.load()));
  if (Error err = core::launchhealth::GracefulShutdown(ctx); err) {
    Log().WithError(err).Error("clear launch health marker failed");
  }
  cancel();
}
}  // namespace

void Shutdown(Error cause) {
  const internal::StopMachinery m = internal::EnsureStopMachinery();
  {
    std::lock_guard lock(R().clear_mu);
    // Every orderly cause clears the marker, also one that comes after
    // another cause; the stop context keeps the first cause.
    if (IsOrderlyCause(cause)) ClearLaunchMarker();
    m.stop_cancel(cause);
  }
  Done().Wait();
}

void WatchStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] { WatchSignal([] { Shutdown(apphooks::ErrSystemSignal); }); });
}

// ---------------------------------------------------------------- server group

ServerGroup::ServerGroup(context::CancelCauseFunc cancel) : cancel_(std::move(cancel)) {}

void ServerGroup::Go(std::string_view name, std::function<Error()> fn) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  tasks::Go(name, [st = state_, cancel = cancel_, fn = std::move(fn)] {
    Error err = RunCaught(fn);
    {
      std::lock_guard lock(st->mu);
      if (err && !st->first) st->first = err;
    }
    // After the first error is recorded, so that members woken by the
    // cancel never get ahead of it.
    if (err && cancel) cancel(err);
    {
      std::lock_guard lock(st->mu);
      --st->running;
    }
    st->cv.notify_all();
  });
}

Error ServerGroup::Wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->running == 0; });
  return state_->first;
}

// ---------------------------------------------------------------- kits, monitor

// The settings restore's longest wait before the database closes.
constexpr auto kRestoreWaitLimit = 2s;

void StopKits() { tasks::GoAndWait(StopKitsParts(), "stop-kits"); }

std::vector<std::function<void()>> StopKitsParts() {
  return {[] {
            if (!core::boltdb::Handle().IsOpen()) return;
            const auto start = Clock::now();
            if (Error err = internal::CloseDatabase(settings::Default(), core::boltdb::Handle(),
                                                    kRestoreWaitLimit);
                err) {
              Log().WithError(err).WithCost(start).Error("close boltdb failed");
            } else {
              Log().WithCost(start).Debug("close boltdb completed");
            }
          },
          [] {
            const auto start = Clock::now();
            std::shared_ptr<logging::Writer> out = logging::Global().Output();
            Error err = out ? out->Flush() : nullptr;
            if (err) {
              Log().WithError(err).WithCost(start).Error("flush logging failed");
            } else {
              Log().WithCost(start).Debug("flush logging completed");
            }
          }};
}

Error internal::CloseDatabase(settings::Store& settings, core::boltdb::Db& db,
                              std::chrono::nanoseconds restore_limit) {
  if (!settings.WaitRestored(restore_limit)) {
    Log().Warn("settings restore still running at stop");
  }
  return db.Close();
}

core::tasks::Signal StartWindowHealthMonitor(const Context& /*stop_ctx*/) {
  auto state = std::make_shared<core::tasks::State>();
  core::tasks::Signal done = state->Done();
  tasks::Go("window-health", [state] { state->Close(); });
  return done;
}

// ---------------------------------------------------------------- the stop's crew

struct internal::StopCrew::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::function<void()>>> handed;  // guarded by mu
  std::size_t waiting = 0;  // guarded by mu: started tasks that have been handed nothing
  bool released = false;    // guarded by mu
  std::size_t idle = 0;     // guarded by mu: tasks blocked in their wait
  std::condition_variable idle_cv;
};

void internal::StopCrew::Member(const std::shared_ptr<State>& st) {
  std::pair<std::string, std::function<void()>> job;
  {
    std::unique_lock lock(st->mu);
    ++st->idle;
    st->idle_cv.notify_all();
    st->cv.wait(lock, [&] { return !st->handed.empty() || st->released; });
    --st->idle;
    if (st->handed.empty()) return;
    job = std::move(st->handed.front());
    st->handed.pop_front();
  }
  const std::string name = job.first.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), name.c_str());
  job.second();
}

internal::StopCrew::StopCrew(std::size_t size) : state_(std::make_shared<State>()) { Grow(size); }

void internal::StopCrew::Grow(std::size_t size) {
  if (size == 0) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->released) return;
    ++state_->waiting;
  }
  // The first task starts the others, then waits like them.
  const bool started = tasks::Go("stop-crew", [st = state_, size] {
    for (std::size_t i = 1; i < size; ++i) {
      {
        std::lock_guard lock(st->mu);
        if (st->released) break;
        ++st->waiting;
      }
      if (!tasks::Go("stop-crew", [st] { Member(st); })) {
        std::lock_guard lock(st->mu);
        --st->waiting;
        break;
      }
    }
    Member(st);
  });
  if (!started) {
    std::lock_guard lock(state_->mu);
    --state_->waiting;
  }
}

internal::StopCrew::~StopCrew() { Release(); }

bool internal::StopCrew::Run(std::string_view name, std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->released && state_->waiting > 0) {
      --state_->waiting;
      state_->handed.emplace_back(std::string(name), std::move(fn));
      state_->cv.notify_one();
      return true;
    }
  }
  return tasks::Go(name, std::move(fn));
}

void internal::StopCrew::Release() {
  {
    std::lock_guard lock(state_->mu);
    state_->released = true;
  }
  state_->cv.notify_all();
}

bool internal::StopCrew::WaitIdleForTesting(std::size_t n, std::chrono::nanoseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->idle_cv.wait_for(lock, limit, [&] { return state_->idle >= n; });
}

std::size_t internal::StopCrewSize() {
  return (std::size(kStopSteps) - 1) + StopKitsParts().size() + kCrewServers;
}

std::shared_ptr<internal::StopCrew> internal::ProcessStopCrew() {
  static auto* crew = new std::shared_ptr<StopCrew>(std::make_shared<StopCrew>(StopCrewSize()));
  return *crew;
}

// ---------------------------------------------------------------- the timed stop

std::vector<internal::StopStep> internal::StopSteps(const Error& cause,
                                                    std::function<Error()> wait_servers,
                                                    std::shared_ptr<Seams> seams) {
  namespace lgm = local_games::local_gamemgr;
  return {
      // The game SDK services' health loop ends first, so that no probe
      // starts once the stop has begun; then the servers.
      {"servers",
       [wait_servers = std::move(wait_servers)] {
         lumsdk::service::Stop();
         return wait_servers();
       }},
      // The PC game manager: its playing managed games stop, its composes
      // pause; the stop's own wait is bounded by the overall stop limit.
      {"gamemgr", [] { return gamemgr::pcgamemgr::Default().StopAnything(Context()); }},
      {"android_gamemgr", [seams] { return seams->StopAndroidGames(Context()); }},
      // Mini games: later plays are refused and every tracked game gets
      // "stop_game"; the step does not wait for them to end.
      {"miniapp_gamemgr",
       [] { return minigame::miniapp_gamemgr::Default().StopAnything(Context()); }},
      {"renderer",
       [cause]() -> Error {
         if (ui_api::ws::NumConnections() == 0) return nullptr;
         const ShutdownReason r = ErrorToReason(cause);
         wsm::Message_SHUTDOWN record;
         record.set_reason(static_cast<wsm::Message_SHUTDOWN::Reason>(r.reason));
         record.set_message(r.message);
         auto [ctx, cancel] = context::WithTimeout(Context(), 1s);
         (void)ui_api::ws::SendAndWait(ctx, wsm::SHUTDOWN, &record);
         cancel();
         return nullptr;
       }},
      // The local games' sessions end now; the PC game manager's runtime
      // monitor (with the process monitor) stops, then the local games' one.
      {"local_runtime_monitor",
       []() -> Error {
         lgm::FinishRunningSessions(Context());
         gamemgr::pcgamemgr::StopLocalRuntimeMonitor();
         if (std::shared_ptr<lgm::RuntimeMonitor> m = lgm::CurrentRuntimeMonitor()) m->Stop();
         return nullptr;
       }},
      // Process mapping: its detector, then its client (each when it runs).
      {"process_mapping",
       []() -> Error {
         gamemgr::pcgamemgr::StopProcessMapping();
         return nullptr;
       }},
      {"track",
       [seams]() -> Error {
         seams->ShutdownTrack();
         return nullptr;
       }},
  };
}

internal::StopReport internal::StopAndWaitWith(std::vector<StopStep> stops, const Context& stop_ctx,
                                               std::chrono::nanoseconds limit,
                                               std::vector<std::function<void()>> kits,
                                               StopCrew* crew) {
  const auto start = Clock::now();
  const Error cause = stop_ctx.Cause();
  Log().WithError(cause).Info("main shutting down");

  using Table = core::safemap::SafeMap<std::string, Clock::duration>;
  auto table = std::make_shared<Table>();
  table->Set("kits", Clock::duration::zero());
  for (const StopStep& s : stops) table->Set(s.name, Clock::duration::zero());

  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left;  // guarded by mu
  };
  auto latch = std::make_shared<Latch>();
  latch->left = stops.size();
  auto launch = [crew](std::string_view name, std::function<void()> fn) {
    return crew != nullptr ? crew->Run(name, std::move(fn)) : tasks::Go(name, std::move(fn));
  };
  // Started from the end of the list: the last, telemetry, writes and syncs
  // its files and is the step that takes longest after a plain start, and
  // each thread started before its own delays it.
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) {
    const auto& [name, fn] = *it;
    launch("stop-" + name, [name = name, fn = fn, table, latch] {
      const auto t0 = Clock::now();
      if (Error err = RunCaught(fn); err) {
        Log().WithError(err).WithCost(t0).Errorf("stop {} failed", name);
      }
      table->Set(name, AtLeastOneNs(Clock::now() - t0));
      {
        std::lock_guard lock(latch->mu);
        --latch->left;
      }
      latch->cv.notify_all();
    });
  }

  // Each kits part after the first gets a task of its own now and waits there
  // for the steps; one that gets no task is run by the first part's task after
  // its own.
  auto steps_over = [latch] {
    std::unique_lock lock(latch->mu);
    latch->cv.wait(lock, [&] { return latch->left == 0; });
  };
  if (kits.empty()) kits.emplace_back();
  auto helpers = std::make_shared<Latch>();
  helpers->left = kits.size() - 1;
  std::vector<std::function<void()>> unstarted;
  for (std::size_t i = 1; i < kits.size(); ++i) {
    std::function<void()> part = kits[i];
    if (!launch("stop-kits", [steps_over, helpers, part] {
          core::scopex::ScopeExit done{[&] {
            {
              std::lock_guard lock(helpers->mu);
              --helpers->left;
            }
            helpers->cv.notify_all();
          }};
          steps_over();
          if (part) part();
        })) {
      unstarted.push_back(std::move(part));
    }
  }
  auto completion = std::make_shared<core::tasks::State>();
  launch("stop-kits", [steps_over, helpers, table, first = std::move(kits.front()),
                       unstarted = std::move(unstarted), completion] {
    steps_over();
    const auto t0 = Clock::now();
    if (first) first();
    for (const auto& part : unstarted) {
      if (part) part();
      {
        std::lock_guard lock(helpers->mu);
        --helpers->left;
      }
    }
    {
      std::unique_lock lock(helpers->mu);
      helpers->cv.wait(lock, [&] { return helpers->left == 0; });
    }
    table->Set("kits", AtLeastOneNs(Clock::now() - t0));
    completion->Close();
  });

  StopReport report;
  report.completed = completion->Done().WaitFor(limit);
  for (std::string_view step : kStopSteps) {
    const Clock::duration d = table->Get(std::string(step)).first;
    report.fields[std::string(step) + "_cost"] =
        d == Clock::duration::zero() ? std::string("timeout") : logging::DurationText(d);
  }
  // The report and "main exited" are the process's last records: written at
  // the call, however long a new stack takes, rather than handed to a logging
  // thread that the process's end waits for only so long.
  logging::SetBackgroundStacks(false);
  const logging::Logger final_log = Log().WithFields(report.fields).WithCost(start);
  if (report.completed) {
    final_log.Info("shutdown completed");
  } else {
    final_log.Error("shutdown timeout");
  }
  return report;
}

// ---------------------------------------------------------------- waiter

void internal::StartShutdownWaiter(core::tasks::Signal window_health,
                                   std::vector<std::shared_ptr<Server>> servers,
                                   std::shared_ptr<ServerGroup> group) {
  const StopMachinery m = EnsureStopMachinery();
  R().waiter_started.store(true);
  const bool asked_before_ready = m.stop_ctx.Done();
  std::shared_ptr<StopCrew> crew = m.crew;
  if (servers.size() > kCrewServers) crew->Grow(servers.size() - kCrewServers);
  tasks::Go("shutdown-waiter", [m, asked_before_ready, window_health, servers = std::move(servers),
                                group = std::move(group), crew] {
    m.stop_ctx.Wait();
    {
      std::lock_guard lock(R().clear_mu);
      // A stop asked for while start-up ran may have found no launch-health
      // record yet, which start-up then marked pending: clear it again.
      if (asked_before_ready && IsOrderlyCause(m.stop_ctx.Cause())) ClearLaunchMarker();
    }
    CloseConsoleRegistrations();
    window_health.Wait();
    // The PC game manager's game relocations would be awaited here (not in
    // this build).
    for (const auto& s : servers) {
      crew->Run("server-shutdown", [s] { (void)s->Shutdown(Context()); });
    }
    // The debug-console servers are no members of the group: they serve on
    // until the process ends.
    auto wait_servers = [group] { return group->Wait(); };
    (void)StopAndWaitWith(StopSteps(m.stop_ctx.Cause(), std::move(wait_servers), CurrentSeams()),
                          m.stop_ctx, kStopLimit, StopKitsParts(), crew.get());
    crew->Release();
    ReleaseFileLock();
    GiveDone();
  });
}

}  // namespace lumora::app
