/*
 * Adapts the Steam, Epic and WeGame listings to the game manager's own types, as callbacks that
 * run a listing when called and not when wired. Steam and WeGame share one conversion, while an
 * Epic game is cut down to its namespace and the statuses of its apps. A failed listing comes back
 * as its error, not as an empty list.
 */
#include "app/candidate_stores.h"

#include "stores/epic/library.h"
#include "stores/steam/library/library.h"
#include "stores/wegame/wegame.h"

namespace lumora::app {
namespace {

template <typename StoreGame>
std::vector<gamemgr::StoreInstalledGame> Converted(const std::vector<StoreGame>& games) {
  std::vector<gamemgr::StoreInstalledGame> out;
  out.reserve(games.size());
  for (const StoreGame& g : games) {
    // The braces fill the target by position, so this order must follow the field order of
    // StoreInstalledGame.
    out.push_back({g.ID, g.Name, g.InstallDir, g.IconPath, g.MatchNames});
  }
  return out;
}

}  // namespace

gamemgr::LocalGameCandidateStores RealLocalGameCandidateStores() {
  gamemgr::LocalGameCandidateStores s;
  s.steam = [](const Context& ctx) -> Result<std::vector<gamemgr::StoreInstalledGame>> {
    ASSIGN_OR_RETURN(const auto games, stores::steam::library::ListInstalledGames(ctx));
    return Converted(games);
  };
  s.epic = [](const Context&) -> Result<std::vector<gamemgr::EpicLocalGame>> {
    ASSIGN_OR_RETURN(const auto games, stores::epic::DefaultLibrary().ListLocal());
    std::vector<gamemgr::EpicLocalGame> out;
    for (const stores::epic::Game& g : games) {
      gamemgr::EpicLocalGame e{g.Namespace, {}};
      for (const stores::epic::App& a : g.Apps) e.AppStatuses.push_back(a.Status);
      out.push_back(std::move(e));
    }
    return out;
  };
  s.wegame = [](const Context& ctx) -> Result<std::vector<gamemgr::StoreInstalledGame>> {
    ASSIGN_OR_RETURN(const auto games, stores::wegame::ListInstalledGames(ctx));
    return Converted(games);
  };
  return s;
}

void WireLocalGameCandidateStores() {
  gamemgr::SetLocalGameCandidateStores(RealLocalGameCandidateStores());
}

}  // namespace lumora::app
