// The runtime side of the library: launches, play sessions and their play
// time per local day, the runtime monitor, the pushes, and the stop.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <shared_mutex>

#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/boltdb/boltdb.h"
#include "core/clock/clock.h"
#include "core/pathx/pathx.h"
#include "core/platformpath/platformpath.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "gamemgr/gamemgr/bundle_launch.h"
#include "gamemgr/gamemgr/local_bundle.h"
#include "gamemgr/gamemgr/local_runtime_launch.h"
#include "local_games/local_gamemgr/internal.h"
#include "platform/execx/command.h"
#include "platform/process_group/process_group.h"
#include "platform/processwatch/directory.h"
#include "platform/processwatch/timed_stop.h"
#include "settings/settings/settings.h"
#include "ui_api/ws/hub.h"

// Ties the starting, watching and stopping of games to one process-wide Runtime, whose tables hold
// own launches, tracking deadlines, open sessions and the last known running states. A monitor
// loop matches the game records against a process snapshot about once a second, replaces the state
// table, opens or finishes sessions to fit, and pushes each change it finds. A plain executable
// also gets a background waiter, which drops its launch on exit and asks for a refresh at once.
// Finished sessions are split into local days and saved under a lock per record, so that lock must
// not be held by a caller that starts or finishes a session. The stop code first uses a launch's
// own stop function and otherwise ends processes found by path or folder.
extern char** environ;

namespace lumora::local_games::local_gamemgr {
namespace repo = records::local_game_repo;
namespace pw = platform::processwatch;
using namespace std::chrono_literals;
using detail::Runtime;
using detail::RuntimeState;
using detail::TheRuntime;

namespace {

constexpr char kSourceLaunch[] = "local_game_launch";
constexpr char kSourceScan[] = "process_scan";

// Starts background work of the library, counted while it runs.
void GoCounted(std::string_view name, std::function<void()> fn) {
  Runtime& g = TheRuntime();
  // Counted before the task is handed over, so the work is already visible in the count when the
  // caller returns.
  g.BackgroundStarted();
  const bool started = core::tasks::Go(name, [fn = std::move(fn)] {
    // The destructor lowers the count after fn has returned, whichever way fn leaves.
    struct Done {
      ~Done() { TheRuntime().BackgroundEnded(); }
    } done;
    fn();
  });
  // The task body never ran, so its Done object cannot take back the count raised above.
  if (!started) g.BackgroundEnded();
}

}  // namespace

// Shared by whoever stops the monitor and by the loop, which polls Stopped() between its steps.
struct RuntimeMonitor::State {
  std::mutex mu;
  bool stopped = false;        // guarded by mu
  context::CancelFunc cancel;  // guarded by mu
};

// The cancel function is moved out under the lock but called after it is released, so whatever it
// triggers may call Stopped() without a deadlock. A second call returns early. It only signals the
// loop and does not wait for a refresh in progress.
void RuntimeMonitor::Stop() {
  context::CancelFunc cancel;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    cancel = std::move(state_->cancel);
  }
  if (cancel) cancel();
}

bool RuntimeMonitor::Stopped() const {
  std::lock_guard lock(state_->mu);
  return state_->stopped;
}

// ---------------------------------------------------------------- hooks

namespace {

// Whether the cleaned `path` has the extension ".app" (any case).
bool HasBundleExtension(std::string_view path) {
  // std::filesystem finds no extension on a path that ends in a slash, which is why the path is
  // cleaned first; lower-casing then lets "Foo.APP" count as well.
  return core::textx::AsciiLower(
             std::filesystem::path(core::pathx::Clean(path)).extension().string()) == ".app";
}

// Whether a record's executable, without the blanks and then the quotes
// around it, names an application bundle.
bool IsBundlePath(std::string_view exe) {
  return HasBundleExtension(core::textx::TrimAny(core::textx::TrimSpace(exe), "\""));
}

// The launch of the local runtime: a plain executable in a process group of
// its own, an application bundle through the system. The library's stop of a
// plain executable ends the group without waiting for it.
Result<Launch> DefaultStartLaunch(const std::string& dir, const std::string& exe,
                                  const std::vector<std::string>& args,
                                  const std::vector<std::string>& extra_env) {
  // Started with a fresh Context, so ending the caller's request does not end the game.
  ASSIGN_OR_RETURN(gamemgr::LocalRuntimeLaunch started,
                   gamemgr::StartLocalRuntimeLaunch(Context(), dir, exe, args, extra_env));
  Launch l;
  l.wait = started.Wait;
  if (std::shared_ptr<platform::process_group::ProcessGroup> g = started.ProcessGroup) {
    // The captured shared_ptr keeps the process group alive for as long as the Launch exists.
    l.stop = [g](const Context&) { return platform::process_group::RequestStop(*g); };
  } else {
    l.stop = started.Stop;
  }
  return l;
}

// Gives the unset hooks below their defaults, so callers can invoke them without a null test. The
// clock comes first because two of the defaults capture it; it is held as a raw pointer and must
// outlive the hooks.
std::shared_ptr<const Hooks> Filled(Hooks h) {
  if (!h.clock) h.clock = &core::clock::Real();
  core::clock::Clock* clock = h.clock;
  if (!h.now_unix) {
    h.now_unix = [clock] {
      return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(clock->WallNow().time_since_epoch())
              .count());
    };
  }
  if (!h.support_root) h.support_root = [] { return core::platformpath::Current().SupportDir; };
  if (!h.channel_text) h.channel_text = [] { return settings::Default().Channel().text; };
  if (!h.start_launch) h.start_launch = DefaultStartLaunch;
  // Until a real hook is set, a store launch or uninstall ends in an error rather than a silent
  // success.
  if (!h.launch_steam) {
    h.launch_steam = [](std::string_view) { return errors::New("steam client is not available"); };
  }
  if (!h.wait_steam_launch) {
    h.wait_steam_launch = [clock](const Context& ctx) -> Error {
      // SleepFor returns false when the context ends first, and the context's error is then passed
      // on; a full wait counts as success.
      if (!clock->SleepFor(ctx, 10s)) return ctx.Err();
      return nullptr;
    };
  }
  if (!h.launch_wegame) {
    h.launch_wegame = [](const Context&, std::string_view) {
      return errors::New("wegame client is not available");
    };
  }
  if (!h.uninstall_steam) {
    h.uninstall_steam = [](std::string_view) {
      return errors::New("steam client is not available");
    };
  }
  if (!h.uninstall_wegame) {
    h.uninstall_wegame = [](const Context&, std::string_view) {
      return errors::New("wegame client is not available");
    };
  }
  if (!h.is_wegame_uninstaller) h.is_wegame_uninstaller = [](std::string_view) { return false; };
  if (!h.open_folder)
    h.open_folder = [](std::string_view d) { return platform::execx::ShellOpenPath(d); };
  if (!h.send_status) {
    // Sends just the id and the running flag, and drops the result of the send, so a failed push
    // does not disturb the caller.
    h.send_status = [](const Context& ctx, const LocalGame& game) {
      apis::lumpc::m::ws::Message_Local_Game_Status_Update push;
      push.set_local_game_id(game.local_game_id);
      push.set_running(game.running);
      (void)ui_api::ws::Send(ctx, apis::lumpc::m::ws::LOCAL_GAME_STATUS_UPDATE, &push);
    };
  }
  if (!h.snapshot) h.snapshot = [] { return pw::Snapshot(); };
  if (!h.refresh_snapshot) h.refresh_snapshot = [](const Context& c) { return pw::Refresh(c); };
  if (!h.pid_exists) h.pid_exists = [](int pid) { return pw::PIDExists(pid); };
  if (!h.list_processes) h.list_processes = [](const Context& c) { return pw::List(c); };
  if (!h.kill_tree) h.kill_tree = [](int pid) { return pw::KillTree(pid); };
  // Zero or negative durations count as unset, so the stop code always works with positive ones
  // and zero cannot be used to mean no waiting.
  if (h.stop_timeout <= std::chrono::nanoseconds(0)) h.stop_timeout = 10s;
  if (h.stop_retry_delay <= std::chrono::nanoseconds(0)) h.stop_retry_delay = 5s;
  return std::make_shared<const Hooks>(std::move(h));
}

std::shared_ptr<const Hooks> CurrentHooks() { return TheRuntime().CurrentHooks(); }

}  // namespace

Hooks GetHooks() { return *CurrentHooks(); }

// Replaces the whole set: a member left empty falls back to its default, not to the value set
// before. Work that already holds the old set goes on with it.
void SetHooks(Hooks hooks) { TheRuntime().SetHooks(Filled(std::move(hooks))); }

namespace detail {

// Allocated once and never deleted, so background tasks still running while the process exits do
// not touch a destroyed object.
Runtime& TheRuntime() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

// ---------------------------------------------------------------- state

std::shared_ptr<const Hooks> Runtime::CurrentHooks() {
  // The defaults are built on first use. Returning a shared_ptr keeps a set valid for its reader
  // even if SetHooks replaces it meanwhile.
  std::lock_guard lock(hooks_mu_);
  if (!hooks_) hooks_ = Filled({});
  return hooks_;
}

void Runtime::SetHooks(std::shared_ptr<const Hooks> hooks) {
  std::lock_guard lock(hooks_mu_);
  hooks_ = std::move(hooks);
}

bool Runtime::HasOwnLaunch(const std::string& id) {
  std::lock_guard lock(playing_mu_);
  return playing_.count(id) > 0;
}

// Expired marks are removed as they are met. With a deadline of 1100, a call at 1099 returns true,
// while one at 1100 erases the mark and returns false.
bool Runtime::TrackingActive(const std::string& id, std::uint64_t now) {
  std::lock_guard lock(playing_mu_);
  auto it = tracking_.find(id);
  if (it == tracking_.end()) return false;
  if (now >= it->second) {
    tracking_.erase(it);
    return false;
  }
  return true;
}

void Runtime::MarkTracking(const std::string& id, std::uint64_t deadline) {
  std::lock_guard lock(playing_mu_);
  tracking_[id] = deadline;
}

void Runtime::ClearTracking(const std::string& id) {
  std::lock_guard lock(playing_mu_);
  tracking_.erase(id);
}

// A newer launch of the same game takes the place of the older one.
void Runtime::SetLaunch(const std::string& id, std::shared_ptr<const Launch> launch) {
  std::lock_guard lock(playing_mu_);
  playing_[id] = std::move(launch);
}

// Unlike SetLaunch this does not overwrite: if the game was launched again while its old launch
// was taken out for a stop, the newer launch stays.
void Runtime::KeepLaunch(const std::string& id, std::shared_ptr<const Launch> launch) {
  std::lock_guard lock(playing_mu_);
  playing_.emplace(id, std::move(launch));
}

void Runtime::EndLaunch(const std::string& id, const std::shared_ptr<const Launch>& launch) {
  std::lock_guard lock(playing_mu_);
  auto it = playing_.find(id);
  // Compares the launch itself and not just the id, so the waiter of an earlier launch cannot
  // remove a later one of the same game.
  if (it != playing_.end() && it->second == launch) playing_.erase(it);
}

// Lookup and removal happen under one lock, so of several concurrent stops only one gets the
// launch. Until it is put back, the game does not count as this library's own launch.
std::shared_ptr<const Launch> Runtime::TakeLaunch(const std::string& id) {
  std::lock_guard lock(playing_mu_);
  auto it = playing_.find(id);
  if (it == playing_.end()) return nullptr;
  std::shared_ptr<const Launch> launch = std::move(it->second);
  playing_.erase(it);
  return launch;
}

// Both marks go under one lock, so no reader sees the launch gone with its tracking mark left
// behind.
void Runtime::ForgetLaunch(const std::string& id) {
  std::lock_guard lock(playing_mu_);
  playing_.erase(id);
  tracking_.erase(id);
}

bool Runtime::HasSession(const std::string& id) {
  std::lock_guard lock(session_mu_);
  auto it = sessions_.find(id);
  // A start of 0 means no session throughout the session table.
  return it != sessions_.end() && it->second != 0;
}

bool Runtime::OpenSession(const std::string& id, std::uint64_t now) {
  std::lock_guard lock(session_mu_);
  // Tested under session_mu_, the lock OpenSessions takes too. Once the finishing flag is set, a
  // session is either opened before that listing and therefore included in it, or refused here.
  if (finishing_.load()) return false;
  auto it = sessions_.find(id);
  if (it != sessions_.end() && it->second != 0) return false;
  sessions_[id] = now;
  return true;
}

void Runtime::DropSession(const std::string& id, std::uint64_t start) {
  std::lock_guard lock(session_mu_);
  auto it = sessions_.find(id);
  // The start time must match, so undoing a failed start cannot drop a session opened later with
  // another start.
  if (it != sessions_.end() && it->second == start) sessions_.erase(it);
}

// Removing the entry while reading it means that of two concurrent finishers only one gets the
// start time, and the play time is added once. The other gets 0.
std::uint64_t Runtime::TakeSession(const std::string& id) {
  std::lock_guard lock(session_mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return 0;
  const std::uint64_t start = it->second;
  sessions_.erase(it);
  return start;
}

std::vector<std::string> Runtime::OpenSessions() {
  std::lock_guard lock(session_mu_);
  std::vector<std::string> ids;
  for (const auto& [id, start] : sessions_) {
    if (!id.empty() && start != 0) ids.push_back(id);
  }
  return ids;
}

bool Runtime::StateRunning(const std::string& id) {
  std::shared_lock lock(states_mu_);
  auto it = states_.find(id);
  return it != states_.end() && it->second.running;
}

int Runtime::ScannedPID(const std::string& id) {
  std::shared_lock lock(states_mu_);
  auto it = states_.find(id);
  // 0 stands for both an unknown game and one running as an own launch, for which no pid is
  // stored.
  return it != states_.end() ? it->second.pid : 0;
}

// An empty state removes the entry.
void Runtime::SetState(const std::string& id, std::optional<RuntimeState> state) {
  std::unique_lock lock(states_mu_);
  if (state) {
    states_[id] = std::move(*state);
  } else {
    states_.erase(id);
  }
}

// Tells whether a game last seen running is absent from the new match, which makes the refresh
// look again before it believes the game has ended.
bool Runtime::AnyMissingFrom(const std::map<std::string, RuntimeState>& next) {
  std::shared_lock lock(states_mu_);
  for (const auto& [id, st] : states_) {
    if (st.running && next.count(id) == 0) return true;
  }
  return false;
}

// The swap happens under one exclusive lock, so readers see either the old table or the new one,
// and the caller gets the old one to compare.
std::map<std::string, RuntimeState> Runtime::ReplaceStates(
    std::map<std::string, RuntimeState> next) {
  std::unique_lock lock(states_mu_);
  std::map<std::string, RuntimeState> old = std::move(states_);
  states_ = std::move(next);
  return old;
}

std::shared_ptr<std::mutex> Runtime::RecordLock(const std::string& id) {
  std::lock_guard lock(locks_mu_);
  // The table holds weak references only. A caller must keep the returned pointer for as long as
  // it holds the mutex; otherwise the entry expires and the next caller gets a different mutex for
  // the same game.
  auto& slot = record_locks_[id];
  std::shared_ptr<std::mutex> m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    // Stored before the sweep below, while m still holds the mutex, so the new entry is not swept
    // away as expired.
    slot = m;
    // Locks nobody holds any more go, so the table stays as small as the
    // number of games being changed at once.
    for (auto it = record_locks_.begin(); it != record_locks_.end();) {
      it = it->second.expired() ? record_locks_.erase(it) : std::next(it);
    }
  }
  return m;
}

std::shared_ptr<RuntimeMonitor> Runtime::Monitor() {
  std::lock_guard lock(monitor_mu_);
  return monitor_;
}

// make runs under monitor_mu_, so it must not ask for the monitor itself. Two concurrent starts
// therefore create one monitor, and the loser gets false.
bool Runtime::InstallMonitor(const std::function<std::shared_ptr<RuntimeMonitor>()>& make) {
  std::lock_guard lock(monitor_mu_);
  if (monitor_) return false;
  monitor_ = make();
  return true;
}

std::shared_ptr<RuntimeMonitor> Runtime::TakeMonitor() {
  std::lock_guard lock(monitor_mu_);
  // A moved-from shared_ptr is empty, so a monitor can be installed again afterwards.
  return std::move(monitor_);
}

// The locks are taken one after another and never nested, so this adds no lock order to respect.
// Hooks and record locks stay, and sessions are dropped without saving their time.
void Runtime::Clear() {
  {
    std::lock_guard lock(playing_mu_);
    playing_.clear();
    tracking_.clear();
  }
  {
    std::lock_guard lock(session_mu_);
    sessions_.clear();
  }
  {
    std::unique_lock lock(states_mu_);
    states_.clear();
  }
  finishing_.store(false);
}

logging::Logger Log() { return logging::Named("service.local_gamemgr"); }

std::shared_ptr<const Hooks> H() { return CurrentHooks(); }

std::uint64_t NowUnix() { return CurrentHooks()->now_unix(); }

// The id is trimmed first, so " a" and "a" share one mutex.
std::shared_ptr<std::mutex> RecordLock(std::string_view raw) {
  return TheRuntime().RecordLock(std::string(core::textx::TrimSpace(raw)));
}

// ---------------------------------------------------------------- days

}  // namespace detail

namespace internal {

// Eight digits, year first, so for four-digit years comparing the strings compares the dates.
// CompactDailySpents and Recent14DSpent rely on that.
std::string LocalDay(std::uint64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

namespace {
// The first instant of the local day after the one holding `t`.
std::uint64_t NextLocalMidnight(std::uint64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  // mktime normalises the fields, so day 32 of January becomes 1 February.
  tm.tm_mday += 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // -1 lets mktime work out daylight saving for the new day, so a day of 23 or 25 hours still ends
  // at its real midnight.
  tm.tm_isdst = -1;
  const time_t next = mktime(&tm);
  // Covers a failed mktime (-1) and a result not after t. Moving on by a day's worth of seconds
  // guarantees progress, without which the split loop would never end.
  if (next <= tt) return t + 86400;
  return static_cast<std::uint64_t>(next);
}
}  // namespace

// Cuts the span from start up to, but not including, end at each local midnight. A session from
// 22:30 to 01:15 gives 5400 seconds for the first day and 4500 for the second, barring a clock
// change. If start is not before end, the result is empty.
std::vector<DailySpent> SplitSpentByLocalDay(std::uint64_t start, std::uint64_t end) {
  std::vector<DailySpent> out;
  std::uint64_t cur = start;
  while (cur < end) {
    const std::uint64_t piece_end = std::min(NextLocalMidnight(cur), end);
    const std::uint64_t secs = piece_end - cur;
    if (secs >= 1) out.push_back({LocalDay(cur), secs});
    cur = piece_end;
  }
  return out;
}

// Adds up entries of the same day and drops those with no day or no time. The map also leaves the
// result sorted from the oldest day to the newest.
std::vector<DailySpent> CompactDailySpents(std::vector<DailySpent> entries) {
  std::map<std::string, std::uint64_t> by_day;
  for (DailySpent& d : entries) {
    if (d.day.empty() || d.spent == 0) continue;
    by_day[d.day] += d.spent;
  }
  std::vector<DailySpent> out;
  out.reserve(by_day.size());
  for (auto& [day, spent] : by_day) out.push_back({day, spent});
  return out;
}

std::uint64_t Recent14DSpent(const std::vector<DailySpent>& entries, std::uint64_t now) {
  if (now == 0) now = detail::NowUnix();
  const time_t t = static_cast<time_t>(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  // Thirteen days back plus today makes 14 local days: on the 20th the cutoff is the 7th, and the
  // days from the 7th to the 20th are summed. mktime handles a day number that falls below 1.
  tm.tm_mday -= 13;
  tm.tm_hour = 12;  // away from clock changes
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const time_t cut = mktime(&tm);
  const std::string cutoff = LocalDay(static_cast<std::uint64_t>(cut));
  std::uint64_t sum = 0;
  for (const DailySpent& d : entries) {
    // The cutoff day itself counts; there is no upper bound, so days after now would be added too.
    if (d.day >= cutoff) sum += d.spent;
  }
  return sum;
}

// Picks the folder whose processes count as the game's: the bundle itself if the executable is
// one, else the install folder, else the executable's parent. An empty result means there is
// nothing to match by.
std::string RuntimeMatchDir(const Record& r) {
  const std::string exe(core::textx::TrimSpace(
      core::textx::TrimAny(core::textx::TrimSpace(r.executable_path), "\"")));
  if (!exe.empty() && HasBundleExtension(exe)) return exe;
  const std::string dir(core::textx::TrimSpace(r.install_dir));
  if (!dir.empty()) return dir;
  const std::string raw(core::textx::TrimSpace(r.executable_path));
  if (!raw.empty()) return std::filesystem::path(core::pathx::Clean(raw)).parent_path().string();
  return "";
}

}  // namespace internal

namespace detail {
namespace {

bool HasOwnLaunch(const std::string& id) { return TheRuntime().HasOwnLaunch(id); }

bool TrackingActive(const std::string& id, std::uint64_t now) {
  return TheRuntime().TrackingActive(id, now);
}

struct Match {
  bool running = false;
  RuntimeState state;
};

// A process's executable in the form the path tests compare, made once per
// refresh instead of once per record.
struct Prepared {
  // Points into the list given to Prepare, which must outlive the prepared entries.
  const pw::Process* p = nullptr;
  std::string key;  // the cleaned path; empty for none
  bool windows = false;
};

std::string_view Unquoted(std::string_view s) {
  return core::textx::TrimSpace(core::textx::TrimAny(s, "\""));
}

std::vector<Prepared> Prepare(const std::vector<pw::Process>& processes) {
  std::vector<Prepared> out;
  out.reserve(processes.size());
  for (const pw::Process& p : processes) {
    Prepared one;
    one.p = &p;
    const std::string_view raw = Unquoted(p.ExecutablePath);
    if (!raw.empty()) {
      one.windows = pw::LooksLikeWindowsPath(raw);
      // Windows-style paths get no key; they are compared through the pw functions instead.
      if (!one.windows) one.key = pw::internal::CleanSlashPath(raw);
    }
    out.push_back(std::move(one));
  }
  return out;
}

// Decides whether one game runs, trying the strongest evidence first: an own launch, then the
// exact executable, then any process inside the game's folder.
Match MatchOne(const Record& r, const std::vector<Prepared>& processes, std::uint64_t now,
               const Hooks& h) {
  Match m;
  const std::string& id = r.local_game_id;
  if (id.empty()) return m;
  if (HasOwnLaunch(id)) {
    m.running = true;
    // An own launch counts as running without looking at the processes; pid 0 marks that none was
    // matched.
    m.state = {true, 0, "", kSourceLaunch};
    return m;
  }
  const bool store = r.provider == Provider::kSteam || r.provider == Provider::kWegame;
  // Store games are matched at any time, other games only shortly after a launch or during an open
  // session. So a plain launcher that starts the real game and exits keeps its session, as the
  // scan can still find the game, while a program merely started from a known folder opens none.
  if (!store && !TrackingActive(id, now) && !HasSession(id)) return m;
  const std::string_view exe = Unquoted(r.executable_path);
  if (!exe.empty()) {
    const bool exe_windows = pw::LooksLikeWindowsPath(exe);
    const std::string exe_key = exe_windows ? "" : pw::internal::CleanSlashPath(exe);
    // The whole list is searched for the exact executable before the folder is tried, so a helper
    // process listed earlier does not win over the game itself.
    for (const Prepared& p : processes) {
      if (p.p->ExecutablePath.empty()) continue;
      // Prepared keys compare directly; if either side looks like a Windows path, the slower
      // general comparison is used.
      const bool same = (p.windows || exe_windows)
                            ? pw::ExecutablePathsEqual(p.p->ExecutablePath, r.executable_path)
                            : p.key == exe_key;
      if (same) {
        m.running = true;
        m.state = {true, p.p->PID, p.p->ProcessName, kSourceScan};
        return m;
      }
    }
  }
  const std::string dir = internal::RuntimeMatchDir(r);
  // A folder that fails this test is not used for matching, so only an own launch or the exact
  // path can show such a game as running.
  if (dir.empty() || !pw::DirectoryIsSafe(dir)) return m;
  const bool dir_windows = pw::LooksLikeWindowsPath(dir);
  // The closing slash keeps sibling folders apart: with the prefix "/games/foo/",
  // "/games/foo/bin/run" is inside but "/games/foobar/run" is not.
  const std::string prefix = dir_windows ? "" : pw::internal::CleanSlashPath(Unquoted(dir)) + "/";
  for (const Prepared& p : processes) {
    if (p.p->ExecutablePath.empty()) continue;
    const bool inside = (p.windows || dir_windows)
                            ? pw::ExecutableInDirectory(p.p->ExecutablePath, dir)
                            : p.key.size() > prefix.size() && p.key.starts_with(prefix);
    if (!inside) continue;
    // An uninstaller running from the game's folder must not look like the game being played; the
    // search goes on, since the game may come later in the list.
    if (r.provider == Provider::kWegame && h.is_wegame_uninstaller(p.p->ExecutablePath)) continue;
    m.running = true;
    m.state = {true, p.p->PID, p.p->ProcessName, kSourceScan};
    return m;
  }
  return m;
}

std::map<std::string, RuntimeState> MatchAll(const std::vector<Record>& records,
                                             const std::vector<pw::Process>& processes,
                                             const Hooks& h) {
  const std::uint64_t now = h.now_unix();
  const std::vector<Prepared> prepared = Prepare(processes);
  std::map<std::string, RuntimeState> out;
  for (const Record& r : records) {
    Match m = MatchOne(r, prepared, now, h);
    if (m.running) out[r.local_game_id] = std::move(m.state);
  }
  // States whose process has gone since the snapshot was taken are dropped.
  for (auto it = out.begin(); it != out.end();) {
    // Own launches carry pid 0 and are not tested here; their waiter removes them.
    it = (it->second.pid > 0 && !h.pid_exists(it->second.pid)) ? out.erase(it) : std::next(it);
  }
  return out;
}

}  // namespace

bool Running(std::string_view raw) {
  const std::string id(core::textx::TrimSpace(raw));
  if (id.empty()) return false;
  if (TheRuntime().StateRunning(id)) return true;
  // Covers a launch made since the last refresh, which the state table does not show yet.
  return HasOwnLaunch(id);
}

void Push(const Context& ctx, const LocalGame& game) {
  if (game.local_game_id.empty()) return;
  H()->send_status(ctx, game);
}

// ---------------------------------------------------------------- sessions

bool HasSession(std::string_view id) { return TheRuntime().HasSession(std::string(id)); }

// Opens a session and counts the launch, holding the record lock from read to save so that another
// change made under that lock is not overwritten. When there is nothing to open, the record comes
// back as it was read.
Result<Record> SessionStart(const Context& ctx, const std::string& id, std::uint64_t now) {
  Runtime& g = TheRuntime();
  std::shared_ptr<std::mutex> record_lock = RecordLock(id);
  std::lock_guard rl(*record_lock);
  ASSIGN_OR_RETURN(Record r, repo::Get(ctx, id));
  // A start time of 0 would read as no session in the table, so it is refused here.
  if (r.local_game_id.empty() || now == 0 || g.Finishing()) return r;
  // False also means that a session is already open, so a launch seen by two callers raises
  // launch_count once.
  if (!g.OpenSession(id, now)) return r;
  r.last_played_time = now;
  r.launch_count += 1;
  r.updated_time = now;
  if (Error err = repo::Save(ctx, {r}); err) {
    // Without a saved record the session must not stay open; dropping it lets a later refresh try
    // again.
    g.DropSession(id, now);
    return Fail(err);
  }
  return r;
}

// Closes the session and adds its time to the record. Taking the session out first makes repeated
// or concurrent calls harmless: the second finds start 0 and returns.
void SessionFinish(const Context& ctx, const std::string& id, std::uint64_t end) {
  ClearLaunchTracking(id);
  const std::uint64_t start = TheRuntime().TakeSession(id);
  // If the wall clock went back past the start, the session ends without adding time, as the
  // unsigned subtraction below would otherwise wrap to a huge number.
  if (start == 0 || start >= end) return;
  const std::uint64_t seconds = end - start;
  std::shared_ptr<std::mutex> record_lock = RecordLock(id);
  std::lock_guard rl(*record_lock);
  Result<Record> got = repo::Get(ctx, id);
  if (!got) {
    Log()
        .WithError(got.error())
        .Warnw("local game play session lost", "local_game_id", id, "error", got.error().message(),
               "seconds", seconds);
    return;
  }
  Record r = std::move(*got);
  r.spent += seconds;
  std::vector<DailySpent> all = r.daily_spents;
  for (DailySpent& d : internal::SplitSpentByLocalDay(start, end)) all.push_back(std::move(d));
  // New pieces merge with the stored days: 600 seconds already noted for a day plus a piece of 300
  // leave one entry of 900.
  r.daily_spents = internal::CompactDailySpents(std::move(all));
  r.recent_14d_spent = internal::Recent14DSpent(r.daily_spents, end);
  r.updated_time = end;
  // The session is already out of the table, so a failed save is not retried; the log line keeps
  // the number of seconds.
  if (Error err = repo::Save(ctx, {r}); err) {
    Log().WithError(err).Warnw("save local game play session failed", "local_game_id", id, "error",
                               err.message(), "seconds", seconds);
  }
}

// ---------------------------------------------------------------- marks

void MarkLaunchTracking(const std::string& id) {
  TheRuntime().MarkTracking(id, NowUnix() + kLaunchTrackingSeconds);
}

void ClearLaunchTracking(const std::string& id) { TheRuntime().ClearTracking(id); }

// Changes the state table and nothing else: no push is sent and no session is opened or finished.
void SetRunning(const std::string& id, bool running, int pid, std::string process_name,
                std::string source) {
  std::optional<RuntimeState> state;
  if (running) state = RuntimeState{true, pid, std::move(process_name), std::move(source)};
  TheRuntime().SetState(id, std::move(state));
}

// Forgets the game at once. An open session is discarded and its time is not added to the record,
// so call SessionFinish first where the time should be kept.
void StopTracking(const std::string& id) {
  Runtime& g = TheRuntime();
  g.ForgetLaunch(id);
  SetRunning(id, false, 0, "", "");
  (void)g.TakeSession(id);
}

// ---------------------------------------------------------------- launch

namespace {

Error RefreshNow(const Context& ctx, std::string_view reason);
bool MonitorExists();

void ExitWaiter(std::string id, std::shared_ptr<const Launch> launch) {
  if (launch->wait) (void)launch->wait(Context());
  // Must come before the refresh, since a launch still in the table would make the match report
  // the game as running.
  TheRuntime().EndLaunch(id, launch);
  if (MonitorExists()) {
    Error err = RefreshNow(Context(), "local-launch-exit");
    // A successful refresh has already finished the session and pushed the change, or kept the
    // game running because another of its processes was found.
    if (!err) return;
    Log().WithError(err).Warnw("refresh local game runtime after launched process exited failed",
                               "local_game_id", id, "error", err.message());
  }
  // With no monitor, or after a failed refresh, the waiter closes the session itself.
  SessionFinish(Context(), id, NowUnix());
  SetRunning(id, false, 0, "", "");
  Result<Record> r = repo::Get(Context(), id);
  if (!r) return;
  // The running flag is read again rather than sent as false, because the game may have been
  // launched anew in the meantime.
  Push(Context(), ToLocalGame(*r, Running(id)));
}

}  // namespace

// Starts the program and records it as an own launch. No session is opened here; a running monitor
// does that on its next refresh, because an own launch counts as running.
Error StartLocalExecutable(const Context&, const std::string& id, const std::string& install_dir,
                           const std::string& raw_exe, const std::vector<std::string>& args) {
  const std::string exe(core::textx::TrimSpace(raw_exe));
  if (exe.empty()) return api_errors::ErrInvalidArguments;
  std::string dir(core::textx::TrimSpace(install_dir));
  if (dir.empty()) dir = std::filesystem::path(core::pathx::Clean(exe)).parent_path().string();
  const std::shared_ptr<const Hooks> hp = H();
  const Hooks& h = *hp;
  std::vector<std::string> env = {"LUMORA_GAME_DIR=" + dir,
                                  "LUMORA_PC_CHANNEL=" + h.channel_text()};
  // A failed start returns here, before anything has been recorded that would need undoing.
  ASSIGN_OR_RETURN(Launch launch, h.start_launch(dir, exe, args, env));
  auto shared = std::make_shared<const Launch>(std::move(launch));
  // Recorded before the waiter starts. If the program ended at once in the other order, EndLaunch
  // would find nothing, and the launch recorded afterwards would stay for good.
  TheRuntime().SetLaunch(id, shared);
  GoCounted("local-game-exit-waiter", [id, shared] { ExitWaiter(id, shared); });
  return nullptr;
}

// ---------------------------------------------------------------- monitor

namespace {

bool MonitorExists() { return TheRuntime().Monitor() != nullptr; }

// One full pass: match, swap the state table, open sessions for running games, then finish those
// of ended games and push. The refresh lock lets one pass run at a time, so the monitor's tick and
// an explicit refresh do not mix their old and new tables.
Error Refresh(const Context& ctx, std::string_view reason) {
  Runtime& g = TheRuntime();
  const std::unique_lock refresh_lock = g.RefreshLock();
  const std::shared_ptr<const Hooks> hooks = H();  // one set for the whole refresh
  const Hooks& h = *hooks;
  ASSIGN_OR_RETURN(std::vector<Record> records, repo::List(ctx));
  std::map<std::string, RuntimeState> next = MatchAll(records, h.snapshot(), h);
  // The snapshot may be out of date, so a missing game is matched a second time against a fresh
  // one before its session is ended. If that fails, the first match stands.
  if (g.AnyMissingFrom(next)) {
    if (Error err = h.refresh_snapshot(ctx); err) {
      Log().WithError(err).Warnw("refresh process snapshot for local game runtime failed", "reason",
                                 std::string(reason), "error", err.message());
    } else {
      next = MatchAll(records, h.snapshot(), h);
    }
  }
  std::map<std::string, Record> by_id;
  // Moves the records out, so only by_id may be used from here on.
  for (Record& r : records) by_id[r.local_game_id] = std::move(r);
  const std::map<std::string, RuntimeState> old = g.ReplaceStates(next);
  const std::uint64_t now = h.now_unix();
  if (!g.Finishing()) {
    for (const auto& [id, st] : next) {
      if (!st.running || by_id.count(id) == 0 || HasSession(id)) continue;
      Result<Record> started = SessionStart(ctx, id, now);
      // The game still has no session after a failure, so the next refresh tries again.
      if (!started) {
        Log()
            .WithError(started.error())
            .Warnw("start local game play session from runtime monitor failed", "local_game_id", id,
                   "error", started.error().message());
        continue;
      }
      // Keeps the updated record, so the push below carries the new last-played time and launch
      // count.
      by_id[id] = std::move(*started);
    }
  }
  std::set<std::string> changed;
  // Two passes find both kinds of change: with a and b running before and b and c now, the first
  // adds a and the second adds c.
  for (const auto& [id, st] : old) {
    auto it = next.find(id);
    const bool now_running = it != next.end() && it->second.running;
    if (st.running != now_running) changed.insert(id);
  }
  for (const auto& [id, st] : next) {
    auto it = old.find(id);
    const bool was = it != old.end() && it->second.running;
    if (st.running != was) changed.insert(id);
  }
  for (const std::string& id : changed) {
    auto rec = by_id.find(id);
    if (rec == by_id.end()) continue;
    auto it = next.find(id);
    const bool running = it != next.end() && it->second.running;
    if (!running && HasSession(id)) {
      SessionFinish(ctx, id, now);
      // Read again after the session is saved, so the push shows the play time just added.
      if (Result<Record> again = repo::Get(ctx, id)) rec->second = std::move(*again);
    }
    Push(ctx, ToLocalGame(rec->second, running));
  }
  // Finishes sessions of games that neither table shows as running, for example one that started
  // and ended between two refreshes. The loop above saw no change for those.
  for (auto& [id, rec] : by_id) {
    if (next.count(id) != 0 || changed.count(id) != 0) continue;
    auto it = old.find(id);
    if (it != old.end() && it->second.running) continue;
    if (!HasSession(id)) continue;
    SessionFinish(ctx, id, now);
    if (Result<Record> again = repo::Get(ctx, id)) rec = std::move(*again);
    Push(ctx, ToLocalGame(rec, false));
  }
  return nullptr;
}

// Without a monitor this does nothing and still reports success, so a caller that depends on the
// refresh checks MonitorExists first, as ExitWaiter does.
Error RefreshNow(const Context& ctx, std::string_view reason) {
  if (!MonitorExists()) return nullptr;
  return Refresh(ctx, reason);
}

// Refreshes once at the start and then every second until the context ends or the monitor is
// stopped. A failed refresh is logged and the loop goes on. The clock is read from the hooks once,
// so hooks set later do not change it.
void Loop(Context ctx, std::shared_ptr<RuntimeMonitor> self) {
  core::clock::Clock* clock = H()->clock;
  auto tick = [&](std::string_view reason) {
    if (Error err = Refresh(ctx, reason); err) {
      Log().WithError(err).Warnw("refresh local game runtime failed", "reason", std::string(reason),
                                 "error", err.message());
    }
  };
  if (ctx.Done() || self->Stopped()) return;
  tick("start");
  core::clock::TimePoint next = clock->Now() + 1s;
  while (!ctx.Done() && !self->Stopped()) {
    if (!clock->SleepUntil(ctx, next)) break;
    next += 1s;
    // Ticks missed during a slow refresh are dropped, not caught up. If the tick due at 1.0 runs
    // until 3.5, the one due at 2.0 starts right away, next becomes 3.0, and since that is past it
    // is moved to 4.5.
    if (clock->Now() > next) next = clock->Now() + 1s;
    // Checked again because the stop may have come during the sleep.
    if (ctx.Done() || self->Stopped()) break;
    tick("ticker");
  }
}

}  // namespace

}  // namespace detail

// Does nothing while a monitor is installed, and a stopped one still counts as installed until
// TakeMonitor removes it.
void StartRuntimeMonitor(const Context& stop_ctx) {
  (void)TheRuntime().InstallMonitor([&stop_ctx] {
    auto state = std::make_shared<RuntimeMonitor::State>();
    auto m = std::make_shared<RuntimeMonitor>(state);
    auto [ctx, cancel] = context::WithCancel(stop_ctx);
    // Set before the task starts and before the monitor is published, so Stop finds the cancel
    // function.
    state->cancel = cancel;
    core::tasks::Go("local-game-runtime-monitor", [ctx = ctx, m] { detail::Loop(ctx, m); });
    return m;
  });
}

std::shared_ptr<RuntimeMonitor> CurrentRuntimeMonitor() { return TheRuntime().Monitor(); }

Error RefreshRuntimeNow(const Context& ctx, std::string_view reason) {
  return detail::RefreshNow(ctx, reason);
}

void FinishRunningSessions(const Context& ctx) {
  Runtime& g = TheRuntime();
  // Set before the sessions are listed, so the monitor cannot open a new one for a game that still
  // runs. The flag stays set until Clear.
  g.SetFinishing(true);
  const std::uint64_t now = detail::NowUnix();
  for (const std::string& id : g.OpenSessions()) {
    // One end time is used for all sessions, however long the saves take. No push is sent.
    detail::SessionFinish(ctx, id, now);
    g.ForgetLaunch(id);
    detail::SetRunning(id, false, 0, "", "");
  }
}

bool Finishing() { return TheRuntime().Finishing(); }

// ---------------------------------------------------------------- stop

namespace detail {
namespace {

struct StopResult {
  bool stopped = false;  // guarded by mu
  // Separates a kill that failed from processes that merely need longer: StopRuntime turns the
  // former into an error and reports the latter as false.
  bool kill_failed_with_remaining = false;
  Error err;
};

pw::DirectoryManager StopManager(const Hooks& h) {
  const auto delay = h.stop_retry_delay;
  // A retry delay of 5 s gives a poll every 500 ms and a limit of 2.5 s, so one attempt ends well
  // before the next is due. The tests below catch tiny delays that the division rounds to zero.
  auto poll = delay / 10;
  auto timeout = delay / 2;
  if (poll < std::chrono::nanoseconds(1)) poll = 1ms;
  if (timeout < std::chrono::nanoseconds(1)) timeout = 1ms;
  return pw::DirectoryManager(
      h.list_processes, h.refresh_snapshot, h.kill_tree,
      [] { return static_cast<int>(::getpid()); }, poll, timeout);
}

// Ends the matched processes of a plain executable and their trees; waits
// (on the hooks' clock) until none of them is left.
StopResult StopMatchedProcesses(const Context& ctx, const Record& r, const Hooks& h) {
  Result<std::vector<pw::Process>> listed = h.list_processes(ctx);
  if (!listed) {
    Log()
        .WithError(listed.error())
        .Warnw("stop local game processes failed", "local_game_id", r.local_game_id, "error",
               listed.error().message());
    return {};
  }
  const std::string exe(core::textx::TrimSpace(r.executable_path));
  const int scanned_pid = TheRuntime().ScannedPID(r.local_game_id);
  const int own = static_cast<int>(::getpid());
  const std::string dir = internal::RuntimeMatchDir(r);
  std::vector<pw::Process> matched;
  for (const pw::Process& p : *listed) {
    // This program itself is left out, even if it was started from a matching path.
    if (p.PID == own || p.PID <= 0 || p.ExecutablePath.empty()) continue;
    const bool same = !exe.empty() && pw::ExecutablePathsEqual(p.ExecutablePath, exe);
    // The process the monitor matched by folder, while it still runs from there
    // (its id may belong to another program by now).
    const bool scanned =
        scanned_pid > 0 && p.PID == scanned_pid && pw::ExecutableInDirectory(p.ExecutablePath, dir);
    if (same || scanned) matched.push_back(p);
  }
  // The wait below follows just these pids. With no match the set is empty, and the first
  // successful listing reports the game as stopped.
  std::set<int> pids;
  for (const pw::Process& p : matched) pids.insert(p.PID);
  Error kill_err;
  // Only the topmost matched processes are killed, since kill_tree takes their descendants along.
  for (int pid : pw::RootPIDs(matched)) {
    // The first error is kept, but the remaining trees are still tried.
    if (Error err = h.kill_tree(pid); err && !kill_err) kill_err = err;
  }
  const auto delay = h.stop_retry_delay;
  auto poll = std::max<std::chrono::nanoseconds>(delay / 10, 1ms);
  const auto give_up = h.clock->Now() + std::max<std::chrono::nanoseconds>(delay / 2, 1ms);
  for (;;) {
    // A process counts while the listing shows it with its executable (a
    // zombie left to its parent has none).
    bool remain = false;
    Result<std::vector<pw::Process>> again = h.list_processes(ctx);
    if (!again) {
      // A failed listing proves nothing, so the processes count as still there and success is not
      // reported on it.
      remain = true;
    } else {
      for (const pw::Process& p : *again) {
        if (pids.count(p.PID) != 0 && !p.ExecutablePath.empty()) remain = true;
      }
    }
    if (!remain) return {true, false, nullptr};
    // After a failed kill there is one look and no waiting, as more time would not end a process
    // that was never killed.
    if (kill_err || h.clock->Now() >= give_up || ctx.Done()) break;
    if (!h.clock->SleepFor(ctx, poll)) break;
  }
  Log().Warnw("local game process remains after stop", "local_game_id", r.local_game_id, "error",
              kill_err ? kill_err.message() : std::string("processes remain"));
  return {false, static_cast<bool>(kill_err), nullptr};
}

// Makes a single stop attempt. An own launch with a stop function is ended through it and nothing
// else is tried; otherwise the processes are looked up.
StopResult StopOnce(const Context& ctx, const Record& r) {
  const std::shared_ptr<const Hooks> hooks = H();
  const Hooks& h = *hooks;
  std::shared_ptr<const Launch> launch = TheRuntime().TakeLaunch(r.local_game_id);
  if (launch && launch->stop) {
    Error err = launch->stop(ctx);
    // A bundle mismatch is treated as stopped, so the launch is not put back in the table.
    if (!err || errors::Is(err, gamemgr::ErrMacOSAppBundleMismatch)) return {true, false, nullptr};
    // The game still runs: it stays tracked as this library's launch.
    TheRuntime().KeepLaunch(r.local_game_id, launch);
    Log().WithError(err).Warnw("stop local game launch failed", "local_game_id", r.local_game_id,
                               "error", err.message());
    return {false, false, nullptr};
  }
  const std::string dir = internal::RuntimeMatchDir(r);
  if (!pw::DirectoryIsSafe(dir)) {
    Log().Warnw("skip local game stop because install dir is not safe", "local_game_id",
                r.local_game_id, "install_dir", dir);
    return {};
  }
  // Store games and bundles lose every process in their folder. For a plain executable only its
  // own processes are ended, since its folder may hold other programs.
  if (r.provider != Provider::kSteam && r.provider != Provider::kWegame &&
      !IsBundlePath(r.executable_path)) {
    return StopMatchedProcesses(ctx, r, h);
  }
  Error err = StopManager(h).StopProcessesInDirectory(ctx, dir);
  if (!err) return {true, false, nullptr};
  if (errors::Is(err, pw::ErrProcessesRemain)) {
    Log().WithError(err).Warnw("local game process remains after stop", "local_game_id",
                               r.local_game_id, "error", err.message());
    // The typed error tells whether a kill failed or the processes were just slow to go.
    const auto* dse = errors::As<pw::DirectoryStopError>(err);
    return {false, dse != nullptr && static_cast<bool>(dse->kill_error()), nullptr};
  }
  Log().WithError(err).Warnw("stop local game processes failed", "local_game_id", r.local_game_id,
                             "error", err.message());
  return {};
}

// Repeats StopOnce every retry delay until it succeeds, the caller gives up or the time limit is
// reached. Only the time limit leads to the final check below.
Result<bool> StopStoreGame(const Context& caller, const Record& r) {
  const std::shared_ptr<const Hooks> hooks = H();
  const Hooks& h = *hooks;
  const pw::TimedStop stop = pw::RunTimedStop(
      caller, *h.clock, h.stop_retry_delay, h.stop_timeout,
      [r](const Context& actx) {
        // The record is captured by value, so an attempt does not depend on the caller's
        // reference.
        StopResult res = StopOnce(actx, r);
        return pw::StopAttempt{res.stopped, res.kill_failed_with_remaining, std::move(res.err)};
      },
      "local-game-stop-attempt");
  switch (stop.outcome) {
    case pw::TimedStop::Outcome::kCallerDone: return Fail(stop.err);
    case pw::TimedStop::Outcome::kStopped: return true;
    case pw::TimedStop::Outcome::kFailed: return Fail(stop.err);
    case pw::TimedStop::Outcome::kTimeUp: break;
  }
  // The final check.
  if (Error err = RefreshNow(Context(), "stop-final"); err) {
    Log().WithError(err).Warnw("refresh local game runtime after stop timeout failed",
                               "local_game_id", r.local_game_id, "error", err.message());
    return false;
  }
  if (!Running(r.local_game_id)) return true;
  if (stop.kill_failed) return Fail(ErrStopLocalGameProcessFailed);
  return false;
}

}  // namespace

// True means stopped, false that the game still runs or could not be handled, and an error that a
// kill failed or the stop was broken off. Store games are retried up to the stop timeout; others
// get one attempt.
Result<bool> StopRuntime(const Context& ctx, const Record& r) {
  if (r.provider == Provider::kSteam || r.provider == Provider::kWegame) {
    return StopStoreGame(ctx, r);
  }
  StopResult res = StopOnce(ctx, r);
  if (res.err) return Fail(res.err);
  if (res.stopped || !res.kill_failed_with_remaining) return res.stopped;
  return Fail(ErrStopLocalGameProcessFailed);
}

}  // namespace detail

namespace internal {

// Runs the monitor's matching on a given process list without storing states, opening sessions or
// pushing. Own launches appear with pid 0.
std::vector<std::pair<std::string, int>> MatchRuntime(const std::vector<Record>& records,
                                                      const std::vector<pw::Process>& processes) {
  const std::shared_ptr<const Hooks> hooks = detail::H();
  const Hooks& h = *hooks;
  std::vector<std::pair<std::string, int>> out;
  for (auto& [id, st] : detail::MatchAll(records, processes, h)) out.emplace_back(id, st.pid);
  return out;
}

std::size_t BackgroundWork() { return TheRuntime().Background(); }

// Counts own launches only; a game that was merely found by the process scan gives false.
bool Launched(std::string_view id) {
  return TheRuntime().HasOwnLaunch(std::string(core::textx::TrimSpace(id)));
}

void Reset() {
  Runtime& g = TheRuntime();
  // The monitor is stopped before the tables are cleared, so its loop starts no further refresh
  // that would fill them again.
  if (std::shared_ptr<RuntimeMonitor> m = g.TakeMonitor()) m->Stop();
  g.Clear();
}

}  // namespace internal
}  // namespace lumora::local_games::local_gamemgr
