/*
 * Finds application bundles that may be games and serves the list from a cache shared by the whole
 * process. A request returns a fresh cached list, joins a running scan, or starts a flight: one
 * task that waits out the time budget and a second one that scans. Whichever comes first, result
 * or deadline, closes the flight and wakes its waiters; a scan that ends late may still fill the
 * cache. The cache's mutex guards its fields and the flights' results, and only complete results
 * are stored. Within a scan, each bundle passes through a collector that validates, filters and
 * merges duplicates.
 */
#include "gamemgr/gamemgr/local_candidates.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/logging/logging.h"
#include "core/pathx/pathx.h"
#include "core/tasks/state.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "core/version/version.h"
#include "gamemgr/gamemgr/internal/lower_text.h"
#include "gamemgr/gamemgr/local_bundle.h"
#include "gamemgr/gamemgr/local_executable.h"

namespace lumora::gamemgr {
namespace {

using core::clock::TimePoint;
using core::textx::TrimSpace;

// An entry is still used at exactly 300 s, since the comparison includes the limit.
constexpr auto kCacheTTL = std::chrono::seconds(300);
// Under 30 s after a timeout, callers share the timed-out flight's result instead of starting
// another scan beside the one still running.
constexpr auto kTimedOutJoinWindow = std::chrono::seconds(30);
constexpr auto kDefaultScanBudget = std::chrono::seconds(4);

const logging::Logger& Log() {
  // Never destroyed, so scan tasks still running at process exit can log.
  static const logging::Logger* l = new logging::Logger(logging::Named("gamemgr"));
  return *l;
}

std::string CandidatesLastElement(std::string_view path) { return core::pathx::Base(path); }

std::string WithoutExtension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // Only the last extension goes: "a.b.app" becomes "a.b", and ".app" becomes empty.
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool IsUninstallerName(std::string_view raw) {
  const std::string name = internal::LowerText(TrimSpace(raw));
  // The prefix catches names such as "unins000.exe"; the longer word is searched anywhere, as in
  // "Game Uninstaller". The last test is the Chinese word for uninstall.
  return name.starts_with("unins") || name.find("uninstall") != std::string::npos ||
         name.find("卸载") != std::string::npos;
}

bool IsStoreLauncher(const std::string& path) {
  static constexpr std::array<std::string_view, 7> kLaunchers = {
      "tgp", "steam", "wegame", "xboxpcapp", "tgp_daemon", "tgp_launcher", "gamingservicesui"};
  const std::string stem =
      internal::LowerText(WithoutExtension(std::string(TrimSpace(CandidatesLastElement(path)))));
  // The whole stem must match: "Steam.app" is dropped, "SteamWorld.app" stays.
  return std::find(kLaunchers.begin(), kLaunchers.end(), stem) != kLaunchers.end();
}

bool EqualFold(std::string_view a, std::string_view b) { return internal::EqualFoldText(a, b); }

// Appends the names of `more` that `names` lacks (without regard to case).
void MergeNames(std::vector<std::string>* names, const std::vector<std::string>& more) {
  for (const std::string& n : more) {
    // The spelling that came first is kept; a later one that differs only in case is ignored.
    const bool have = std::any_of(names->begin(), names->end(),
                                  [&](const std::string& m) { return EqualFold(m, n); });
    if (!have) names->push_back(n);
  }
}

std::string CandidateDisplayName(const std::string& path) {
  return std::string(
      TrimSpace(WithoutExtension(std::string(TrimSpace(CandidatesLastElement(path))))));
}

std::vector<std::string> CandidateMatchNames(const std::vector<std::string>& given,
                                             const std::string& target,
                                             const std::string& display) {
  std::vector<std::string> raw = given;
  const std::string cleaned = core::pathx::Clean(target);
  const std::size_t slash = cleaned.rfind('/');
  // The enclosing folder serves as a further name: "/Games/Foo/Run.app" adds "Foo". A target
  // directly below the root, or without any folder, adds none.
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : cleaned.substr(0, slash));
  const std::string folder = CandidatesLastElement(dir);
  if (folder != "." && folder != "/") raw.push_back(folder);
  std::vector<std::string> out;
  for (const std::string& n : raw) {
    const std::string t(TrimSpace(n));
    // The display name is left out because the candidate already carries it as its own.
    if (t.empty() || EqualFold(t, display)) continue;
    MergeNames(&out, {t});
  }
  return out;
}

// One walk's list with its index by key.
class Collector {
 public:
  std::size_t size() const { return list_.size(); }

  // Cheap name checks come before validation. Key, display name and match names are then built
  // from the validated path, not from the one passed in.
  void Add(const std::string& path, const std::vector<std::string>& args, const std::string& source,
           const std::string& name, const std::string& icon,
           const std::vector<std::string>& match_names) {
    // A full list also stops merging: a later duplicate no longer adds its source or names.
    if (list_.size() >= kMaxLocalPCGameCandidates) return;
    if (IsUninstallerName(CandidatesLastElement(path))) return;
    for (const std::string& m : match_names) {
      if (IsUninstallerName(m)) return;
    }
    LocalPCGameExecutableValidation v;
    ValidateLocalPCGameExecutable(path, &v);
    if (!v.valid || IsStoreLauncher(v.executable_path)) return;
    std::string icon_path(TrimSpace(icon));
    if (icon_path.empty()) icon_path = std::string(TrimSpace(v.icon_path));
    const std::vector<std::string> norm_args = NormalizeLocalPCGameLaunchArgs(args);
    const std::string key = LocalPCGameCandidateExecutableKey(v.executable_path, norm_args);
    const std::string display = CandidateDisplayName(v.executable_path);
    const std::vector<std::string> names =
        CandidateMatchNames(match_names, v.executable_path, display);
    // A repeated target keeps the name, type and reason of its first entry. It gains only a new
    // source, new match names, and an icon if it had none.
    if (auto it = index_.find(key); it != index_.end()) {
      LocalPCGameExecutableCandidate& c = list_[it->second];
      if (std::find(c.sources.begin(), c.sources.end(), source) == c.sources.end()) {
        c.sources.push_back(source);
      }
      MergeNames(&c.match_names, names);
      if (c.icon_path.empty()) c.icon_path = icon_path;
      return;
    }
    LocalPCGameExecutableCandidate c;
    c.name = std::string(TrimSpace(name));
    if (c.name.empty()) c.name = display;
    c.executable_path = v.executable_path;
    c.launch_args = norm_args;
    c.type = v.type;
    c.suspicious = v.suspicious;
    c.reason = v.reason;
    c.sources = {source};
    c.match_names = names;
    c.icon_path = icon_path;
    // The size before the append is the new entry's position, so this must precede push_back.
    index_.emplace(key, list_.size());
    list_.push_back(std::move(c));
  }

  // Moves the list out while the index keeps its old positions, so nothing may be added
  // afterwards.
  std::vector<LocalPCGameExecutableCandidate> Take() { return std::move(list_); }

 private:
  std::vector<LocalPCGameExecutableCandidate> list_;
  // Holds positions, not pointers, because growth of the vector moves the entries.
  std::map<std::string, std::size_t> index_;
};

// A reading error and a missing key both give "". The fallback lookup is not used, so a binary
// list costs no extra time here and simply yields no value.
std::string XMLString(const std::string& bytes, std::string_view key) {
  Result<std::optional<std::string>> v = ReadXMLPlistStringValue(bytes, key);
  return v && v->has_value() ? **v : std::string();
}

LocalPCGameCandidateScanResult ScanApplications(const Context& ctx, bool games_only) {
  const internal::CandidateHooks hooks = internal::GetCandidateHooks();
  Collector found;
  const auto stop = [&] {
    // Asked between roots and between entries; one bundle's validation is not interrupted.
    return LocalPCGameContextDone(ctx) || found.size() >= kMaxLocalPCGameCandidates;
  };
  for (const std::string& root : hooks.applications_roots()) {
    if (stop()) break;
    std::vector<std::string> names;
    DIR* dir = ::opendir(root.c_str());
    // A root that is missing or cannot be opened is skipped without an error; a personal
    // Applications folder often does not exist.
    if (dir == nullptr) continue;
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // readdir gives no fixed order. Sorting makes it predictable which bundles are kept when the
    // limit cuts the list.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (stop()) break;
      const std::size_t dot = name.rfind('.');
      if (dot == std::string::npos || internal::LowerText(name.substr(dot)) != ".app") continue;
      const std::string path = core::pathx::Clean(root + "/" + name);
      struct stat st {};
      // lstat does not follow links, so a symbolic link to a bundle is not listed.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      Result<std::string> bytes = ReadMacOSAppBundleInfoPlist(path + "/Contents/Info.plist");
      std::string bundle_name;
      // An unreadable list does not exclude a bundle from the full scan; it only lacks the extra
      // name. With games_only the empty category excludes it.
      if (bytes) {
        bundle_name = XMLString(*bytes, "CFBundleDisplayName");
        if (bundle_name.empty()) bundle_name = XMLString(*bytes, "CFBundleName");
      }
      if (games_only) {
        const std::string category =
            bytes ? internal::LowerText(TrimSpace(XMLString(*bytes, "LSApplicationCategoryType")))
                  : "";
        // Accepts the general category and its subcategories, for example
        // "public.app-category.puzzle-games".
        if (category != "public.app-category.games" && !category.ends_with("-games")) continue;
      }
      // The bundle's own name is passed for matching only; the shown name falls back to the file
      // name. An empty one is dropped later.
      found.Add(path, {}, "applications", "", "", {bundle_name});
    }
  }
  LocalPCGameCandidateScanResult out;
  // Tells whether the context ended, not whether the limit was reached: a list cut at the limit
  // still counts as complete.
  out.partial = LocalPCGameContextDone(ctx);
  out.candidates = found.Take();
  return out;
}

// --- The cache and its flights ---------------------------------------------

struct Flight {
  // Closed once the flight has a result to hand out; waiters then read that result under the
  // mutex.
  core::tasks::State done;
  LocalPCGameCandidateScanResult result;  // guarded by the cache's mutex
  TimePoint timed_out_at{};
  // Set when the scan itself has ended, which may be before or well after `done` is closed.
  bool worker_done = false;
  bool done_closed = false;
  // Nobody waits for this scan's outcome any more: when it ends, it must leave the cached result
  // alone.
  bool abandoned = false;
};

struct Cache {
  std::mutex mu;
  bool has_result = false;
  TimePoint stored_at{};
  LocalPCGameCandidateScanResult result;
  // At most one of the two flights is set: a timeout moves the flight from here to `timed_out`,
  // and a new one starts only when both are empty.
  std::shared_ptr<Flight> in_flight;
  std::shared_ptr<Flight> timed_out;
  // Scans given up on that still run. While it is above zero, a timed-out flight is not replaced,
  // which keeps blocked scans from piling up.
  int abandoned_running = 0;
};

Cache& TheCache() {
  static Cache* c = new Cache();
  return *c;
}

bool Complete(const LocalPCGameCandidateScanResult& r) { return !r.partial && !r.err; }

// Call with the cache's mutex held; it guards the flag that keeps `done` from being closed twice.
void CloseOnce(Flight& f) {
  if (f.done_closed) return;
  f.done_closed = true;
  f.done.Close();
}

void FinishNormally(Cache& c, const std::shared_ptr<Flight>& f,
                    const LocalPCGameCandidateScanResult& result, TimePoint now) {
  std::lock_guard lock(c.mu);
  if (c.in_flight != f) return;
  f->result = result;
  // A partial or failed result goes to the waiters but is not stored, so an earlier complete list
  // survives and the next call scans again if that has expired.
  if (Complete(result)) {
    c.result = result;
    c.stored_at = now;
    c.has_result = true;
  }
  c.in_flight.reset();
  CloseOnce(*f);
}

void FinishTimedOut(Cache& c, const std::shared_ptr<Flight>& f, TimePoint now) {
  std::lock_guard lock(c.mu);
  if (c.in_flight != f) return;
  c.in_flight.reset();
  // The scan may have ended between the flight's last look at the handoff and this lock. Its real
  // result is then used instead of a substitute.
  if (f->worker_done) {
    if (Complete(f->result)) {
      c.result = f->result;
      c.stored_at = now;
      c.has_result = true;
    }
  } else {
    LocalPCGameCandidateScanResult substitute;
    // Waiters get the last complete list, whatever its age, or an empty one. Marked partial, it
    // can never be stored as if it were fresh.
    if (c.has_result) substitute.candidates = c.result.candidates;
    substitute.partial = true;
    f->result = std::move(substitute);
    f->timed_out_at = now;
    c.timed_out = f;
  }
  CloseOnce(*f);
}

// Three cases: an abandoned flight only lowers the counter, a timed-out one may still fill the
// cache, and one still in flight is left for its own task to finish.
void WorkerEnded(Cache& c, const std::shared_ptr<Flight>& f, LocalPCGameCandidateScanResult result,
                 TimePoint now) {
  std::lock_guard lock(c.mu);
  f->worker_done = true;
  f->result = std::move(result);
  if (f->abandoned) {
    // Held at zero because a reset clears the counter while the scans it counted, or did not
    // count, may still run.
    c.abandoned_running = std::max(0, c.abandoned_running - 1);
    return;
  }
  if (c.timed_out == f) {
    if (Complete(f->result)) {
      c.result = f->result;
      c.stored_at = now;
      c.has_result = true;
    }
    // Cleared even after a partial result, so the next call need not wait out the join window.
    c.timed_out.reset();
  }
}

LocalPCGameCandidateScanResult RunScan(const internal::CandidateHooks& hooks, const Context& ctx) {
  LocalPCGameCandidateScanResult r;
  // An exception must not escape: the flight would get no result from this scan. It becomes an
  // empty, partial result, which is never cached.
  try {
    r = hooks.scan(ctx);
  } catch (const std::exception& e) {
    Log().Warnw("local pc game candidate scan panic recovered", "panic", std::string(e.what()));
    r = LocalPCGameCandidateScanResult{{}, nullptr, true};
  } catch (...) {
    Log().Warnw("local pc game candidate scan panic recovered", "panic", std::string("unknown"));
    r = LocalPCGameCandidateScanResult{{}, nullptr, true};
  }
  // Sorted without regard to case; entries with equal names keep the scan's order.
  std::stable_sort(
      r.candidates.begin(), r.candidates.end(),
      [](const LocalPCGameExecutableCandidate& a, const LocalPCGameExecutableCandidate& b) {
        return internal::LowerText(a.name) < internal::LowerText(b.name);
      });
  return r;
}

// The result that the scanning task hands to the flight's task.
struct Handoff {
  std::mutex mu;
  std::optional<LocalPCGameCandidateScanResult> result;
};

void RunFlight(const std::shared_ptr<Flight>& f) {
  Cache& c = TheCache();
  const internal::CandidateHooks hooks = internal::GetCandidateHooks();
  core::clock::Clock& clock = *hooks.clock;
  const TimePoint deadline = clock.Now() + hooks.scan_budget;
  // Two contexts: one tells the scan to stop, the other cuts the flight's sleep short when the
  // scan is done. Neither belongs to a caller, so a caller that gives up does not end the scan for
  // others.
  auto [scan_ctx, end_scan] = context::WithCancel(Context());
  auto [wake_ctx, wake] = context::WithCancel(Context());
  auto handoff = std::make_shared<Handoff>();
  // After a timeout this outlives RunFlight, so it holds its own copies. Only the clock is held by
  // reference and must live longer than the scan.
  auto worker = [f, hooks, scan_ctx = scan_ctx, wake = wake, handoff, &clock] {
    LocalPCGameCandidateScanResult r = RunScan(hooks, scan_ctx);
    {
      std::lock_guard lock(handoff->mu);
      // Stored before the wake call; the other way round, the flight could wake, find nothing and
      // report a timeout.
      handoff->result = r;
    }
    wake();
    WorkerEnded(TheCache(), f, std::move(r), clock.Now());
  };
  // If no task can be started, the scan runs here to its end; the sleep below is then already
  // woken and the budget does not cut it short.
  if (!core::tasks::Go("local-exe-scan", worker)) worker();
  // The budget's end is the scan context's end, before anyone hears of it.
  if (clock.SleepUntil(wake_ctx, deadline)) end_scan();
  std::optional<LocalPCGameCandidateScanResult> got;
  {
    std::lock_guard lock(handoff->mu);
    got = handoff->result;
  }
  // The handoff decides, not the reason for waking: a scan that ends right at the deadline still
  // counts as finished.
  if (got) {
    FinishNormally(c, f, *got, clock.Now());
  } else {
    Log().Warnw("local pc game candidate scan timed out", "reason",
                context::ErrDeadlineExceeded.message());
    FinishTimedOut(c, f, clock.Now());
  }
  end_scan();
  wake();
}

}  // namespace

namespace internal {
namespace {
std::mutex& CandidateHooksMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
CandidateHooks& CandidateHooksSlot() {
  static CandidateHooks* h = new CandidateHooks();
  return *h;
}
std::vector<std::string> DefaultRoots() {
  std::vector<std::string> roots = {"/Applications"};
  Result<std::string> home = core::version::HomeDir();
  // Without a known home folder only the system-wide folder is scanned.
  if (home && !TrimSpace(*home).empty())
    roots.push_back(core::pathx::Clean(*home + "/Applications"));
  return roots;
}
}  // namespace

CandidateHooks GetCandidateHooks() {
  CandidateHooks h;
  {
    std::lock_guard lock(CandidateHooksMu());
    // Copied under the lock and completed outside it. A running flight keeps its copy of the scan,
    // clock and budget when the hooks are replaced.
    h = CandidateHooksSlot();
  }
  if (!h.applications_roots) h.applications_roots = DefaultRoots;
  if (!h.scan) h.scan = ScanLocalPCGameExecutableCandidates;
  if (h.clock == nullptr) h.clock = &core::clock::Real();
  if (h.scan_budget.count() <= 0) h.scan_budget = kDefaultScanBudget;
  return h;
}

void SetCandidateHooks(CandidateHooks hooks) {
  std::lock_guard lock(CandidateHooksMu());
  CandidateHooksSlot() = std::move(hooks);
}

void ResetCandidateCache() {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  // Marked before the pointers are dropped, so that scans started earlier cannot write into the
  // emptied cache when they end.
  if (c.timed_out) c.timed_out->abandoned = true;
  if (c.in_flight) c.in_flight->abandoned = true;
  c.has_result = false;
  c.result = {};
  c.in_flight.reset();
  c.timed_out.reset();
  c.abandoned_running = 0;
}

}  // namespace internal

LocalPCGameCandidateScanResult ScanLocalPCGameExecutableCandidates(const Context& ctx) {
  return ScanApplications(ctx, false);
}

// Walks the folders on each call; the cached list is not involved.
LocalPCGameCandidateScanResult ScanLocalGameListExecutableCandidates(const Context& ctx) {
  return ScanApplications(ctx, true);
}

std::string LocalPCGameCandidateExecutableKey(std::string_view path,
                                              const std::vector<std::string>& args) {
  const std::string cleaned = core::pathx::Clean(TrimSpace(path));
  // A path that cleans to "." names no file and gets no key.
  if (cleaned == ".") return "";
  std::string key = internal::LowerText(cleaned);
  const std::vector<std::string> norm = NormalizeLocalPCGameLaunchArgs(args);
  for (const std::string& a : norm) {
    // Paths and arguments cannot contain a NUL, so {"a b"} and {"a", "b"} get different keys.
    // "/Apps/Foo.app" with " -W " gives "/apps/foo.app", NUL, "-W": only the path loses its case.
    key += '\0';
    key += a;
  }
  return key;
}

// Drops blank arguments and trims the others; order, case and repetitions stay, since they can
// matter to the program.
std::vector<std::string> NormalizeLocalPCGameLaunchArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& a : args) {
    const std::string t(TrimSpace(a));
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

bool LocalPCGameContextDone(const Context& ctx) { return ctx.Done(); }

// `refresh` passes over the cached list but still joins a scan under way, so repeated refreshes
// share one scan.
Result<std::vector<LocalPCGameExecutableCandidate>> ListLocalPCGameExecutableCandidates(
    const Context& ctx, bool refresh) {
  Cache& c = TheCache();
  const internal::CandidateHooks hooks = internal::GetCandidateHooks();
  std::shared_ptr<Flight> flight;
  bool start = false;
  {
    std::lock_guard lock(c.mu);
    const TimePoint now = hooks.clock->Now();
    if (!refresh && c.has_result && now - c.stored_at <= kCacheTTL) return c.result.candidates;
    if (c.in_flight) {
      flight = c.in_flight;
    } else if (c.timed_out) {
      // For a timeout at 0 s, a call at 29 s joins and gets the stored substitute at once; a call
      // at 30 s gives that scan up and starts a new one, unless an earlier abandoned scan still
      // runs.
      if (now - c.timed_out->timed_out_at < kTimedOutJoinWindow || c.abandoned_running > 0) {
        flight = c.timed_out;
      } else {
        c.timed_out->abandoned = true;
        ++c.abandoned_running;
        c.timed_out.reset();
      }
    }
    if (!flight) {
      flight = std::make_shared<Flight>();
      // Published under the lock before the task starts, so simultaneous callers find it and only
      // one starts it.
      c.in_flight = flight;
      start = true;
    }
  }
  // Outside the lock: the fallback runs the flight on this thread, and the flight takes the same
  // mutex.
  if (start && !core::tasks::Go("local-exe-flight", [flight] { RunFlight(flight); })) {
    RunFlight(flight);
  }
  if (!flight->done.Done().Wait(ctx)) return Fail(ctx.Err());
  // Needed although the flight is done, because a late scan can still replace its result.
  std::lock_guard lock(c.mu);
  if (flight->result.err) return Fail(flight->result.err);
  return flight->result.candidates;
}

}  // namespace lumora::gamemgr
