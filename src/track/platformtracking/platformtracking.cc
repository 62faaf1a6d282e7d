/*
 * Uploads the install status of two game clients as one pair, only when it differs from the last
 * pair and no sooner than the spacing allows. Requests share one background task that reads both
 * clients; a change inside the spacing is kept pending until a clock timer posts its report.
 * Observed statuses do not upload by themselves: a change outdates readings in progress and may
 * ask for a new refresh. Each state block has its own mutex, and readers and uploads run with none
 * of them held.
 */
#include "track/platformtracking/platformtracking.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/tasks/tasks.h"
#include "settings/settings/settings.h"
#include "track/track/track.h"

namespace lumora::track::platformtracking {
namespace {

using core::clock::Clock;
using core::clock::TimePoint;
constexpr auto kSpacing = std::chrono::seconds(60);

struct StatusState {
  std::mutex mu;
  std::string steam;  // known statuses; "" until known
  std::string epic;
  // Raised when an observation changes a status and by `Reset`; a report read under an older
  // number is dropped.
  std::uint64_t generation = 0;
  std::string last_pair;  // "steam:epic"
  std::optional<TimePoint> last_at;
  std::string pending_steam;
  std::string pending_epic;
  bool pending = false;
  bool timer_armed = false;
  core::clock::Alarm timer;  // the armed timer of the clock
  bool stopped = false;      // Stop: no more timers
  std::uint64_t epoch = 0;   // ends timers of a reset
};

struct RefreshState {
  std::mutex mu;
  // Stays set after the first request, until `Reset`; before it, observations only store the
  // status.
  bool requested = false;
  bool running = false;
  bool again = false;
};

struct Hooks {
  std::mutex mu;
  StatusReader steam;
  StatusReader epic;
  Clock* clock = &core::clock::Real();
  std::function<std::string()> user_id;
  internal::UploadFn upload;
};

StatusState& St() {
  static StatusState* s = new StatusState();
  return *s;
}
RefreshState& Rf() {
  static RefreshState* s = new RefreshState();
  return *s;
}
Hooks& H() {
  static Hooks* h = new Hooks();
  return *h;
}
std::atomic<std::uint64_t> g_requests{0};
std::atomic<int> g_timer_tasks{0};  // timer reports posted and not finished

Clock& TheClock() {
  std::lock_guard lock(H().mu);
  return *H().clock;
}

// Folds running states into "installed", so starting or closing a client is no change. A failed
// read and any other text give "unknown".
std::string InstallStatus(const Result<std::string>& text) {
  if (!text) return "unknown";
  if (*text == "running" || *text == "installed" || *text == "not_running") return "installed";
  if (*text == "not_installed") return "not_installed";
  return "unknown";
}

std::string Read(bool steam) {
  StatusReader reader;
  {
    std::lock_guard lock(H().mu);
    reader = steam ? H().steam : H().epic;
  }
  if (!reader) return "unknown";
  return InstallStatus(reader());
}

void Upload(const std::string& steam, const std::string& epic) {
  internal::UploadFn upload;
  std::function<std::string()> user_id;
  Clock* clock;
  {
    std::lock_guard lock(H().mu);
    upload = H().upload;
    user_id = H().user_id;
    clock = H().clock;
  }
  const std::string ts = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock->WallNow().time_since_epoch())
          .count());
  const std::string user = user_id ? user_id() : settings::Default().UserID();
  if (upload) {
    upload(steam, epic, ts, user);
    return;
  }
  std::vector<EventOption> options{WithField("event_trigger_ts", ts)};
  if (!user.empty()) options.push_back(WithField("user_id", user));
  UploadAPMEvent("gamePlatformClientsInstallStatus",
                 {{"steam_install_status", steam}, {"epic_install_status", epic}}, options);
}

void TimerFired(std::uint64_t epoch) {
  StatusState& s = St();
  std::string steam, epic;
  {
    std::lock_guard lock(s.mu);
    // A timer from before a `Reset` may already be posted when it is cancelled; its old epoch ends
    // it here.
    if (epoch != s.epoch) return;
    s.timer_armed = false;
    if (!s.pending) return;
    s.pending = false;
    const std::string pair = s.pending_steam + ":" + s.pending_epic;
    if (pair == s.last_pair) return;
    s.last_pair = pair;
    // Takes the hooks' mutex while holding the status one; the reverse order must not occur
    // anywhere, or two threads could deadlock.
    s.last_at = TheClock().Now();
    steam = s.pending_steam;
    epic = s.pending_epic;
  }
  Upload(steam, epic);
}

void ReportPair(const std::string& steam, const std::string& epic, std::uint64_t generation) {
  StatusState& s = St();
  Clock& clock = TheClock();
  {
    std::lock_guard lock(s.mu);
    if (generation != s.generation) return;  // overtaken by an observation
    s.steam = steam;
    s.epic = epic;
    const std::string pair = steam + ":" + epic;
    // Back at the uploaded pair: a change still waiting is void, and an armed timer will find
    // nothing pending.
    if (pair == s.last_pair) {
      s.pending = false;
      return;
    }
    const TimePoint now = clock.Now();
    // With an upload at 0 s, a change at 20 s arms the timer for 60 s; another at 45 s only
    // replaces the pending pair.
    if (s.last_at && now - *s.last_at < kSpacing) {
      s.pending_steam = steam;
      s.pending_epic = epic;
      s.pending = true;
      if (!s.timer_armed && !s.stopped) {
        s.timer_armed = true;
        const std::uint64_t epoch = s.epoch;
        // The clock's timer only posts the report: its thread must not block.
        s.timer = clock.At(*s.last_at + kSpacing, [epoch] {
          // Counted before posting, so `RefreshIdle` does not see zero between the timer and its
          // task.
          g_timer_tasks.fetch_add(1);
          if (!tasks::Go("client-status-timer", [epoch] {
                TimerFired(epoch);
                g_timer_tasks.fetch_sub(1);
              })) {
            g_timer_tasks.fetch_sub(1);
          }
        });
      }
      return;
    }
    s.last_pair = pair;
    s.last_at = now;
    s.pending = false;
  }
  Upload(steam, epic);
}

void ReportCurrent() {
  std::uint64_t generation;
  {
    std::lock_guard lock(St().mu);
    // The number is taken before the reads. If Steam is read as installed under 4 and an
    // observation then makes it 5, the report is dropped and the observation's own refresh reads
    // again.
    generation = St().generation;
  }
  const std::string steam = Read(true);
  const std::string epic = Read(false);
  ReportPair(steam, epic, generation);
}

void Observe(std::string_view platform, const std::string& status) {
  bool changed = false;
  {
    StatusState& s = St();
    std::lock_guard lock(s.mu);
    std::string* known = platform == "steam" ? &s.steam : platform == "epic" ? &s.epic : nullptr;
    if (known && *known != status) {
      *known = status;
      changed = true;
      ++s.generation;
    }
  }
  bool requested;
  {
    std::lock_guard lock(Rf().mu);
    requested = Rf().requested;
  }
  // Called with both locks released, as the request locks the refresh mutex again and std::mutex
  // is not recursive.
  if (changed && requested) RequestClientInstallStatusRefresh();
}

std::string StatusOfText(std::string_view text) { return InstallStatus(std::string(text)); }

}  // namespace

void RequestClientInstallStatusRefresh() {
  g_requests.fetch_add(1);
  {
    std::lock_guard lock(Rf().mu);
    Rf().requested = true;
    if (Rf().running) {
      // However many requests arrive during a pass, they add one more pass.
      Rf().again = true;
      return;
    }
    Rf().running = true;
  }
  tasks::Go("client-status-refresh", [] {
    for (;;) {
      ReportCurrent();
      // Testing `again` and clearing `running` under one lock loses no request: it is either seen
      // here or finds no running task and starts one.
      std::lock_guard lock(Rf().mu);
      if (Rf().again) {
        Rf().again = false;
        continue;
      }
      Rf().running = false;
      return;
    }
  });
}

void ObserveSteamClientStatus(std::string_view status) { Observe("steam", StatusOfText(status)); }
void ObserveEpicClientStatus(std::string_view status) { Observe("epic", StatusOfText(status)); }

std::uint64_t RefreshRequests() { return g_requests.load(); }

void Stop() {
  core::clock::Alarm timer;
  {
    std::lock_guard lock(St().mu);
    St().stopped = true;
    St().timer_armed = false;
    St().pending = false;
    timer = St().timer;
    St().timer = {};
  }
  (void)timer.Cancel();
}

void SetClientStatusReaders(StatusReader steam, StatusReader epic) {
  std::lock_guard lock(H().mu);
  H().steam = std::move(steam);
  H().epic = std::move(epic);
}

namespace internal {

void SetClock(core::clock::Clock* clock) {
  std::lock_guard lock(H().mu);
  H().clock = clock ? clock : &core::clock::Real();
}
void SetUserID(std::function<std::string()> fn) {
  std::lock_guard lock(H().mu);
  H().user_id = std::move(fn);
}
void SetUpload(UploadFn fn) {
  std::lock_guard lock(H().mu);
  H().upload = std::move(fn);
}
// An armed timer that has not fired does not count as busy.
bool RefreshIdle() {
  std::lock_guard lock(Rf().mu);
  return !Rf().running && g_timer_tasks.load() == 0;
}

void Reset() {
  core::clock::Alarm timer;
  {
    std::lock_guard lock(St().mu);
    StatusState& s = St();
    timer = s.timer;
    s.timer = {};
    s.stopped = false;
    s.steam.clear();
    s.epic.clear();
    s.last_pair.clear();
    s.last_at.reset();
    s.pending = false;
    s.timer_armed = false;
    ++s.epoch;
    ++s.generation;
  }
  (void)timer.Cancel();
  // `running` is left alone, since a pass in progress clears it itself.
  std::lock_guard lock(Rf().mu);
  Rf().requested = false;
  Rf().again = false;
}

}  // namespace internal
}  // namespace lumora::track::platformtracking
