// The orderly stop: every end of a running back end goes through it.
//
// Anything that wants the process to end calls `Shutdown` with an exit cause
// (core/apphooks): the signal watcher, the user interface's shutdown request
// and the self-update service through the Shutdown hook, the start driver
// after an unexpected failure. A server whose serving fails ends the stop
// context by itself (its error becomes the cause). The shutdown waiter that
// start-up leaves running then stops everything in this order: the debug-
// console registrations are closed, the window-health monitor and the game
// relocations are awaited, every server's `Shutdown` is started, eight stops
// run side by side ("servers" waits for the start-up's server group only: the
// debug-console servers serve on until the process ends; "gamemgr", "android_gamemgr",
// "miniapp_gamemgr", "renderer", "local_runtime_monitor", "process_mapping",
// "track"), then the database is closed and the log output flushed ("kits"),
// all of it within 5 s (the database is closed once the settings restore that
// start-up began has written back, or after 2 s of waiting); then the single-instance lock is
// released and the end signal `Done` given. The record "shutdown completed" (INFO) or "shutdown
// timeout" (ERROR) on the logger "app.shutdown" carries one field
// "<step>_cost" per step: its duration, or "timeout" for a step that had not
// finished when the 5 s were up. Steps still running are left running.
//
// Each `Shutdown` with an orderly cause (ErrSystemSignal, ErrSelfUpdate,
// ErrAPIShutdown) first clears the launch-health marker
// (core::launchhealth::GracefulShutdown, 1 s), also when another cause came
// first (a failed server); other causes leave it. The first call's clearing
// finishes before the stop can close the database.
//
// The user interface, when connected, is told with push 110 (SHUTDOWN) whose
// reason comes from `ErrorToReason`, and given 1 s to acknowledge it.
//
// Threads: `Shutdown` may be called from any thread, any number of times; the
// first cause is kept and every caller returns once the end signal is given.
// A `Shutdown` before start-up has made the stop context makes it, so that
// start-up finds it ended. The waiter is the only giver of the end signal and
// the only code that releases the lock during a run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/file_lock.h"
#include "app/seams.h"
#include "app/server.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/logging/logging.h"
#include "core/tasks/state.h"

namespace lumora::core::boltdb {
class Db;
}  // namespace lumora::core::boltdb
namespace lumora::settings {
class Store;
}  // namespace lumora::settings

namespace lumora::app {

// Asks for the orderly stop; returns when the end signal has been given.
void Shutdown(Error cause);

// Subscribes the orderly stop (Shutdown with ErrSystemSignal) to SIGINT and
// SIGTERM (signal_watch.h), once per process; later calls do nothing.
// Start-up calls it once the servers' first probes have ended; a signal
// before that gets the handling the process had.
void WatchStopSignals();

// The stop context: ends when the stop is asked for or a server fails; its
// cause says why. The background context while start-up has not made it.
Context StopContext();

// The end signal, given as the last step of the stop (or at once when start-up
// ends because another instance runs).
core::tasks::Signal Done();

// ErrSystemSignal, ErrSelfUpdate and ErrAPIShutdown (by identity).
bool IsOrderlyCause(const Error& cause);

// The SHUTDOWN push's content for a stop cause, tested in this order:
// ErrAPIShutdown gives REASON_API (1), ErrSelfUpdate REASON_SELF_UPDATE (3),
// ErrSystemSignal REASON_SYSTEM (2), each with an empty message; anything
// else REASON_UNKNOWN (0) with the cause's text (empty without a cause).
struct ShutdownReason {
  int reason = 0;
  std::string message;
  bool operator==(const ShutdownReason&) const = default;
};
ShutdownReason ErrorToReason(const Error& cause);

// Closes the database when it is open and flushes the global log output, in
// parallel; failures are only logged (on "app.shutdown").
void StopKits();
// StopKits' two parts, the database close first: the orderly stop runs them
// on tasks it has started beforehand.
std::vector<std::function<void()>> StopKitsParts();

// On this platform: a task that gives the returned signal at once.
core::tasks::Signal StartWindowHealthMonitor(const Context& stop_ctx);

// The group the servers are served in: the first member that returns an
// error cancels the group's context with that error as the cause.
class ServerGroup {
 public:
  explicit ServerGroup(context::CancelCauseFunc cancel);
  // Runs `fn` on a task of its own as a member.
  void Go(std::string_view name, std::function<Error()> fn);
  // Waits until every member has returned; the first error any returned.
  Error Wait();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;  // guarded by mu
    Error first;      // guarded by mu
  };
  context::CancelCauseFunc cancel_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The names of the timed stop steps, in the order of the final record.
inline constexpr std::string_view kStopSteps[] = {
    "servers",         "gamemgr",  "android_gamemgr",
    "miniapp_gamemgr", "renderer", "local_runtime_monitor",
    "process_mapping", "track",    "kits"};

namespace internal {

// What one run of the timed stop logged.
struct StopReport {
  bool completed = false;  // "shutdown completed" rather than "shutdown timeout"
  logging::Fields fields;  // "<step>_cost" -> duration text or "timeout"
};

// One step of the timed stop.
struct StopStep {
  std::string name;  // one of kStopSteps
  std::function<Error()> run;
};

// The eight steps that the timed stop runs side by side, in the order of
// kStopSteps: the servers (`wait_servers`), the game managers, the user
// interface told with push 110 for `cause`, the runtime monitors, process
// mapping and telemetry.
std::vector<StopStep> StopSteps(const Error& cause, std::function<Error()> wait_servers,
                                std::shared_ptr<Seams> seams);

// Tasks started ahead of the stop, so that the stop itself starts no thread
// (on a loaded machine each new thread can hold its starter up for a whole
// time slice): each waits until a function is handed to it, runs that one and
// ends. The constructor and `Grow` (`size` more) return at once: one task
// starts the others, so neither the caller nor a stop that comes early waits
// for them. `Run` hands `fn` to a waiting task (named `name` while it runs
// it), or starts a task `name` for it when none waits; false when neither
// could be had (`fn` is then dropped). `Release` (also the destructor) ends
// the tasks that got nothing and starts no more. Any thread.
class StopCrew {
 public:
  explicit StopCrew(std::size_t size);
  ~StopCrew();
  StopCrew(const StopCrew&) = delete;
  StopCrew& operator=(const StopCrew&) = delete;

  void Grow(std::size_t size);
  bool Run(std::string_view name, std::function<void()> fn);
  void Release();
  // Waits until `n` tasks are waiting to be handed a function; false when
  // `limit` passed first.
  bool WaitIdleForTesting(std::size_t n, std::chrono::nanoseconds limit);

 private:
  struct State;
  // One task of the crew: waits to be handed a function, runs it, ends.
  static void Member(const std::shared_ptr<State>& st);
  std::shared_ptr<State> state_;
};

// The tasks that the shutdown waiter's stop runs on: one per step and per
// part of the kits step and one per server of a plain start (`kCrewServers`);
// the waiter adds one for each further server.
inline constexpr std::size_t kCrewServers = 6;
std::size_t StopCrewSize();
// The process's crew for the orderly stop, made (and its tasks started) on the
// first call: start-up calls it first thing, so that its tasks are there when
// a stop comes right after ready.
std::shared_ptr<StopCrew> ProcessStopCrew();

// The timed stop (`stopAndWait`) of chosen steps, with a chosen stop context,
// time limit and the parts of the kits step, on the tasks of `crew` (new
// tasks without one). Every kits part gets its task when the stop begins and
// waits there until all the steps have returned, so that no thread is started
// between the steps and the kits; the parts then run side by side and the kits
// step ends when the last has returned.
StopReport StopAndWaitWith(std::vector<StopStep> steps, const Context& stop_ctx,
                           std::chrono::nanoseconds limit, std::vector<std::function<void()>> kits,
                           StopCrew* crew = nullptr);

// The kits step's database close: waits at most `restore_limit` for the
// write-back of the settings restore that start-up began (a stop right after
// the start must not close the database under it, nor leave it running into
// the exit), logging WARN "settings restore still running at stop" when the
// limit ends the wait, then closes `db`.
Error CloseDatabase(settings::Store& settings, core::boltdb::Db& db,
                    std::chrono::nanoseconds restore_limit);

// Start-up's half of the stop machinery (start.cc).
struct StopMachinery {
  std::shared_ptr<ServerGroup> group;
  Context stop_ctx;
  context::CancelCauseFunc stop_cancel;
  std::shared_ptr<StopCrew> crew;  // ProcessStopCrew()
};
// Makes the machinery on the first call and hands out the same afterwards.
StopMachinery EnsureStopMachinery();
// Keeps the seams for the stop.
void SetSeams(std::shared_ptr<Seams> seams);
// Gives the end signal now (another instance runs).
void GiveDone();
// Starts the shutdown waiter.
void StartShutdownWaiter(core::tasks::Signal window_health,
                         std::vector<std::shared_ptr<Server>> servers,
                         std::shared_ptr<ServerGroup> group);
// Whether the shutdown waiter has been started.
bool ShutdownWaiterStarted();
// The single-instance lock the waiter releases; start-up keeps it here.
void KeepFileLock(std::unique_ptr<FileLock> lock);
// Unlocks and forgets the kept lock.
void ReleaseFileLock();
// Sets the time an orderly Shutdown gives the launch-health marker to clear
// (1 s unless set).
void SetMarkerClearLimitForTesting(std::chrono::nanoseconds limit);

}  // namespace internal
}  // namespace lumora::app
