/*
 * Joins three sources: the Steam client behind Driver, the game records, and the server's mapping
 * of Steam ids to app ids. A refresh flows from LocalGames through Prune to Resolve, which stores
 * new pairs through Persist; the start-up task and the monitor both run it through
 * RefreshMappings. The operations go straight to the driver, and what it reports passes through
 * WithLaunchStatus, which reads the launch times kept in played_ under played_mu_.
 * StartRefreshMonitor should follow ResetStatus, since it waits for the initial refresh only if
 * that has already been started.
 */
#include "stores/steam_gamemgr/steam_gamemgr.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "apis/clientapi/pcgame/pcgame.pb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "platform/execx/command.h"
#include "records/game_repo/store.h"
#include "server_api/client_api/client_api.h"
#include "stores/mapping_refresh/bindings.h"

namespace lumora::stores::steam_gamemgr {
namespace {

using namespace std::chrono_literals;

constexpr auto kLaunchOverlay = 10s;
// Replaces a wait of zero or less in ResetStatus.
constexpr auto kDefaultInitialWait = 10s;

const logging::Logger& Log() {
  static const logging::Logger& log = *new logging::Logger(logging::Named("service.steam_gamemgr"));
  return log;
}

constexpr std::string_view kRegionReason =
    "steam app ID mapping is not supported in the current region";

// Gates the two start-up hooks only; a direct call of RefreshMappings is not held back by it.
bool GlobalRegion() { return buildinfo::Get().region == "global"; }

// Base-10, the whole text but for line blanks around it; 0 when it does not
// parse.
std::uint64_t ParseID(std::string_view text) {
  text = core::textx::TrimAny(text, core::textx::kLineBlanks);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // The end check refuses a number with a tail: "440x" stops at the x and gives 0. Empty text, a
  // minus sign and values past 64 bits give 0 as well, which callers treat as no id.
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

// Lets the background tasks end quietly when their context is canceled, while other refresh errors
// are logged.
bool Canceled(const Error& err) { return errors::Is(err, core::context::ErrCanceled); }

// The one description of how a record holds a Steam id, shared by the reading, pruning and storing
// of bindings so that they agree. It is never destroyed, so a task still running at process exit
// can use it.
const mapping_refresh::Binding<std::uint64_t, AppIDMapping>& Bindings() {
  static const auto* b = new mapping_refresh::Binding<std::uint64_t, AppIDMapping>{
      .what = "Steam app ID",
      .record_key = [](const records::game_repo::Game& g) { return g.SteamAppID(); },
      .clear = [](records::game_repo::Game& g) { g.SetSteamAppID(0); },
      .key_of = [](const AppIDMapping& m) { return m.steam_app_id; },
      .app_id = [](const AppIDMapping& m) { return m.app_id; },
      .bind =
          [](records::game_repo::Game& rec, const AppIDMapping& m, const std::uint64_t& s) {
            // A record that already holds an id is not overwritten. If it holds 440, binding 440
            // again is kHeld, while binding 570 is logged and reported as kConflict.
            auto [did, held] = rec.BindSteamAppID(s);
            if (did) return mapping_refresh::BindOutcome::kChanged;
            if (held == s) return mapping_refresh::BindOutcome::kHeld;
            Log().Warnw("skip conflicting Steam app ID mapping", "app_id", m.app_id,
                        "persisted_steam_app_id", held, "resolved_steam_app_id", s);
            return mapping_refresh::BindOutcome::kConflict;
          },
      .duplicate =
          [](const AppIDMapping& m, std::uint64_t persisted, std::uint64_t resolved) {
            Log().Warnw("skip duplicate Steam app ID mapping", "steam_app_id", m.steam_app_id,
                        "persisted_app_id", persisted, "resolved_app_id", resolved);
          },
  };
  return *b;
}

// Holds no state and forwards each call, so one instance serves the whole process. OpenFolder
// alone goes to the system's opener rather than to the steam functions.
class RealSteam final : public Driver {
 public:
  Result<std::vector<steam::Game>> ListLocal() override { return steam::ListLocal(); }
  Result<std::vector<steam::Game>> ListRuntime() override { return steam::ListRuntime(); }
  Result<std::vector<steam::Game>> List() override { return steam::List(); }
  Result<steam::Game> Get(std::string_view id) override { return steam::Get(id); }
  Result<steam::Game> GetLocal(std::string_view id) override { return steam::GetLocal(id); }
  Error Play(std::string_view id) override { return steam::Play(id); }
  Error Stop(const Context& ctx, std::string_view id) override { return steam::Stop(ctx, id); }
  Error OpenAppURL(std::string_view id, std::string_view action, bool refresh) override {
    return steam::OpenAppURL(id, action, refresh);
  }
  Error OpenScheme(std::string_view url) override { return steam::OpenScheme(url); }
  Result<steam::ClientStatus> GetClientStatus() override { return steam::GetClientStatus(); }
  Result<steam::CurrentUser> GetCurrentUser() override { return steam::GetCurrentUser(); }
  Error OpenFolder(std::string_view dir) override { return platform::execx::ShellOpenPath(dir); }
};

}  // namespace

Driver& RealDriver() {
  static RealSteam* d = new RealSteam();
  return *d;
}

LookupFn ServerLookup() {
  return [](const Context& ctx,
            const std::vector<std::uint64_t>& ids) -> Result<std::vector<AppIDMapping>> {
    apis::clientapi::pcgame::SteamAppIdsRequest req;
    for (std::uint64_t id : ids) req.add_steam_ids(id);
    ASSIGN_OR_RETURN(apis::clientapi::pcgame::SteamAppIdsResponse resp,
                     server_api::client_api::PCGame().SteamAppIds(ctx, req));
    std::vector<AppIDMapping> out;
    for (const auto& m : resp.mappings()) {
      // An unset protobuf number reads as 0, so a pair such as {440, 0} carries no mapping and is
      // left out; the id then counts as not mapped.
      if (m.steam_id() != 0 && m.app_id() != 0) out.push_back({m.steam_id(), m.app_id()});
    }
    return out;
  };
}

Service::Service(Options options) : Manager(std::move(options), RealDriver, ServerLookup) {}

// Both tasks use this object, so they must return before its members go. The started flags matter:
// a signal whose task was never launched would never be raised.
Service::~Service() {
  if (initial_started_) (void)initial_refresh_done_.Wait(Context());
  if (monitor_started_) (void)monitor_ended_.Wait(Context());
}

// ------------------------------------------------------------ start-up

void Service::ResetStatus(const Context& ctx, std::chrono::nanoseconds wait) {
  if (GlobalRegion()) {
    Log().Infow("skip initial Steam app ID refresh", "reason", kRegionReason);
    return;
  }
  // A concurrent second caller blocks here until the first has finished waiting, and a later call
  // does not start another refresh.
  std::call_once(initial_once_, [&] {
    initial_started_ = true;
    if (wait <= std::chrono::nanoseconds::zero()) wait = kDefaultInitialWait;
    auto [wait_ctx, stop_wait] = core::context::WithCancel(ctx);
    const Context parent = ctx;
    core::tasks::Go("steam-initial-refresh", [this, parent, stop_wait = stop_wait] {
      // The refresh runs under the caller's context, not wait_ctx, so the end of the start-up wait
      // does not cut it short.
      auto [rctx, cancel] = core::context::WithTimeout(parent, mapping_refresh::kRefreshLimit);
      Error err = RefreshMappings(rctx);
      cancel();
      if (err && !Canceled(err))
        Log().WithError(err).Warn("initial Steam app ID refresh incomplete");
      // Raised before stop_wait() so that the waiting thread, once woken, finds the refresh done
      // and does not log that it continues in background.
      initial_refresh_done_.Raise();
      stop_wait();
    });
    // Sleeps for the full wait unless the task cancels wait_ctx first: a refresh that ends after 2
    // s releases start-up after 2 s, not 10.
    if (clock_.SleepUntil(wait_ctx, clock_.Now() + wait) && !initial_refresh_done_.Raised()) {
      Log().Debug("initial Steam app ID refresh continuing in background");
    }
    stop_wait();
    initial_done_.Raise();
  });
  if (initial_started_) (void)initial_done_.Wait(Context());
}

void Service::StartRefreshMonitor(const Context& ctx) {
  if (GlobalRegion()) {
    Log().Debugw("skip Steam app ID refresh monitor", "reason", kRegionReason);
    return;
  }
  std::call_once(monitor_once_, [&] {
    monitor_started_ = true;
    core::tasks::Go("steam-mapping-monitor", [this, ctx] {
      // Set up before the first return, so the destructor's wait is answered even when the context
      // ends during the initial refresh.
      core::scopex::ScopeExit ended{[this] { monitor_ended_.Raise(); }};
      if (initial_started_ && !initial_refresh_done_.Wait(ctx)) return;
      // The callback may hold ctx by reference because it is the task's own copy, which lives
      // until Run returns.
      schedule_.Run(ctx, mapping_refresh::kNormalPeriod, [this, &ctx] {
        auto [rctx, cancel] = core::context::WithTimeout(ctx, mapping_refresh::kRefreshLimit);
        Error err = RefreshMappings(rctx);
        cancel();
        if (err && !Canceled(err))
          Log().WithError(err).Warn("periodic Steam app ID refresh incomplete");
      });
    });
  });
}

// ------------------------------------------------------------ refresh

Result<std::pair<std::map<std::uint64_t, steam::Game>, std::vector<std::uint64_t>>>
Service::LocalGames(const std::function<Result<std::vector<steam::Game>>()>& listing) {
  std::pair<std::map<std::uint64_t, steam::Game>, std::vector<std::uint64_t>> out;
  Result<std::vector<steam::Game>> games = listing();
  if (!games) {
    // A missing client counts as having no games, so a refresh then prunes the bindings. Other
    // failures must stay errors, or a failed listing would look like an empty library and remove
    // them too.
    if (errors::Is(games.error(), steam::ErrClientNotInstalled)) return out;
    return Fail(games.error());
  }
  for (steam::Game& g : *games) {
    const std::uint64_t id = ParseID(g.AppID);
    // The first entry for an id wins; ids that do not parse are dropped.
    if (id == 0 || out.first.count(id)) continue;
    out.second.push_back(id);
    out.first.emplace(id, std::move(g));
  }
  // ListGames returns its games in this ascending order.
  std::sort(out.second.begin(), out.second.end());
  return out;
}

Error Service::RefreshMappings(const Context& ctx) {
  ASSIGN_OR_RETURN(auto local, LocalGames([this] { return driver_.ListLocal(); }));
  // The listing takes no context, so a cancellation during it is noticed here, before any record
  // is changed.
  if (ctx.Done()) return ctx.Err();
  // Pruning comes first so that a freed record can be bound in the same refresh. If app 7 still
  // held the removed game 440, binding 570 to it would be a conflict. A prune error does not stop
  // the resolve.
  Error prune = Prune(local.second);
  Error resolve = Resolve(ctx, local.second);
  return errors::Join({prune, resolve});
}

Result<std::map<std::uint64_t, std::uint64_t>> Service::PersistedAppIDs() {
  return mapping_refresh::BoundAppIDs(store_, Bindings());
}

Error Service::Prune(const std::vector<std::uint64_t>& installed) {
  const std::set<std::uint64_t> keep(installed.begin(), installed.end());
  return mapping_refresh::PruneBindings(store_, keep, Bindings());
}

Error Service::Resolve(const Context& ctx, const std::vector<std::uint64_t>& installed) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id : installed) {
    if (id != 0) ids.push_back(id);
  }
  if (ids.empty()) return nullptr;
  // Read after the prune, so ids bound by now are not asked for again.
  ASSIGN_OR_RETURN(auto bound, PersistedAppIDs());

  mapping_refresh::Resolver<std::uint64_t, AppIDMapping> resolver{
      .lookup = lookup_,
      .clean = [](AppIDMapping& m) { return m.steam_app_id != 0 && m.app_id != 0; },
      .key_of = Bindings().key_of,
      .app_id = Bindings().app_id,
      .persist = [this](const std::vector<AppIDMapping>& kept) { return Persist(kept); },
  };
  return lookups_.Resolve(
      ctx, ids, [&](std::uint64_t id) { return bound.count(id) > 0; }, resolver);
}

Result<std::set<std::uint64_t>> Service::Persist(const std::vector<AppIDMapping>& mappings) {
  return mapping_refresh::PersistBindings(store_, mappings, Bindings());
}

// ------------------------------------------------------------ overlay

void Service::MarkPlayed(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(played_mu_);
  const auto now = clock_.Now();
  // Sweeps out ended launches of other games too, so the map does not grow with each game ever
  // played. An entry that ends exactly now is over, as in RecentlyPlayed.
  for (auto it = played_.begin(); it != played_.end();) {
    it = it->second <= now ? played_.erase(it) : std::next(it);
  }
  // Playing again restarts the period: launches at 0 s and 4 s end the overlay at 14 s.
  played_[id] = now + kLaunchOverlay;
}

void Service::ClearPlayed(std::uint64_t id) {
  std::lock_guard lock(played_mu_);
  played_.erase(id);
}

bool Service::RecentlyPlayed(std::uint64_t id) {
  if (id == 0) return false;
  std::lock_guard lock(played_mu_);
  auto it = played_.find(id);
  if (it == played_.end()) return false;
  if (it->second > clock_.Now()) return true;
  played_.erase(it);
  return false;
}

steam::Game Service::WithLaunchStatus(steam::Game game) {
  // Only the installed status is replaced; whatever else the driver reports is passed on
  // unchanged.
  if (game.Status == steam::kStatusInstalled && RecentlyPlayed(ParseID(game.AppID))) {
    game.Status = std::string(steam::kStatusPlaying);
    game.Progress.reset();
  }
  return game;
}

// ------------------------------------------------------------ operations

Result<steam::Game> Service::GameWith(std::uint64_t id, bool local) {
  const std::string text = std::to_string(id);
  Result<steam::Game> g = local ? driver_.GetLocal(text) : driver_.Get(text);
  if (!g) {
    // Turns a missing client into an ordinary answer with no install folder set, which OpenFolder
    // then reports as ErrSteamGameNotInstalled.
    if (!errors::Is(g.error(), steam::ErrClientNotInstalled)) return Fail(g.error());
    steam::Game none;
    none.AppID = text;
    none.Status = std::string(steam::kStatusNotInstalled);
    return none;
  }
  return WithLaunchStatus(std::move(*g));
}

Result<std::optional<steam::Game>> Service::GetGame(const Context&, std::uint64_t id) {
  if (id == 0) return std::optional<steam::Game>();
  ASSIGN_OR_RETURN(steam::Game g, GameWith(id, false));
  return std::optional<steam::Game>(std::move(g));
}

Result<std::vector<steam::Game>> Service::ListGames(const Context&) {
  ASSIGN_OR_RETURN(auto local, LocalGames([this] { return driver_.List(); }));
  std::vector<steam::Game> out;
  for (std::uint64_t id : local.second) out.push_back(WithLaunchStatus(local.first[id]));
  return out;
}

Result<std::vector<RunningMappedGame>> Service::ListRunningMappedGames(const Context&) {
  ASSIGN_OR_RETURN(auto local, LocalGames([this] { return driver_.ListRuntime(); }));
  ASSIGN_OR_RETURN(auto bound, PersistedAppIDs());
  std::vector<RunningMappedGame> out;
  std::set<std::uint64_t> seen;
  for (std::uint64_t id : local.second) {
    // The overlay is applied before the filter, so a game launched a moment ago is listed as
    // running even while the driver still says installed.
    steam::Game g = WithLaunchStatus(local.first[id]);
    if (g.Status != steam::kStatusPlaying) continue;
    auto it = bound.find(id);
    // The end check must come first, as the insert reads the found entry. When two running Steam
    // ids are bound to one app, the lower id supplies the folder.
    if (it == bound.end() || !seen.insert(it->second).second) continue;
    out.push_back({it->second, g.InstallDir});
  }
  // The loop follows Steam ids, so the result needs its own order: 440 bound to app 9 and 570
  // bound to app 3 come out as 3, 9.
  std::sort(out.begin(), out.end(), [](const RunningMappedGame& a, const RunningMappedGame& b) {
    return a.app_id < b.app_id;
  });
  return out;
}

Error Service::Play(const Context&, std::uint64_t id) {
  if (id == 0) return ErrEmptySteamAppID;
  // Marked before the driver call so that a listing made during the launch already shows the game
  // as playing; a failure takes the mark back.
  MarkPlayed(id);
  if (Error err = driver_.Play(std::to_string(id)); err) {
    ClearPlayed(id);
    return err;
  }
  // The game has been launched by now, so a failed read of the records is not returned; it only
  // means the play is not reported under an app id.
  if (auto bound = PersistedAppIDs(); bound) {
    if (auto it = bound->find(id); it != bound->end()) {
      mark_played_("steam", std::to_string(it->second));
    }
  }
  return nullptr;
}

Error Service::Stop(const Context& ctx, std::uint64_t id) {
  if (id == 0) return ErrEmptySteamAppID;
  RETURN_IF_ERROR(driver_.Stop(ctx, std::to_string(id)));
  // Reached only after a successful stop; if the driver fails, the overlay runs on to its end.
  ClearPlayed(id);
  return nullptr;
}

Error Service::OpenURL(std::uint64_t id, std::string_view action) {
  if (id == 0) return ErrEmptySteamAppID;
  RETURN_IF_ERROR(driver_.OpenAppURL(std::to_string(id), action, true));
  // Brings the monitor's next refresh forward, as the set of installed games is about to change. A
  // request that failed does not get here.
  schedule_.Notify();
  return nullptr;
}

Error Service::Install(const Context&, std::uint64_t id) { return OpenURL(id, "install"); }
Error Service::Uninstall(const Context&, std::uint64_t id) { return OpenURL(id, "uninstall"); }

Error Service::OpenFolder(const Context&, std::uint64_t id) {
  if (id == 0) return ErrEmptySteamAppID;
  ASSIGN_OR_RETURN(steam::Game g, GameWith(id, true));
  if (g.InstallDir.empty()) return ErrSteamGameNotInstalled;
  struct stat st {};
  // Checked first so that a folder gone from disk gives an error naming the path instead of being
  // handed to the system's opener.
  if (::stat(g.InstallDir.c_str(), &st) != 0) {
    return errors::Wrap(errors::PathErrorFromErrno("stat", g.InstallDir, errno),
                        "open Steam game folder");
  }
  return driver_.OpenFolder(g.InstallDir);
}

// ------------------------------------------------------------ process-wide

Service& Default() {
  static Service* s = new Service();
  return *s;
}

// The limit bounds how long the caller waits, not how long the refresh may run.
void ResetStatus(const Context& ctx, std::chrono::nanoseconds limit) {
  Default().ResetStatus(ctx, limit);
}
void StartRefreshMonitor(const Context& stop_ctx) { Default().StartRefreshMonitor(stop_ctx); }
Error WaitInitial(const Context& ctx) { return Default().WaitInitial(ctx); }
Result<std::vector<RunningMappedGame>> ListRunningMappedGames(const Context& ctx) {
  return Default().ListRunningMappedGames(ctx);
}

}  // namespace lumora::stores::steam_gamemgr
