// The console's view of the two other PC stores ("/api/platform-games"): each
// store's client, the signed-in Steam account, the locally known games with
// their state and progress, and which of them belong to a game of the
// library. Steam and Epic are read at the same time; the route only reads.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/console/internal/platform_games.h"
#include "console/console/internal/routes.h"
#include "console/console/internal/text.h"
#include "console/console/platform_games.h"
#include "core/clock/clock.h"
#include "core/tasks/tasks.h"
#include "core/timefmt/timefmt.h"
#include "records/game_repo/game.h"
#include "records/game_repo/store.h"
#include "stores/epic/epic.h"
#include "stores/steam/steam/steam.h"

namespace lumora::console::internal {
namespace {

using ojson = nlohmann::ordered_json;
namespace steam = stores::steam;
namespace epic = stores::epic;

// Guards g_sources and g_epic together. The setters swap a whole value under it and Sources()
// copies both out, so a request works from its own copies and no store is read while the lock is
// held.
std::mutex g_sources_mu;
PlatformSources g_sources;  // guarded by g_sources_mu; empty members: the real ones
EpicGameSource g_epic;      // guarded by g_sources_mu; what the application handed in

// Accepts a decimal number only when it fills the whole text: "730x" stops before the end, "-1"
// has a sign that an unsigned parse refuses, and a value above 64 bits sets ec. Leading zeros
// pass, so "0730" gives 730.
std::optional<std::uint64_t> ParseID(std::string_view s) {
  std::uint64_t v = 0;
  const char* end = s.data() + s.size();
  const auto [p, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// Builds the set of readers for one request. A member set in g_sources wins, then for the Epic
// list and names the application's source, then the built-in fallback. The collectors call these
// members without testing them, so a reader added here needs a fallback too.
PlatformSources Sources() {
  PlatformSources s;
  EpicGameSource epic_source;
  {
    std::lock_guard<std::mutex> lock(g_sources_mu);
    s = g_sources;
    epic_source = g_epic;
  }
  if (!s.list_games) {
    s.list_games = [](const Context&) { return records::game_repo::DefaultStore().List(); };
  }
  if (!s.steam_status) s.steam_status = [] { return steam::GetClientStatus(); };
  if (!s.steam_user) s.steam_user = [] { return steam::GetCurrentUser(); };
  if (!s.steam_games) s.steam_games = [] { return steam::List(); };
  if (!s.steam_names) {
    s.steam_names = [](const std::vector<std::string>& ids) {
      return steam::ReadLocalGameNames(ids);
    };
  }
  if (!s.epic_status) s.epic_status = [] { return epic::GetClientStatus(); };
  // Moves from the local copy, so g_epic still holds its functions for the next request.
  if (!s.epic_games) s.epic_games = std::move(epic_source.list);
  if (!s.epic_games) {
    // An error instead of an empty list: the view then carries "games_error", which tells a
    // missing source apart from a launcher without games.
    s.epic_games = []() -> Result<std::vector<epic::Game>> {
      return Fail(errors::New("Epic game list is unavailable"));
    };
  }
  if (!s.epic_names) s.epic_names = std::move(epic_source.names);
  if (!s.epic_names) {
    s.epic_names = [](const std::vector<epic::AppRef>&) {
      return std::map<std::string, std::string>();
    };
  }
  return s;
}

// Store identity to library app ID. Steam keys are numbers, so the spelling of an ID doesn't
// matter; Epic keys are trimmed and lowercased, and lookups must do the same. It is filled before
// the collectors start and only read afterwards.
struct Mappings {
  std::map<std::uint64_t, std::uint64_t> steam;
  std::map<std::string, std::uint64_t> epic;
};

// Derives the flags from the status text. After a failed status read the caller passes its unknown
// status with port 0 and the error; "unknown" counts as neither installed nor running. Any status
// other than "unknown" and "not_installed" counts as installed.
ojson ClientView(const std::string& status, int port, const Error& err) {
  ojson v;
  v["status"] = status;
  v["installed"] = status != "not_installed" && status != "unknown";
  v["running"] = status == "running";
  // Needs both conditions: "running" with port 0 gives false, and so does a positive port on a
  // client that isn't running, although "cdp_port" still shows that number.
  v["cdp_enabled"] = status == "running" && port > 0;
  v["cdp_port"] = port;
  if (err) v["error"] = err.message();
  return v;
}

// Needs mapped <= local, since the unsigned subtraction would wrap. The collectors keep this by
// counting a game at most once: 5 local and 2 mapped give 3 unmapped.
ojson Summary(std::size_t local, std::size_t mapped) {
  ojson v;
  v["local"] = local;
  v["mapped"] = mapped;
  v["unmapped"] = local - mapped;
  return v;
}

// Reads status, account and games one after another. Each failure goes into its own field and the
// rest is still collected, so the result is a usable view even when all three fail.
ojson CollectSteam(const PlatformSources& src, const Mappings& maps) {
  ojson view;
  std::string status = std::string(steam::kClientUnknown);
  int port = 0;
  Error status_err;
  if (Result<steam::ClientStatus> st = src.steam_status()) {
    status = st->Status;
    port = st->CDPPort;
  } else {
    status_err = st.error();
  }
  view["client"] = ClientView(status, port, status_err);
  // Only a client known to be missing skips the account. After a failed status read the account is
  // still tried.
  if (status != steam::kClientNotInstalled) {
    if (Result<steam::CurrentUser> user = src.steam_user()) {
      view["account"] = {{"steam_id", user->SteamID},
                         {"account_name", user->AccountName},
                         {"persona_name", user->PersonaName}};
    } else {
      view["account_error"] = user.error().message();
    }
  }
  Result<std::vector<steam::Game>> listed = src.steam_games();
  std::vector<steam::Game> games;
  std::string games_error;
  if (listed) {
    games = std::move(*listed);
  } else {
    games_error = listed.error().message();
  }
  std::sort(games.begin(), games.end(), [](const steam::Game& a, const steam::Game& b) {
    const std::optional<std::uint64_t> x = ParseID(a.AppID), y = ParseID(b.AppID);
    if (x && y && *x != *y) return *x < *y;
    return a.AppID < b.AppID;
  });
  std::vector<std::string> ids;
  for (const steam::Game& g : games) ids.push_back(g.AppID);
  // One lookup covers all games, and it is skipped for an empty list.
  const std::map<std::string, std::string> names =
      games.empty() ? std::map<std::string, std::string>() : src.steam_names(ids);
  ojson list = ojson::array();
  std::size_t mapped = 0;
  for (const steam::Game& g : games) {
    ojson v;
    v["steam_app_id"] = g.AppID;
    if (auto it = names.find(g.AppID); it != names.end() && !it->second.empty()) {
      v["name"] = it->second;
    }
    // Zero stands for "no library game". This works because PlatformGames never stores an app ID
    // of 0 in the maps.
    std::uint64_t lumora = 0;
    if (std::optional<std::uint64_t> id = ParseID(g.AppID)) {
      if (auto it = maps.steam.find(*id); it != maps.steam.end()) lumora = it->second;
    }
    if (lumora != 0) {
      v["lumora_app_id"] = lumora;
      ++mapped;
    }
    v["status"] = g.Status;
    if (!g.InstallDir.empty()) v["install_dir"] = g.InstallDir;
    if (g.Progress) {
      const steam::Progress& p = *g.Progress;
      ojson pv;
      pv["downloaded_bytes"] = p.DownloadedBytes;
      pv["download_total_bytes"] = p.DownloadTotalBytes;
      pv["download_percent"] = p.DownloadPercent;
      pv["staged_bytes"] = p.StagedBytes;
      pv["stage_total_bytes"] = p.StageTotalBytes;
      pv["stage_percent"] = p.StagePercent;
      // A present zero is left out just like an absent value, so readers can't tell the two apart.
      if (p.CDPPercent && *p.CDPPercent != 0) pv["cdp_percent"] = *p.CDPPercent;
      v["progress"] = std::move(pv);
    }
    list.push_back(std::move(v));
  }
  view["summary"] = Summary(games.size(), mapped);
  view["games"] = std::move(list);
  if (!games_error.empty()) view["games_error"] = games_error;
  return view;
}

// Follows the same steps as CollectSteam, without an account. A game here is a namespace holding
// several apps, and the summary counts namespaces: one mapped game with three apps adds 1 to both
// local and mapped.
ojson CollectEpic(const PlatformSources& src, const Mappings& maps) {
  ojson view;
  std::string status = std::string(epic::kClientUnknown);
  int port = 0;
  Error status_err;
  if (Result<epic::ClientStatus> st = src.epic_status()) {
    status = st->Status;
    port = st->CDPPort;
  } else {
    status_err = st.error();
  }
  view["client"] = ClientView(status, port, status_err);
  Result<std::vector<epic::Game>> listed = src.epic_games();
  std::vector<epic::Game> games;
  std::string games_error;
  if (listed) {
    games = std::move(*listed);
  } else {
    games_error = listed.error().message();
  }
  // The stable sort keeps the source's order for namespaces that differ only in case.
  std::stable_sort(games.begin(), games.end(), [](const epic::Game& a, const epic::Game& b) {
    return Lower(a.Namespace) < Lower(b.Namespace);
  });
  // Flattens the apps of all games so that their names come from one call. The answer is keyed by
  // the normalized reference, which is why the lookup below normalizes again.
  std::vector<epic::AppRef> refs;
  for (const epic::Game& g : games) {
    for (const epic::App& a : g.Apps) refs.push_back(a.Ref);
  }
  const std::map<std::string, std::string> names =
      refs.empty() ? std::map<std::string, std::string>() : src.epic_names(refs);
  ojson list = ojson::array();
  std::size_t mapped = 0;
  for (const epic::Game& g : games) {
    ojson v;
    v["namespace"] = g.Namespace;
    // Must match the way PlatformGames builds the keys: " ABC " and "abc" find the same record.
    if (auto it = maps.epic.find(TrimLower(g.Namespace)); it != maps.epic.end()) {
      v["lumora_app_id"] = it->second;
      ++mapped;
    }
    ojson apps = ojson::array();
    for (const epic::App& a : g.Apps) {
      ojson av;
      if (auto it = names.find(epic::NormalizeAppRef(a.Ref));
          it != names.end() && !it->second.empty()) {
        av["name"] = it->second;
      }
      av["catalog_item_id"] = a.Ref.CatalogItemID;
      av["artifact_id"] = a.Ref.ArtifactID;
      av["status"] = a.Status;
      if (!a.install_dir.empty()) av["install_dir"] = a.install_dir;
      if (a.Progress) {
        ojson pv;
        pv["percent"] = a.Progress->Percent;
        if (a.Progress->CDPPercent && *a.Progress->CDPPercent != 0) {
          pv["cdp_percent"] = *a.Progress->CDPPercent;
        }
        av["progress"] = std::move(pv);
      }
      apps.push_back(std::move(av));
    }
    v["apps"] = std::move(apps);
    list.push_back(std::move(v));
  }
  view["summary"] = Summary(games.size(), mapped);
  view["games"] = std::move(list);
  if (!games_error.empty()) view["games_error"] = games_error;
  return view;
}

// Reads the library first, because both collectors need its mappings, then runs them side by side
// and joins their views. Failures of the library or a store are reported inside a 200 answer.
hs::Response PlatformGames(const hs::Request& req) {
  if (req.method != "GET") return JSONError(405, 1, "method not allowed");
  core::clock::Clock& clock = core::clock::Real();
  const auto started = clock.Now();
  const PlatformSources src = Sources();
  ojson view;
  view["collected_at"] = core::timefmt::RFC3339Nano(clock.WallNow());
  // Reserves the key's place: the ordered JSON keeps insertion order, so the later assignment
  // replaces this value right after "collected_at".
  view["collection_ms"] = 0;
  Mappings maps;
  // A failed library read isn't fatal. The maps stay empty, so the store games are still listed,
  // all as unmapped.
  if (Result<std::vector<records::game_repo::GamePtr>> games = src.list_games(req.ctx)) {
    for (const records::game_repo::GamePtr& g : *games) {
      if (!g || g->AppID() == 0) continue;
      if (const std::uint64_t steam_id = g->SteamAppID(); steam_id != 0) {
        maps.steam.emplace(steam_id, g->AppID());  // the first record wins
      }
      if (const std::string ns = TrimLower(g->EpicNamespace()); !ns.empty()) {
        // As with Steam, emplace leaves an existing key alone, so two records with one namespace
        // resolve to the earlier one.
        maps.epic.emplace(ns, g->AppID());
      }
    }
  } else {
    view["repository_error"] = games.error().message();
  }
  // Each task writes only its own view and reads the shared src and maps, so no lock is needed.
  // The lambdas refer to locals of this function, so both must have finished before the views are
  // moved below.
  ojson steam_view, epic_view;
  core::tasks::GoAndWait(
      {[&] { steam_view = CollectSteam(src, maps); }, [&] { epic_view = CollectEpic(src, maps); }},
      "console-platform-games");
  view["collection_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - started).count();
  view["steam"] = std::move(steam_view);
  view["epic"] = std::move(epic_view);
  return JSONAnswer(200, view.dump(), {{"Content-Type", "application/json"}});
}

}  // namespace

// Replaces the whole set, so members left empty go back to the real readers; a default-constructed
// value undoes an earlier call. The application's Epic source stays as it was.
void SetPlatformSourcesForTest(PlatformSources sources) {
  std::lock_guard<std::mutex> lock(g_sources_mu);
  g_sources = std::move(sources);
}

}  // namespace lumora::console::internal

namespace lumora::console {

// A request that has already taken its copies finishes with the old source.
void SetEpicGameSource(EpicGameSource source) {
  std::lock_guard<std::mutex> lock(internal::g_sources_mu);
  internal::g_epic = std::move(source);
}

}  // namespace lumora::console

namespace lumora::console::internal {

void RegisterPlatformGames(Router& router) { router.Handle("/api/platform-games", PlatformGames); }

}  // namespace lumora::console::internal
