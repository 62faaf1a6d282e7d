/*
 * Connects the game manager's routes to the parts that answer them by filling two tables of
 * callbacks, one for the PC game manager's store slots and one for the route handlers. The helpers
 * in the anonymous namespace call a part and reshape its records: protobuf messages for the
 * candidate routes, StoreRunning entries for store games, which the slots narrow to pairs of app
 * id and string. A part's error leaves a helper through ASSIGN_OR_RETURN before any output is
 * built. Each table is built as a local and handed over by move in one call, so an entry has to be
 * assigned before that call to take effect.
 */
#include "app/gamemgr_neighbours.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "android/android_gamemgr/neighbours.h"
#include "android/emulator/engine.h"
#include "apis/lumpc/gamemgr/gamemgr.pb.h"
#include "gamemgr/gamemgr/local_game_candidates.h"
#include "gamemgr/handlers/handlers.h"
#include "gamemgr/meta_sync/meta_sync.h"
#include "gamemgr/minihandoff/import.h"
#include "gamemgr/pcgamemgr/cloudsave.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/pcgamemgr/process_mapping.h"
#include "gamemgr/store_bindings/store_bindings.h"
#include "minigame/cloud_gamemgr/cloud_gamemgr.h"
#include "minigame/instant_games_runtime_svc/instant_games_runtime_svc.h"
#include "minigame/miniapp_gamemgr/debuglaunch/debuglaunch.h"
#include "minigame/miniapp_gamemgr/miniapp_gamemgr.h"
#include "pcsave/pcsave/service.h"
#include "remote_config/remote_config/remote_config.h"
#include "stores/epic_gamemgr/epic_gamemgr.h"
#include "stores/steam_gamemgr/steam_gamemgr.h"
#include "stores/third_platform_play/third_platform_play.h"

namespace lumora::app {
namespace {

namespace pb = apis::lumpc::gamemgr;
namespace m = apis::lumpc::m;
using gamemgr::handlers::Neighbours;

// The stores' running games bound to app ids, each store on its own: the
// running-details query names a store that cannot answer and still reports
// the other one.
Result<std::vector<Neighbours::StoreRunning>> RunningSteam(const Context& ctx) {
  ASSIGN_OR_RETURN(auto games, stores::steam_gamemgr::ListRunningMappedGames(ctx));
  std::vector<Neighbours::StoreRunning> out;
  out.reserve(games.size());
  // The braces fill StoreRunning by position: app_id, install_dir, ns. Steam games carry an
  // install_dir and leave ns empty.
  for (auto& g : games) out.push_back({g.app_id, std::move(g.install_dir), {}});
  return out;
}

Result<std::vector<Neighbours::StoreRunning>> RunningEpic(const Context& ctx) {
  ASSIGN_OR_RETURN(auto games, stores::epic_gamemgr::ListRunningMappedGames(ctx));
  std::vector<Neighbours::StoreRunning> out;
  out.reserve(games.size());
  // The mirror of RunningSteam: the second place stays empty and ns goes third. The order matters,
  // because the slots in WireGamemgrNeighbours read g.ns for Epic and g.install_dir for Steam.
  for (auto& g : games) out.push_back({g.app_id, {}, std::move(g.ns)});
  return out;
}

// Copies each candidate field by field in the order found. When none is found the result is still
// a message, with no candidates in it, and not a null pointer.
Result<std::unique_ptr<pb::ListLocalGameCandidatesResponse>> ListCandidates(const Context& ctx) {
  ASSIGN_OR_RETURN(std::vector<gamemgr::LocalGameCandidate> found,
                   gamemgr::ListLocalGameCandidates(ctx));
  auto out = std::make_unique<pb::ListLocalGameCandidatesResponse>();
  for (const gamemgr::LocalGameCandidate& c : found) {
    pb::LocalGameCandidate* e = out->add_candidates();
    // The cast goes through int, so the two enums have to give each provider the same number: a
    // provider numbered 2 in LocalGameProvider leaves as 2 in the message. The compiler does not
    // check this when either enum changes.
    e->set_provider(static_cast<m::PCGame_LocalInstall_Provider>(static_cast<int>(c.Provider)));
    e->set_provider_game_id(c.ProviderGameID);
    e->set_mapped_app_id(c.MappedAppID);
    e->set_name(c.Name);
    e->set_install_dir(c.InstallDir);
    e->set_executable_path(c.ExecutablePath);
    // Repeated fields are filled one element at a time, so an empty vector adds nothing and the
    // field stays unset.
    for (const std::string& a : c.LaunchArgs) e->add_launch_args(a);
    for (const std::string& s : c.Sources) e->add_sources(s);
    for (const std::string& n : c.MatchNames) e->add_match_names(n);
    e->set_icon_path(c.IconPath);
    e->set_suspicious(c.Suspicious);
    e->set_reason(c.Reason);
  }
  return out;
}

// Turns the request into one batch call and its answer back into a message. Nothing in a result
// names its candidate, so a caller can match them only by position, and both loops therefore keep
// the order they are given.
Result<std::unique_ptr<pb::BatchLocalGameAssociationRecommendationsResponse>> Recommendations(
    const Context& ctx, const pb::BatchLocalGameAssociationRecommendationsRequest& r) {
  std::vector<gamemgr::LocalGameAssociationRecommendationOptions> options;
  options.reserve(static_cast<std::size_t>(r.candidates_size()));
  for (const pb::LocalGameAssociationRecommendationsRequest& c : r.candidates()) {
    gamemgr::LocalGameAssociationRecommendationOptions o;
    // The same number-for-number cast as in ListCandidates, in the other direction.
    o.Provider = static_cast<gamemgr::LocalGameProvider>(static_cast<int>(c.provider()));
    o.ProviderGameID = c.provider_game_id();
    o.GameName = c.game_name();
    o.ExecutablePath = c.executable_path();
    o.ExecutableName = c.executable_name();
    o.ShortcutName = c.shortcut_name();
    options.push_back(std::move(o));
  }
  ASSIGN_OR_RETURN(std::vector<gamemgr::ConsoleGameCards> lists,
                   gamemgr::LocalGameAssociationRecommendationsBatch(ctx, options));
  auto out = std::make_unique<pb::BatchLocalGameAssociationRecommendationsResponse>();
  for (const gamemgr::ConsoleGameCards& cards : lists) {
    // A result is added before its cards are looked at, so an empty card list still takes its
    // place. Lists of 0, 1 and 0 cards give three results, with the card in the second; skipping
    // the empty ones would move it to the first.
    pb::LocalGameAssociationRecommendationsResult* res = out->add_results();
    for (const auto& card : cards) *res->add_list() = card;
  }
  return out;
}

// Process mapping's running games; none outside region cn (no detector).
std::optional<std::vector<Neighbours::MappedRunning>> MappedRunning() {
  gamemgr::pcgamemgr::MappingDetector* d = gamemgr::pcgamemgr::GlobalMappingDetector();
  // Nullopt means that there is no detector, while an empty vector means that a detector exists
  // and reports nothing running. Callers can tell the two apart only if this stays a separate
  // return.
  if (d == nullptr) return std::nullopt;
  std::vector<Neighbours::MappedRunning> out;
  for (const gamemgr::pcgamemgr::MappedRunningDetail& r : d->GetRunningDetails()) {
    // Filled by position, so this order has to follow the field order of
    // Neighbours::MappedRunning.
    out.push_back({r.GameID, r.Source, r.Process.PID, r.Process.ProcessName, r.Process.SignerName,
                   r.Process.WindowTitle});
  }
  return out;
}

}  // namespace

void WireGamemgrNeighbours() {
  // The PC game manager's own waits and running store games read the same
  // store calls as the routes below.
  {
    gamemgr::store_bindings::Slots slots;
    slots.wait_epic = [](const Context& c) { return stores::epic_gamemgr::WaitInitial(c); };
    slots.wait_steam = [](const Context& c) { return stores::steam_gamemgr::WaitInitial(c); };
    slots.running_epic =
        [](const Context& c) -> Result<std::vector<std::pair<std::uint64_t, std::string>>> {
      // Goes through RunningEpic and not straight to the store, so the slot and the route's list
      // come from the same conversion. The pair's string is the game's ns here, but the
      // install_dir in running_steam below.
      ASSIGN_OR_RETURN(auto games, RunningEpic(c));
      std::vector<std::pair<std::uint64_t, std::string>> out;
      for (auto& g : games) out.emplace_back(g.app_id, std::move(g.ns));
      return out;
    };
    slots.running_steam =
        [](const Context& c) -> Result<std::vector<std::pair<std::uint64_t, std::string>>> {
      ASSIGN_OR_RETURN(auto games, RunningSteam(c));
      std::vector<std::pair<std::uint64_t, std::string>> out;
      for (auto& g : games) out.emplace_back(g.app_id, std::move(g.install_dir));
      return out;
    };
    gamemgr::store_bindings::SetSlots(std::move(slots));
  }

  Neighbours n;
  // Get and List wait for Epic's initial mapping, then Steam's.
  n.wait_initial_epic = [](const Context& c) { return stores::epic_gamemgr::WaitInitial(c); };
  n.wait_initial_steam = [](const Context& c) { return stores::steam_gamemgr::WaitInitial(c); };
  // The flags arrive as two adjacent bools: the first becomes force, the second wait_resolve.
  // Other options keep the defaults of SyncOptions.
  n.sync_pc_meta = [](bool force, bool wait, const std::vector<std::uint64_t>& ids) {
    gamemgr::meta_sync::SyncOptions o;
    o.force = force;
    o.wait_resolve = wait;
    return gamemgr::pcgamemgr::Default().MetaSync().SyncMetaWithOptions(o, ids);
  };
  n.list_local_game_candidates = ListCandidates;
  n.local_game_recommendations = Recommendations;
  n.import_mini_handoff = [](const Context& c, const std::string& id) {
    return gamemgr::minihandoff::ImportMiniHandoff(c, id);
  };
  // Stored as a pointer, so the configuration object has to live as long as the neighbours do.
  n.config = &remote_config::Default();
  n.mapped_running = MappedRunning;
  n.list_running_steam = RunningSteam;
  n.list_running_epic = RunningEpic;
  // Turns the engine's separate found flag into an optional. The flag is tested first, so the two
  // identifiers are passed on only for a player that was found.
  n.emulator_device_identifiers =
      [](std::int64_t index) -> std::optional<std::pair<std::string, std::string>> {
    auto [oaid, vdid, found] = android::emulator::Engine().DeviceIdentifiers(index);
    if (!found) return std::nullopt;
    return std::make_pair(std::move(oaid), std::move(vdid));
  };
  // Android games: compose, pause and resume, the update size and the shortcut.
  android::android_gamemgr::FillRouteNeighbours(n);
  // A store's running game is reported as the third-platform registry allows.
  n.should_report = [](const std::string& platform, const std::string& key,
                       std::int64_t play_window, std::int64_t run_gap, bool report_all) {
    return stores::third_platform_play::ShouldReport(platform, key, play_window, run_gap,
                                                     report_all);
  };
  // Mini games and the cloud games' shortcut.
  n.miniapp_compose = [](const Context& c, const pb::ComposeRequest& r) {
    return minigame::miniapp_gamemgr::Default().Compose(c, r.app_id(), r.miniapp_id(),
                                                        r.install_disk(), r.action());
  };
  n.miniapp_play = [](const Context& c, std::uint64_t app, const std::string& id,
                      const std::string& track) {
    return minigame::miniapp_gamemgr::Default().Play(c, app, id, track);
  };
  n.miniapp_stop = [](const Context& c, std::uint64_t app) {
    return minigame::miniapp_gamemgr::Default().Stop(c, app);
  };
  n.miniapp_installed = [](const Context& c, std::uint64_t app) {
    return minigame::miniapp_gamemgr::Default().IsInstalled(c, app);
  };
  // The caller's miniapp_id pointer is handed on as it is, so the caller owns the storage for the
  // id.
  n.validate_debug_link = [](const std::string& link, std::string* miniapp_id) {
    return minigame::miniapp_gamemgr::debuglaunch::Validate(link, miniapp_id);
  };
  n.ensure_debug_runtime = [](const Context& c) {
    return minigame::instant_games_runtime_svc::EnsureInstalled(c);
  };
  n.play_debug_miniapp = [](const Context& c, const std::string& id, const std::string& params) {
    return minigame::miniapp_gamemgr::Default().PlayDebug(c, id, params);
  };
  n.cloud_shortcut = [](const Context& c, std::uint64_t app, const std::string& name,
                        const std::string& icon, bool update_only) {
    return minigame::cloud_gamemgr::AddDesktopShortcut(c, app, name, icon, update_only);
  };
  // n is spent after this move; assignments to it further down would reach no handler.
  gamemgr::handlers::SetNeighbours(std::move(n));

  // A re-keying is refused while any account of the game has an unfinished
  // cloud-save file task.
  gamemgr::pcgamemgr::Default().SetSaveMoveCheck([](std::uint64_t app_id) {
    return gamemgr::pcgamemgr::SaveService()->CheckMoveAllowed(app_id);
  });
}

}  // namespace lumora::app
