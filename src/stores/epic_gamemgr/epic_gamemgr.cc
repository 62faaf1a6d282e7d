/*
 * Ties Epic namespaces to numeric app IDs stored in the game records, and passes game operations
 * on to a driver. A refresh lists the local games, prunes bindings for namespaces no longer
 * listed, looks up the unbound ones and persists the answers. It runs once at start-up with a
 * bounded wait, then from a monitor task that an install can notify. Namespaces are compared in
 * trimmed, lower-case form, while the driver and the lookup get the trimmed text in its own case.
 * Background tasks are counted so that the destructor can wait for them.
 */
#include "stores/epic_gamemgr/epic_gamemgr.h"
#include "core/textx/textx.h"

#include <algorithm>

#include "apis/clientapi/pcgame/pcgame.pb.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks.h"
#include "records/game_repo/store.h"
#include "server_api/client_api/client_api.h"
#include "stores/mapping_refresh/bindings.h"

namespace lumora::stores::epic_gamemgr {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultInitialWait = 10s;

const logging::Logger& Log() {
  static const logging::Logger& log = *new logging::Logger(logging::Named("service.epic_gamemgr"));
  return log;
}

bool Canceled(const Error& err) { return errors::Is(err, core::context::ErrCanceled); }

// Any part empty (no trimming: a blank part reaches the driver, which
// names it).
Error CheckRef(const epic::AppRef& ref) {
  if (ref.Namespace.empty() || ref.CatalogItemID.empty() || ref.ArtifactID.empty()) {
    return ErrEmptyAppRef;
  }
  return nullptr;
}

// Tells the shared mapping_refresh code how to read, clear and set a namespace in a game record.
// Both key functions normalise, so a stored and a resolved namespace that differ only in case or
// outer spaces are the same key.
const mapping_refresh::Binding<std::string, AppIDMapping>& Bindings() {
  static const auto* b = new mapping_refresh::Binding<std::string, AppIDMapping>{
      .what = "Epic namespace",
      .record_key =
          [](const records::game_repo::Game& g) { return NormalizeNamespace(g.EpicNamespace()); },
      .clear = [](records::game_repo::Game& g) { g.SetEpicNamespace(""); },
      .key_of = [](const AppIDMapping& m) { return NormalizeNamespace(m.ns); },
      .app_id = [](const AppIDMapping& m) { return m.app_id; },
      .bind =
          [](records::game_repo::Game& rec, const AppIDMapping& m, const std::string& key) {
            auto [did, held] = rec.BindEpicNamespace(m.ns);
            if (did) return mapping_refresh::BindOutcome::kChanged;
            // The record already had a namespace. If it is the same one after normalising, nothing
            // needs to change; a different one is kept and the new mapping is skipped.
            if (NormalizeNamespace(held) == key) return mapping_refresh::BindOutcome::kHeld;
            Log().Warnw("skip conflicting Epic namespace mapping", "app_id", m.app_id,
                        "persisted_namespace", held, "resolved_namespace", m.ns);
            return mapping_refresh::BindOutcome::kConflict;
          },
      .duplicate =
          [](const AppIDMapping& m, std::uint64_t persisted, std::uint64_t resolved) {
            Log().Warnw("skip duplicate Epic namespace mapping", "namespace", m.ns,
                        "persisted_app_id", persisted, "resolved_app_id", resolved);
          },
  };
  return *b;
}

}  // namespace

// Gives the form used as a key: " AbC " becomes "abc". It is for comparing and storing in maps,
// not for asking the server.
std::string NormalizeNamespace(std::string_view ns) {
  return mapping_refresh::UnicodeLower(core::textx::TrimmedSpace(ns));
}

// Sends the whole batch in one request. The answer may hold fewer entries than were asked for,
// since those with a blank namespace or app ID 0 are dropped.
LookupFn ServerLookup() {
  return [](const Context& ctx,
            const std::vector<std::string>& batch) -> Result<std::vector<AppIDMapping>> {
    apis::clientapi::pcgame::EpicAppIdsRequest req;
    for (const std::string& ns : batch) req.add_epic_namespaces(ns);
    ASSIGN_OR_RETURN(apis::clientapi::pcgame::EpicAppIdsResponse resp,
                     server_api::client_api::PCGame().EpicAppIds(ctx, req));
    std::vector<AppIDMapping> out;
    for (const auto& m : resp.mappings()) {
      std::string ns = core::textx::TrimmedSpace(m.epic_namespace());
      if (ns.empty() || m.app_id() == 0) continue;
      out.push_back({std::move(ns), m.app_id()});
    }
    return out;
  };
}

Service::Service(Options options) : Manager(std::move(options), RealDriver, ServerLookup) {}

Service::~Service() {
  std::unique_lock lock(tasks_mu_);
  // The tasks hold a pointer to this object. The monitor counts too, so destruction blocks until
  // its schedule has stopped running.
  tasks_cv_.wait(lock, [this] { return tasks_ == 0; });
}

// ------------------------------------------------------------ start-up

void Service::ResetStatus(std::chrono::nanoseconds wait) {
  // Only the first call does the refresh and its wait argument alone counts; callers that arrive
  // meanwhile block here until it is over.
  std::call_once(initial_once_, [&] {
    initial_started_ = true;
    // Zero or a negative wait selects the default rather than no wait.
    if (wait <= std::chrono::nanoseconds::zero()) wait = kDefaultInitialWait;
    // Two separate contexts: rctx ends a refresh that takes too long, and wait_ctx wakes the
    // waiting caller as soon as the refresh is done.
    auto [rctx, cancel_refresh] = core::context::WithCancel(Context());
    auto [wait_ctx, stop_wait] = core::context::WithCancel(Context());
    // Shared with the task because the caller may time out and leave while the task still has to
    // write its result.
    auto result = std::make_shared<std::pair<mapping_refresh::Signal, Error>>();
    {
      // Counted before the task starts, so the destructor cannot see zero while one is about to
      // run.
      std::lock_guard l(tasks_mu_);
      ++tasks_;
    }
    core::tasks::Go("epic-initial-refresh", [this, rctx = rctx, stop_wait = stop_wait, result] {
      // The order matters: the error is stored before the signal is raised, and the signal before
      // the sleeper is woken. Woken earlier, the caller could find the signal down and report a
      // timeout for a finished refresh.
      result->second = RefreshMappings(rctx);
      result->first.Raise();
      stop_wait();
      // Notifying under the lock keeps the destructor from returning, and the condition variable
      // from going, before notify_all is done.
      std::lock_guard l(tasks_mu_);
      --tasks_;
      tasks_cv_.notify_all();
    });
    (void)clock_.SleepUntil(wait_ctx, clock_.Now() + wait);
    // The stored error is read only once the signal is up; before that the task may still be
    // writing it, so the outcome is a deadline error.
    Error outcome = result->first.Raised() ? result->second : core::context::ErrDeadlineExceeded;
    cancel_refresh();
    stop_wait();
    if (outcome) {
      Log().WithError(outcome).Warn("initial Epic namespace refresh incomplete");
    }
    // Raised after a failure or timeout as well, so that those waiting for the initial refresh are
    // not held up by it.
    initial_done_.Raise();
  });
  if (initial_started_) (void)initial_done_.Wait(Context());
}

void Service::StartRefreshMonitor(const Context& ctx) {
  // Only the first call starts a monitor; the context of a later call is not used.
  std::call_once(monitor_once_, [&] {
    {
      std::lock_guard l(tasks_mu_);
      ++tasks_;
    }
    core::tasks::Go("epic-mapping-monitor", [this, ctx] {
      // The inner lambda refers to the task's own copy of ctx, which lives until Run returns.
      schedule_.Run(ctx, mapping_refresh::kNormalPeriod, [this, &ctx] {
        auto [rctx, cancel] = core::context::WithTimeout(ctx, mapping_refresh::kRefreshLimit);
        Error err = RefreshMappings(rctx);
        cancel();
        // Cancellation is an expected end and is not logged; other errors are, and the schedule
        // goes on.
        if (err && !Canceled(err)) {
          Log().WithError(err).Warn("periodic Epic namespace refresh incomplete");
        }
      });
      std::lock_guard l(tasks_mu_);
      --tasks_;
      tasks_cv_.notify_all();
    });
  });
}

void Service::NotifyInstall() { schedule_.Notify(); }

// ------------------------------------------------------------ refresh

Result<Service::Local> Service::LocalGames(
    const std::function<Result<std::vector<epic::Game>>()>& listing) {
  ASSIGN_OR_RETURN(std::vector<epic::Game> games, listing());
  Local out;
  // Keeps one game per normalised namespace, the first listed. For "Foo", " foo " and "Bar", order
  // becomes "Foo", "Bar" and the games are stored under "foo" and "bar".
  for (epic::Game& g : games) {
    std::string trimmed = core::textx::TrimmedSpace(g.Namespace);
    if (trimmed.empty()) continue;
    std::string key = mapping_refresh::UnicodeLower(trimmed);
    if (out.games.count(key)) continue;
    out.games.emplace(std::move(key), std::move(g));
    out.order.push_back(std::move(trimmed));
  }
  return out;
}

Error Service::RefreshMappings(const Context& ctx) {
  // A failed listing returns before Prune, which would otherwise take it for a machine with no
  // games and keep no bindings.
  ASSIGN_OR_RETURN(Local local, LocalGames([this] { return driver_.ListLocal(); }));
  Error prune = Prune(local.order);
  // Runs even when pruning failed, as the two steps do not depend on each other's success; their
  // errors are joined.
  Error resolve = Resolve(ctx, local.order);
  return errors::Join({prune, resolve});
}

Result<std::map<std::string, std::uint64_t>> Service::PersistedAppIDs() {
  return mapping_refresh::BoundAppIDs(store_, Bindings());
}

Error Service::Prune(const std::vector<std::string>& order) {
  // Holds normalised keys because the binding's record_key yields that form; raw text would fail
  // to match the records.
  std::set<std::string> keep;
  for (const std::string& ns : order) {
    std::string key = NormalizeNamespace(ns);
    if (!key.empty()) keep.insert(std::move(key));
  }
  return mapping_refresh::PruneBindings(store_, keep, Bindings());
}

Error Service::Resolve(const Context& ctx, const std::vector<std::string>& order) {
  std::map<std::string, std::string> wanted;  // normalised -> trimmed
  for (const std::string& ns : order) {
    std::string trimmed = core::textx::TrimmedSpace(ns);
    if (trimmed.empty()) continue;
    // The key is computed before emplace moves the text, as std::move itself is only a cast. If
    // two spellings share a key, the first is kept.
    wanted.emplace(mapping_refresh::UnicodeLower(trimmed), std::move(trimmed));
  }
  if (wanted.empty()) return nullptr;
  // Read after the early return, so an empty list costs neither a store read nor a lookup.
  ASSIGN_OR_RETURN(auto bound, PersistedAppIDs());

  std::vector<std::string> keys;  // normalised, in order
  for (const auto& [key, text] : wanted) keys.push_back(key);
  // The resolver works with normalised keys throughout; its lookup turns each back into the
  // trimmed spelling before asking.
  mapping_refresh::Resolver<std::string, AppIDMapping> resolver{
      .lookup =
          [&](const Context& c, const std::vector<std::string>& batch) {
            std::vector<std::string> asked;  // trimmed texts, by normalised value
            for (const std::string& key : batch) asked.push_back(wanted[key]);
            return lookup_(c, asked);
          },
      .clean =
          [](AppIDMapping& m) {
            // Trims before testing, so that a namespace of only spaces is rejected like an empty
            // one, as is app ID 0.
            m.ns = core::textx::TrimmedSpace(m.ns);
            return !m.ns.empty() && m.app_id != 0;
          },
      .key_of = Bindings().key_of,
      .app_id = Bindings().app_id,
      .persist = [this](const std::vector<AppIDMapping>& kept) { return Persist(kept); },
  };
  return lookups_.Resolve(
      ctx, keys, [&](const std::string& key) { return bound.count(key) > 0; }, resolver);
}

Result<std::set<std::string>> Service::Persist(const std::vector<AppIDMapping>& mappings) {
  return mapping_refresh::PersistBindings(store_, mappings, Bindings());
}

// ------------------------------------------------------------ operations

Result<std::vector<epic::Game>> Service::ListGames(const Context&) {
  ASSIGN_OR_RETURN(Local local, LocalGames([this] { return driver_.List(); }));
  std::vector<epic::Game> out;
  for (const std::string& ns : local.order)
    out.push_back(local.games[mapping_refresh::UnicodeLower(ns)]);
  return out;
}

Result<std::vector<RunningMappedGame>> Service::ListRunningMappedGames(const Context&) {
  ASSIGN_OR_RETURN(Local local, LocalGames([this] { return driver_.ListLocal(); }));
  ASSIGN_OR_RETURN(auto bound, PersistedAppIDs());
  std::vector<RunningMappedGame> out;
  std::set<std::uint64_t> seen;
  for (const std::string& ns : local.order) {
    const std::string key = mapping_refresh::UnicodeLower(ns);
    const epic::Game& g = local.games[key];
    // One app of the game being in the playing state is enough.
    const bool playing = std::any_of(g.Apps.begin(), g.Apps.end(), [](const epic::App& a) {
      return a.Status == epic::kAppPlaying;
    });
    if (!playing) continue;
    auto it = bound.find(key);
    // The insert comes last so that only usable IDs are remembered. If two running namespaces are
    // bound to app 7, the first listed is reported and the second skipped.
    if (it == bound.end() || it->second == 0 || !seen.insert(it->second).second) continue;
    out.push_back({it->second, key});
  }
  std::sort(out.begin(), out.end(), [](const RunningMappedGame& a, const RunningMappedGame& b) {
    return a.app_id < b.app_id;
  });
  return out;
}

Result<epic::Game> Service::GetGame(const Context&, std::string_view ns) {
  std::string trimmed = core::textx::TrimmedSpace(ns);
  // A blank namespace gives an empty game and no error, unlike OpenFolder, which fails for it.
  if (trimmed.empty()) return epic::Game{};
  return driver_.Get(trimmed);
}

Error Service::Play(const epic::AppRef& ref) {
  RETURN_IF_ERROR(CheckRef(ref));
  RETURN_IF_ERROR(driver_.Play(ref));
  // Reached only when the driver reported success, so a failed start is not marked as played. The
  // normalised namespace matches the key used for the bindings.
  mark_played_("epic", NormalizeNamespace(ref.Namespace));
  return nullptr;
}

InstallResult Service::Install(const epic::AppRef& ref, const InstallOptions& options) {
  return InstallContext(Context(), ref, options);
}

InstallResult Service::InstallContext(const Context& ctx, const epic::AppRef& ref,
                                      const InstallOptions& options) {
  InstallResult r = driver_.Install(ctx, ref, options);
  if (r.err) return r;
  // Only these two routes notify the schedule; a success by another route is returned without
  // doing so.
  if (r.route == epic::kRouteCDP || r.route == epic::kRouteSchema) NotifyInstall();
  return r;
}

Error Service::Stop(const Context& ctx, const epic::AppRef& ref) {
  RETURN_IF_ERROR(CheckRef(ref));
  return driver_.Stop(ctx, ref);
}

Error Service::OpenFolder(std::string_view ns) {
  std::string trimmed = core::textx::TrimmedSpace(ns);
  if (trimmed.empty()) return ErrEmptyNamespace;
  return driver_.OpenFolderForNamespace(trimmed);
}

// ------------------------------------------------------------ process-wide

Service& Default() {
  // Never destroyed, so the destructor's wait for background tasks cannot hold up the end of the
  // process.
  static Service* s = new Service();
  return *s;
}

void ResetStatus(std::chrono::nanoseconds limit) { Default().ResetStatus(limit); }
void StartRefreshMonitor(const Context& stop_ctx) { Default().StartRefreshMonitor(stop_ctx); }
Error WaitInitial(const Context& ctx) { return Default().WaitInitial(ctx); }
Result<std::vector<RunningMappedGame>> ListRunningMappedGames(const Context& ctx) {
  return Default().ListRunningMappedGames(ctx);
}

}  // namespace lumora::stores::epic_gamemgr
