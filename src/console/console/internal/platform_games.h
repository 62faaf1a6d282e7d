// What the console's platform games view reads: the library's game records
// and the Steam and Epic Games Launcher integrations. Every member left
// empty reads the real one.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "records/game_repo/game.h"
#include "stores/epic/epic.h"
#include "stores/steam/steam/steam.h"

namespace lumora::console::internal {

struct PlatformSources {
  std::function<Result<std::vector<records::game_repo::GamePtr>>(const Context&)> list_games;
  std::function<Result<stores::steam::ClientStatus>()> steam_status;
  std::function<Result<stores::steam::CurrentUser>()> steam_user;
  std::function<Result<std::vector<stores::steam::Game>>()> steam_games;
  // Steam app id to the name of its local manifest.
  std::function<std::map<std::string, std::string>(const std::vector<std::string>&)> steam_names;
  std::function<Result<stores::epic::ClientStatus>()> epic_status;
  // The launcher's games; empty: the source the application handed in
  // (SetEpicGameSource of console/console/platform_games.h), else the view
  // reports "Epic game list is unavailable" as its games error.
  std::function<Result<std::vector<stores::epic::Game>>()> epic_games;
  // epic::NormalizeAppRef of an app to its display name.
  std::function<std::map<std::string, std::string>(const std::vector<stores::epic::AppRef>&)>
      epic_names;
};
void SetPlatformSourcesForTest(PlatformSources sources);

}  // namespace lumora::console::internal
