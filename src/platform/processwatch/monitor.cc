/*
 * Keeps a table of running processes and tells subscribers when one starts or exits. Two sources
 * feed it: Refresh lists the processes and publishes the differences, at Start and then from
 * PollLoop, while WatchLoop hands pushed events to ApplyEvent and restarts a watch that ends,
 * after a growing delay. Both change the table under mu_ and publish after releasing it, so a
 * start or exit already applied by one is not published again by the other. lifecycle_mu_ guards
 * the run state, and the destructor waits for both loops. The health reporter, retry wait and
 * health clock are shared by the whole process.
 */
#include "platform/processwatch/monitor.h"

#include <signal.h>

#include <cerrno>

#include "core/logging/logging.h"
#include "core/logging/text.h"
#include "core/tasks/tasks.h"
#include "core/tasks/ticker.h"
#include "platform/procx/procx.h"

namespace lumora::platform::processwatch {
namespace {

using Clock = std::chrono::steady_clock;

// Text after the last slash: "/usr/bin/x" gives "x", a path without a slash comes back whole, and
// one ending in a slash gives "".
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::shared_mutex g_health_mu;
// Allocated once and never freed, so a loop still running at process exit can use it. Callers hold
// g_health_mu.
HealthReporter& Reporter() {
  static HealthReporter* r = new HealthReporter([](const EventWatcherHealthReport&) {});
  return *r;
}
std::mutex g_seams_mu;
// The function returns true when WatchLoop should try again and false when it should end. Callers
// hold g_seams_mu.
internal::RetryWait& RetryWaitFn() {
  static internal::RetryWait* w = new internal::RetryWait(
      [](const Context& ctx, std::chrono::nanoseconds d) { return !ctx.WaitFor(d); });
  return *w;
}
internal::NowFunc& HealthNow() {
  static internal::NowFunc* n = new internal::NowFunc([] { return Clock::now(); });
  return *n;
}

// Error classes reported within the last 10 minutes, for one watcher loop.
class HealthState {
 public:
  void Report(const EventWatcherHealthReport& report) {
    const std::string key = report.ErrorClass.empty() ? "unknown" : report.ErrorClass;
    Clock::time_point now;
    {
      std::lock_guard lock(g_seams_mu);
      now = HealthNow()();
    }
    auto it = last_.find(key);
    // Only a delivered report sets the time, so dropped ones do not extend the silence. With the
    // same class at 0, 5 and 10 minutes, the first and third are delivered.
    if (it != last_.end() && now - it->second < std::chrono::minutes(10)) return;
    last_[key] = now;
    HealthReporter reporter;
    {
      std::shared_lock lock(g_health_mu);
      // Copied out so that the reporter runs without the lock and may itself replace the reporter.
      reporter = Reporter();
    }
    reporter(report);
  }

 private:
  std::map<std::string, Clock::time_point> last_;
};

// Delivers no events and just blocks until the context ends, so the default monitor learns of
// changes from polling alone.
Error PlatformWatch(const Context& ctx, const std::function<void(const Event&)>&) {
  ctx.Wait();
  return ctx.Err();
}

}  // namespace

Monitor::Monitor(std::chrono::nanoseconds interval, ListFunc list, WatchFunc watch)
    : interval_(interval), list_(std::move(list)), watch_(std::move(watch)) {}

// The loops use this object, so it must outlive them. Destroying a monitor from one of its own
// subscribers would wait for the very loop that is calling.
Monitor::~Monitor() {
  Stop();
  std::unique_lock lock(lifecycle_mu_);
  loops_done_.wait(lock, [&] { return live_loops_ == 0; });
}

Error Monitor::Refresh(const Context& ctx) {
  std::vector<Event> events;
  std::vector<std::function<void(const Event&)>> subs;
  // Held through Publish, so the events of two refreshes never mix. A subscriber must therefore
  // not call Refresh on the same monitor.
  std::lock_guard refresh_lock(refresh_mu_);
  {
    std::unique_lock lock(mu_);
    // Listing under mu_ keeps ApplyEvent from changing the table between the listing and the swap
    // below. The list function must not call back into methods that take mu_. A failed listing
    // leaves the table as it was and publishes nothing.
    auto listed = list_(ctx);
    if (!listed) return listed.error();
    std::unordered_map<int, Process> table;
    for (Process& p : *listed) {
      if (p.PID <= 0) continue;
      if (p.ProcessName.empty() && !p.ExecutablePath.empty())
        p.ProcessName = BaseName(p.ExecutablePath);
      table[p.PID] = std::move(p);
    }
    for (const auto& [pid, p] : table) {
      // Only the PID decides: with {1, 2} before and {2, 3} now, 3 starts and 1 exits. A PID in
      // both yields no event, though its new record is stored.
      if (!processes_.count(pid)) events.push_back({kEventStart, pid, p});
    }
    for (const auto& [pid, p] : processes_) {
      if (!table.count(pid)) events.push_back({kEventExit, pid, p});
    }
    processes_ = std::move(table);
    // Copying the callbacks lets them run without mu_, so they may call Snapshot, Subscribe or
    // Unsubscribe.
    for (const auto& [id, fn] : subscribers_) subs.push_back(fn);
  }
  Publish(events, subs);
  return nullptr;
}

void Monitor::Publish(const std::vector<Event>& events,
                      const std::vector<std::function<void(const Event&)>>& subs) {
  for (const Event& ev : events) {
    for (const auto& fn : subs) fn(ev);
  }
}

// Merges one pushed event into the table. It does not take refresh_mu_, so subscribers may be
// called here while a Refresh is also publishing.
void Monitor::ApplyEvent(Event ev) {
  if (ev.PID <= 0) return;
  if (ev.Proc.ProcessName.empty() && !ev.Proc.ExecutablePath.empty()) {
    ev.Proc.ProcessName = BaseName(ev.Proc.ExecutablePath);
  }
  if (ev.Proc.PID <= 0) ev.Proc.PID = ev.PID;
  bool publish = false;
  std::vector<std::function<void(const Event&)>> subs;
  {
    std::unique_lock lock(mu_);
    auto it = processes_.find(ev.PID);
    if (ev.Type == kEventExit) {
      if (it != processes_.end()) {
        // An exit event may carry only a PID; the stored record then tells subscribers which
        // process ended.
        if (ev.Proc.ProcessName.empty() && ev.Proc.ExecutablePath.empty()) ev.Proc = it->second;
        processes_.erase(it);
        publish = true;
      }
    } else if (ev.Type == kEventStart) {
      // A start for a known PID replaces the record silently, since its start was already
      // published.
      publish = it == processes_.end();
      processes_[ev.PID] = ev.Proc;
    } else {
      return;
    }
    for (const auto& [id, fn] : subscribers_) subs.push_back(fn);
  }
  if (publish) Publish({ev}, subs);
}

std::vector<Process> Monitor::Snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<Process> out;
  out.reserve(processes_.size());
  for (const auto& [pid, p] : processes_) out.push_back(p);
  return out;
}

// The new subscriber hears only of later changes; Snapshot gives the processes already known. The
// function must not be empty, as Publish calls it unchecked.
std::uint64_t Monitor::Subscribe(std::function<void(const Event&)> fn) {
  std::unique_lock lock(mu_);
  const std::uint64_t id = next_sub_id_++;
  subscribers_[id] = std::move(fn);
  return id;
}

// A publish that has already copied the callbacks may still call this one after the return.
void Monitor::Unsubscribe(std::uint64_t id) {
  std::unique_lock lock(mu_);
  subscribers_.erase(id);
}

bool Monitor::Running() const {
  std::lock_guard lock(lifecycle_mu_);
  return running_;
}

Error Monitor::Start(const Context& ctx) {
  // Runs before anything is started, so an error leaves no loop behind. On an empty table it
  // publishes a start for each listed process.
  RETURN_IF_ERROR(Refresh(ctx));
  Context child;
  std::shared_ptr<tasks::State> stop;
  {
    std::lock_guard lock(lifecycle_mu_);
    if (running_) return nullptr;
    stop = std::make_shared<tasks::State>();
    auto [c, cancel] = context::WithCancel(ctx);
    child = c;
    stop_ = stop;
    cancel_ = cancel;
    running_ = true;
    // Counted before the tasks exist, so the destructor cannot see zero while a loop is about to
    // start.
    live_loops_ += watch_ ? 2 : 1;
  }
  if (watch_) {
    tasks::Go("procwatch-watch", [this, child] {
      WatchLoop(child);
      std::lock_guard lock(lifecycle_mu_);
      --live_loops_;
      // Notified under the lock, so the destructor cannot wake and destroy the condition variable
      // during this call.
      loops_done_.notify_all();
    });
  }
  tasks::Go("procwatch-poll", [this, child, stop] {
    PollLoop(child, stop->Done());
    std::lock_guard lock(lifecycle_mu_);
    // True when the context ended without a Stop; otherwise Stop has already taken both fields.
    if (stop_ == stop) {
      stop_.reset();
      cancel_ = nullptr;
    }
    running_ = false;
    --live_loops_;
    loops_done_.notify_all();
  });
  return nullptr;
}

void Monitor::PollLoop(Context ctx, tasks::Signal stop) {
  // Stop cancels `ctx` as well as raising `stop`, so the ticker wakes for it.
  tasks::Every(ctx, interval_, [&] {
    if (stop.Fired()) return;
    (void)Refresh(ctx);
  });
}

// Signals the loops without waiting for them. Running() stays true until the poll loop has ended,
// and a second call finds nothing to cancel.
void Monitor::Stop() {
  std::shared_ptr<tasks::State> stop;
  context::CancelFunc cancel;
  {
    std::lock_guard lock(lifecycle_mu_);
    stop = std::move(stop_);
    cancel = std::move(cancel_);
    stop_.reset();
    cancel_ = nullptr;
  }
  if (cancel) cancel();
  if (stop) stop->Close();
}

void Monitor::WatchLoop(Context ctx) {
  int count = 0;
  HealthState health;
  const logging::Logger log = logging::Named("processwatch");
  while (true) {
    const auto start = Clock::now();
    const Error err = watch_(ctx, [this](const Event& ev) { ApplyEvent(ev); });
    // Checked before reporting, so a watch ended by Stop counts as neither a failure nor a retry.
    if (ctx.Done()) return;
    const auto lasted = Clock::now() - start;
    // A watch that held for 30 seconds counts as recovered, and the delays begin again at one
    // second.
    if (lasted >= std::chrono::seconds(30)) count = 0;
    const auto delay = EventWatcherRetryDelay(count);
    ++count;
    EventWatcherHealthReport report;
    report.ErrorClass = ClassifyEventWatcherHealthError(err);
    report.ErrorMessage = err ? err.message() : "";
    report.RetryCount = count;
    report.RetryDelay = delay;
    report.WatchDuration = lasted;
    report.StoppedWithError = static_cast<bool>(err);
    health.Report(report);
    const std::string delay_text = logging::DurationText(delay);
    if (err) {
      log.WithError(err).Warnw("process event watcher stopped, retrying", "retry_delay", delay_text,
                               "retry_count", count);
    } else {
      log.Warnw("process event watcher stopped without error, retrying", "retry_delay", delay_text,
                "retry_count", count);
    }
    internal::RetryWait wait;
    {
      std::lock_guard lock(g_seams_mu);
      wait = RetryWaitFn();
    }
    if (!wait(ctx, delay)) return;
  }
}

// Counts 0 to 4 give 1, 2, 4, 8 and 16 seconds; from 5 on it is 30. The early return also keeps
// the doubling from overflowing at large counts.
std::chrono::nanoseconds EventWatcherRetryDelay(int count) {
  std::chrono::nanoseconds d = std::chrono::seconds(1);
  for (int i = 0; i < count; ++i) {
    if (d >= std::chrono::seconds(15)) return std::chrono::seconds(30);
    d *= 2;
  }
  return d;
}

// The first match wins, so the order matters: a failed notification query whose text also says
// "timed out" is a "timeout". New search words must be in lower case, as the message is lowered
// first.
std::string ClassifyEventWatcherHealthError(const Error& err) {
  if (!err) return "stopped_without_error";
  std::string text = err.message();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto any = [&](std::initializer_list<const char*> words) {
    for (const char* w : words) {
      if (text.find(w) != std::string::npos) return true;
    }
    return false;
  };
  if (any({"内存资源不足", "内存不足", "not enough memory", "out of memory"}))
    return "memory_insufficient";
  if (any({"调用已取消", "call cancelled", "call canceled", "0x80041032"})) return "call_cancelled";
  if (any({"timed out", "timeout", "超时", "0x80043001"})) return "timeout";
  if (any({"无效类"})) return "invalid_class";
  if (any({"execute wmi notification query"})) return "exec_query_failed";
  if (any({"意外错误"})) return "unexpected_error";
  return "other";
}

std::map<std::string, FieldValue> APMArgs(const EventWatcherHealthReport& r) {
  // The first 240 code points of the message.
  std::size_t cut = 0;
  int points = 0;
  const std::string& m = r.ErrorMessage;
  // Each pass takes one byte and the UTF-8 continuation bytes after it, so the cut never splits a
  // character.
  while (cut < m.size() && points < 240) {
    ++cut;
    while (cut < m.size() && (static_cast<unsigned char>(m[cut]) & 0xC0) == 0x80) ++cut;
    ++points;
  }
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  return {
      {"watcher", std::string("process_events")},
      {"error_class", r.ErrorClass.empty() ? std::string("unknown") : r.ErrorClass},
      {"error_message", m.substr(0, cut)},
      {"retry_count", static_cast<std::int64_t>(r.RetryCount)},
      {"retry_delay_ms",
       static_cast<std::int64_t>(duration_cast<milliseconds>(r.RetryDelay).count())},
      {"watch_duration_ms",
       static_cast<std::int64_t>(duration_cast<milliseconds>(r.WatchDuration).count())},
      {"stopped_with_error", r.StoppedWithError},
  };
}

// An empty reporter becomes one that does nothing, so HealthState can call it unchecked. Undo
// nested calls in reverse order: after setting A then B, undoing A first and B second leaves A in
// place.
std::function<void()> SetEventWatcherHealthReporter(HealthReporter reporter) {
  if (!reporter) reporter = [](const EventWatcherHealthReport&) {};
  std::unique_lock lock(g_health_mu);
  HealthReporter previous = std::move(Reporter());
  Reporter() = std::move(reporter);
  return [previous] {
    std::unique_lock lock(g_health_mu);
    Reporter() = previous;
  };
}

namespace internal {
RetryWait SetRetryWait(RetryWait wait) {
  std::lock_guard lock(g_seams_mu);
  RetryWait previous = RetryWaitFn();
  RetryWaitFn() = std::move(wait);
  return previous;
}
NowFunc SetHealthClock(NowFunc now) {
  std::lock_guard lock(g_seams_mu);
  NowFunc previous = HealthNow();
  HealthNow() = std::move(now);
  return previous;
}
}  // namespace internal

Result<std::vector<Process>> List(const Context& ctx) {
  ASSIGN_OR_RETURN(const std::vector<procx::Info> infos, procx::List());
  std::vector<Process> out;
  out.reserve(infos.size());
  for (const procx::Info& i : infos) {
    // A context that ends midway discards the entries gathered so far, so Refresh never takes a
    // partial list for the full one.
    if (ctx.Done()) return Fail(ctx.Err());
    out.push_back({i.PID, i.PPID, i.Exe.empty() ? "" : BaseName(i.Exe), i.Exe});
  }
  return out;
}

bool PIDExists(int pid) {
  // To kill(), zero and negative numbers mean process groups, so they must not reach it.
  if (pid <= 0) return false;
  // Signal 0 only tests for the process. EPERM means that it exists but may not be signalled by
  // this user.
  return kill(pid, 0) == 0 || errno == EPERM;
}

// Never destroyed, so process exit does not wait for its loops.
Monitor& Default() {
  static Monitor* m = new Monitor(std::chrono::seconds(10), List, PlatformWatch);
  return *m;
}
Error Start(const Context& ctx) { return Default().Start(ctx); }
void Stop() { Default().Stop(); }
Error Refresh(const Context& ctx) { return Default().Refresh(ctx); }
std::vector<Process> Snapshot() { return Default().Snapshot(); }

}  // namespace lumora::platform::processwatch
