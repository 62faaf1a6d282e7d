// The PC game manager's slots for the other stores' bindings: the wait for
// the Epic and Steam initial mappings before the game records are read, and
// the running store games that are bound to an app.
//
// The slots are filled by the application at start-up (the store game
// managers lie above this layer); an empty slot waits for nothing and lists
// nothing. `WaitInitial` waits for Epic first, then Steam, and returns the
// first error (the context's). `RunningGames` gives the Epic entries as game
// type 5 with the normalised namespace as key, then the Steam entries as game
// type 6 with the install directory; an error of either slot is returned.
//
// Set the slots before the routes serve; reading them is safe from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::gamemgr::store_bindings {

inline constexpr int kGameTypeEpic = 5;
inline constexpr int kGameTypeSteam = 6;

struct RunningGame {
  int game_type = 0;
  std::uint64_t app_id = 0;
  std::string key;  // Epic: the namespace; Steam: the install directory
};

struct Slots {
  std::function<Error(const Context&)> wait_epic;
  std::function<Error(const Context&)> wait_steam;
  // (app id, namespace)
  std::function<Result<std::vector<std::pair<std::uint64_t, std::string>>>(const Context&)>
      running_epic;
  // (app id, install directory)
  std::function<Result<std::vector<std::pair<std::uint64_t, std::string>>>(const Context&)>
      running_steam;
};

void SetSlots(Slots slots);
Error WaitInitial(const Context& ctx);
Result<std::vector<RunningGame>> RunningGames(const Context& ctx);

}  // namespace lumora::gamemgr::store_bindings
