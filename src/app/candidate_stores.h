// The store listings behind the PC game manager's local game candidates:
// the Steam libraries' installed games, the Epic Games Launcher's games from
// its manifests (without download progress) and WeGame's games.
#pragma once

#include "gamemgr/gamemgr/local_game_candidates.h"

namespace lumora::app {

gamemgr::LocalGameCandidateStores RealLocalGameCandidateStores();
// Hands the real listings to the PC game manager (start-up).
void WireLocalGameCandidateStores();

}  // namespace lumora::app
