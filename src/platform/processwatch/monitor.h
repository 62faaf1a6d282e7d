// The process monitor: an up-to-date table of the machine's processes,
// refreshed by polling (every 10 s for the default monitor, and whenever a
// caller asks), and the start and exit events its changes give.
//
// `Refresh` lists the processes while holding the table's write lock (so
// `Snapshot` waits for it) and never overlaps another refresh; a listing
// failure leaves the table as it was. Subscribers receive events on the
// refreshing thread with no lock held. `Start` refreshes once, then runs the
// polling loop and, when set, the event-watcher loop on background tasks until
// `Stop` or the caller's context ends. A watcher that returns is restarted
// with back-off (1, 2, 4, 8, 16, then 30 s; a run of 30 s or more starts over)
// and its failures are reported through the health reporter, at most once per
// error class every 10 minutes. The platform watcher here produces no events.
//
// Every member is safe to call from any thread; the monitor must outlive its
// running loops (Stop and wait, or use the process-wide `Default`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/tasks/state.h"

namespace lumora::platform::processwatch {

struct Process {
  int PID = 0;
  int ParentPID = 0;
  std::string ProcessName;
  std::string ExecutablePath;
};

using EventType = std::string;
inline const EventType kEventStart = "start";
inline const EventType kEventExit = "exit";

struct Event {
  EventType Type;
  int PID = 0;
  Process Proc;
};

using ListFunc = std::function<Result<std::vector<Process>>(const Context&)>;
using WatchFunc = std::function<Error(const Context&, const std::function<void(const Event&)>&)>;

class Monitor {
 public:
  Monitor(std::chrono::nanoseconds interval, ListFunc list, WatchFunc watch);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  Error Start(const Context& ctx);
  void Stop();
  Error Refresh(const Context& ctx);
  std::vector<Process> Snapshot() const;
  bool Running() const;

  // Subscriptions; the number is given back to Unsubscribe.
  std::uint64_t Subscribe(std::function<void(const Event&)> fn);
  void Unsubscribe(std::uint64_t id);

  // The delivery function of the event watcher.
  void ApplyEvent(Event ev);

 private:
  void Publish(const std::vector<Event>& events,
               const std::vector<std::function<void(const Event&)>>& subs);
  void PollLoop(Context ctx, core::tasks::Signal stop);
  void WatchLoop(Context ctx);

  const std::chrono::nanoseconds interval_;
  const ListFunc list_;
  const WatchFunc watch_;

  std::mutex refresh_mu_;
  mutable std::shared_mutex mu_;
  std::unordered_map<int, Process> processes_;                              // guarded by mu_
  std::map<std::uint64_t, std::function<void(const Event&)>> subscribers_;  // guarded by mu_
  std::uint64_t next_sub_id_ = 1;                                           // guarded by mu_

  mutable std::mutex lifecycle_mu_;
  std::shared_ptr<core::tasks::State> stop_;  // guarded by lifecycle_mu_
  context::CancelFunc cancel_;                // guarded by lifecycle_mu_
  bool running_ = false;                      // guarded by lifecycle_mu_
  int live_loops_ = 0;                        // guarded by lifecycle_mu_
  std::condition_variable_any loops_done_;
};

// The process-wide monitor (10 s period, the /proc listing, the platform
// watcher), built on first use.
Monitor& Default();
Error Start(const Context& ctx);
void Stop();
Error Refresh(const Context& ctx);
std::vector<Process> Snapshot();

// The processes now, without any monitor.
Result<std::vector<Process>> List(const Context& ctx);
// Whether a process with that id exists (also one this process may not signal).
bool PIDExists(int pid);

struct EventWatcherHealthReport {
  std::string ErrorClass;
  std::string ErrorMessage;
  int RetryCount = 0;
  std::chrono::nanoseconds RetryDelay{0};
  std::chrono::nanoseconds WatchDuration{0};
  bool StoppedWithError = false;
};

using FieldValue = std::variant<std::string, std::int64_t, bool>;
// Telemetry fields of a report.
std::map<std::string, FieldValue> APMArgs(const EventWatcherHealthReport& report);

using HealthReporter = std::function<void(const EventWatcherHealthReport&)>;
// Installs `reporter` (none: a do-nothing one); the returned function puts
// back the previous one.
std::function<void()> SetEventWatcherHealthReporter(HealthReporter reporter);

std::string ClassifyEventWatcherHealthError(const Error& err);
std::chrono::nanoseconds EventWatcherRetryDelay(int count);

namespace internal {
// The wait between watcher restarts: true when the delay passed, false when
// the context ended first. Replaceable for tests; returns the previous one.
using RetryWait = std::function<bool(const Context&, std::chrono::nanoseconds)>;
RetryWait SetRetryWait(RetryWait wait);
// The throttle clock; replaceable for tests.
using NowFunc = std::function<std::chrono::steady_clock::time_point()>;
NowFunc SetHealthClock(NowFunc now);
}  // namespace internal

}  // namespace lumora::platform::processwatch
