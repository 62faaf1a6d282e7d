#include "stores/steam_gamemgr/steam_gamemgr.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "apis/clientapi/pcgame/pcgame.pb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks.h"
#include "platform/execx/command.h"
#include "records/game_repo/store.h"
#include "server_api/client_api/client_api.h"
#include "stores/third_platform_play/third_platform_play.h"

namespace lumora::stores::steam_gamemgr {
namespace {

using namespace std::chrono_literals;
using records::game_repo::GamePtr;
using records::game_repo::GameRecord;
using records::game_repo::NewGameFromProto;

constexpr auto kLaunchOverlay = 10s;
constexpr auto kDefaultInitialWait = 10s;

const logging::Logger& Log() {
  static const logging::Logger log = logging::Named("service.steam_gamemgr");
  return log;
}

constexpr std::string_view kRegionReason =
    "steam app ID mapping is not supported in the current region";

bool GlobalRegion() { return buildinfo::Get().region == "global"; }

// Base-10, the whole text; 0 when it does not parse.
std::uint64_t ParseID(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

bool Canceled(const Error& err) { return errors::Is(err, core::context::ErrCanceled); }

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
      if (m.steam_id() != 0 && m.app_id() != 0) out.push_back({m.steam_id(), m.app_id()});
    }
    return out;
  };
}

Service::Service(Options options)
    : driver_(options.driver ? *options.driver : RealDriver()),
      store_(options.store ? *options.store : records::game_repo::DefaultStore()),
      clock_(options.clock ? *options.clock : core::clock::Real()),
      lookup_(options.lookup ? std::move(options.lookup) : ServerLookup()),
      mark_played_(options.mark_played ? std::move(options.mark_played)
                                       : [](std::string_view p, std::string_view k) {
                                           third_platform_play::MarkPlayed(p, k);
                                         }),
      schedule_(clock_) {}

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
  std::call_once(initial_once_, [&] {
    initial_started_ = true;
    if (wait <= std::chrono::nanoseconds::zero()) wait = kDefaultInitialWait;
    auto [wait_ctx, stop_wait] = core::context::WithCancel(ctx);
    const Context parent = ctx;
    core::tasks::Go("steam-initial-refresh", [this, parent, stop_wait = stop_wait] {
      auto [rctx, cancel] = core::context::WithTimeout(parent, mapping_refresh::kRefreshLimit);
      Error err = RefreshMappings(rctx);
      cancel();
      if (err && !Canceled(err)) Log().WithError(err).Warn("initial Steam app ID refresh incomplete");
      initial_refresh_done_.Raise();
      stop_wait();
    });
    if (clock_.SleepUntil(wait_ctx, clock_.Now() + wait) && !initial_refresh_done_.Raised()) {
      Log().Debug("initial Steam app ID refresh continuing in background");
    }
    stop_wait();
    initial_done_.Raise();
  });
  if (initial_started_) (void)initial_done_.Wait(Context());
}

Error Service::WaitInitial(const Context& ctx) {
  if (!initial_started_) return nullptr;
  if (initial_done_.Wait(ctx)) return nullptr;
  return ctx.Err();
}

void Service::StartRefreshMonitor(const Context& ctx) {
  if (GlobalRegion()) {
    Log().Debugw("skip Steam app ID refresh monitor", "reason", kRegionReason);
    return;
  }
  std::call_once(monitor_once_, [&] {
    monitor_started_ = true;
    core::tasks::Go("steam-mapping-monitor", [this, ctx] {
      struct Ended {
        mapping_refresh::Signal& s;
        ~Ended() { s.Raise(); }
      } ended{monitor_ended_};
      if (initial_started_ && !initial_refresh_done_.Wait(ctx)) return;
      schedule_.Run(ctx, mapping_refresh::kNormalPeriod, [this, &ctx] {
        auto [rctx, cancel] = core::context::WithTimeout(ctx, mapping_refresh::kRefreshLimit);
        Error err = RefreshMappings(rctx);
        cancel();
        if (err && !Canceled(err)) Log().WithError(err).Warn("periodic Steam app ID refresh incomplete");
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
    if (errors::Is(games.error(), steam::ErrClientNotInstalled)) return out;
    return Fail(games.error());
  }
  for (steam::Game& g : *games) {
    const std::uint64_t id = ParseID(g.AppID);
    if (id == 0 || out.first.count(id)) continue;
    out.second.push_back(id);
    out.first.emplace(id, std::move(g));
  }
  std::sort(out.second.begin(), out.second.end());
  return out;
}

Error Service::RefreshMappings(const Context& ctx) {
  ASSIGN_OR_RETURN(auto local, LocalGames([this] { return driver_.ListLocal(); }));
  if (ctx.Done()) return ctx.Err();
  Error prune = Prune(local.second);
  Error resolve = Resolve(ctx, local.second);
  return errors::Join({prune, resolve});
}

Result<std::map<std::uint64_t, std::uint64_t>> Service::PersistedAppIDs() {
  ASSIGN_OR_RETURN(std::vector<GamePtr> games, store_.List());
  std::map<std::uint64_t, std::uint64_t> out;
  for (const GamePtr& g : games) {
    const std::uint64_t app = g->AppID();
    const std::uint64_t steam = g->SteamAppID();
    if (app == 0 || steam == 0) continue;
    out.emplace(steam, app);  // the lowest app id comes first and stays
  }
  return out;
}

Error Service::Prune(const std::vector<std::uint64_t>& installed) {
  const std::set<std::uint64_t> keep(installed.begin(), installed.end());
  Error err = store_.UpdateGames([&](const std::vector<GamePtr>& games) -> Result<std::vector<GamePtr>> {
    std::vector<GamePtr> changed;
    for (const GamePtr& g : games) {
      const std::uint64_t steam = g->SteamAppID();
      if (steam == 0 || keep.count(steam)) continue;
      GamePtr copy = NewGameFromProto(g->Proto());
      copy->SetSteamAppID(0);
      changed.push_back(std::move(copy));
    }
    return changed;
  });
  return errors::Wrap(err, "prune Steam app ID mappings");
}

Error Service::Resolve(const Context& ctx, const std::vector<std::uint64_t>& installed) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id : installed) {
    if (id != 0) ids.push_back(id);
  }
  if (ids.empty()) return nullptr;
  ASSIGN_OR_RETURN(auto bound, PersistedAppIDs());

  const auto round = lookups_.Begin(ids, [&](std::uint64_t id) { return bound.count(id) > 0; });
  if (!round.owned().empty()) {
    std::vector<std::uint64_t> asked = round.owned();
    std::sort(asked.begin(), asked.end());

    std::vector<AppIDMapping> mappings;
    std::set<std::uint64_t> failed;
    Error first;
    mapping_refresh::ForEachBatch(asked, [&](const std::vector<std::uint64_t>& batch) {
      Result<std::vector<AppIDMapping>> got = lookup_(ctx, batch);
      if (!got) {
        failed.insert(batch.begin(), batch.end());
        if (!first) first = got.error();
        return;
      }
      for (const AppIDMapping& m : *got) {
        if (m.steam_app_id != 0 && m.app_id != 0) mappings.push_back(m);
      }
    });
    std::stable_sort(mappings.begin(), mappings.end(), [](const AppIDMapping& a, const AppIDMapping& b) {
      return a.app_id != b.app_id ? a.app_id < b.app_id : a.steam_app_id < b.steam_app_id;
    });
    const std::set<std::uint64_t> own(asked.begin(), asked.end());
    std::vector<AppIDMapping> kept;
    std::set<std::uint64_t> answered;
    for (const AppIDMapping& m : mappings) {
      if (!own.count(m.steam_app_id)) continue;
      kept.push_back(m);
      answered.insert(m.steam_app_id);
    }
    std::set<std::uint64_t> now_bound;
    Error persist_err;
    if (Result<std::set<std::uint64_t>> p = Persist(kept); p) {
      now_bound = std::move(*p);
    } else {
      persist_err = p.error();
    }
    lookups_.Finish(round, first ? first : persist_err, [&](std::uint64_t id) {
      return !failed.count(id) && answered.count(id) && now_bound.count(id);
    });
  }
  return lookups_.Wait(ctx, round);
}

Result<std::set<std::uint64_t>> Service::Persist(const std::vector<AppIDMapping>& mappings) {
  std::set<std::uint64_t> result;
  if (mappings.empty()) return result;
  Error err = store_.UpdateGames([&](const std::vector<GamePtr>& games) -> Result<std::vector<GamePtr>> {
    std::map<std::uint64_t, GamePtr> by_app;
    std::map<std::uint64_t, std::uint64_t> by_steam;
    for (const GamePtr& g : games) {
      if (g->AppID() == 0) continue;
      by_app.emplace(g->AppID(), g);
      if (g->SteamAppID() != 0) by_steam.emplace(g->SteamAppID(), g->AppID());
    }
    std::map<std::uint64_t, GamePtr> changed;
    for (const AppIDMapping& m : mappings) {
      const std::uint64_t s = m.steam_app_id;
      const std::uint64_t a = m.app_id;
      if (s == 0 || a == 0) continue;
      if (auto it = by_steam.find(s); it != by_steam.end()) {
        if (it->second == a) {
          result.insert(s);
        } else {
          Log().Warnw("skip duplicate Steam app ID mapping", "steam_app_id", s, "persisted_app_id",
                      it->second, "resolved_app_id", a);
        }
        continue;
      }
      GamePtr rec;
      if (auto it = changed.find(a); it != changed.end()) {
        rec = it->second;
      } else if (auto st = by_app.find(a); st != by_app.end()) {
        rec = NewGameFromProto(st->second->Proto());
      } else {
        rec = NewGameFromProto(GameRecord());
        rec->SetAppID(a);
      }
      auto [did, held] = rec->BindSteamAppID(s);
      if (did) {
        changed[a] = rec;
        by_steam[s] = a;
        result.insert(s);
      } else if (held == s) {
        result.insert(s);
      } else {
        Log().Warnw("skip conflicting Steam app ID mapping", "app_id", a, "persisted_steam_app_id",
                    held, "resolved_steam_app_id", s);
      }
    }
    std::vector<GamePtr> out;
    for (auto& [a, g] : changed) out.push_back(g);
    return out;
  });
  if (err) return Fail(errors::Wrap(err, "persist Steam app ID mappings"));
  return result;
}

// ------------------------------------------------------------ overlay

void Service::MarkPlayed(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(played_mu_);
  const auto now = clock_.Now();
  for (auto it = played_.begin(); it != played_.end();) {
    it = it->second <= now ? played_.erase(it) : std::next(it);
  }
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
    steam::Game g = WithLaunchStatus(local.first[id]);
    if (g.Status != steam::kStatusPlaying) continue;
    auto it = bound.find(id);
    if (it == bound.end() || !seen.insert(it->second).second) continue;
    out.push_back({it->second, g.InstallDir});
  }
  std::sort(out.begin(), out.end(),
            [](const RunningMappedGame& a, const RunningMappedGame& b) { return a.app_id < b.app_id; });
  return out;
}

Error Service::Play(const Context&, std::uint64_t id) {
  if (id == 0) return ErrEmptySteamAppID;
  MarkPlayed(id);
  if (Error err = driver_.Play(std::to_string(id)); err) {
    ClearPlayed(id);
    return err;
  }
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
  ClearPlayed(id);
  return nullptr;
}

Error Service::OpenURL(std::uint64_t id, std::string_view action) {
  if (id == 0) return ErrEmptySteamAppID;
  RETURN_IF_ERROR(driver_.OpenAppURL(std::to_string(id), action, true));
  schedule_.Notify();
  return nullptr;
}

Error Service::Install(const Context&, std::uint64_t id) { return OpenURL(id, "install"); }
Error Service::Uninstall(const Context&, std::uint64_t id) { return OpenURL(id, "uninstall"); }

Error Service::OpenFolder(const Context&, std::uint64_t id) {
  if (id == 0) return ErrEmptySteamAppID;
  ASSIGN_OR_RETURN(steam::Game g, GameWith(id, true));
  if (g.InstallDir.empty()) return ErrSteamGameNotInstalled;
  struct stat st{};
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

void ResetStatus(const Context& ctx, std::chrono::nanoseconds limit) { Default().ResetStatus(ctx, limit); }
void StartRefreshMonitor(const Context& stop_ctx) { Default().StartRefreshMonitor(stop_ctx); }
Error WaitInitial(const Context& ctx) { return Default().WaitInitial(ctx); }
Result<std::vector<RunningMappedGame>> ListRunningMappedGames(const Context& ctx) {
  return Default().ListRunningMappedGames(ctx);
}

}  // namespace lumora::stores::steam_gamemgr
