// Placeholder: the local-games subsystem replaces it (keeping this interface).
//
// The custom game profiles' cache as start-up reaches it.
//
// `StartInitialRefresh` starts the background first load of the cache once
// (again only after a failed load) and returns its completion signal at once.
// The placeholder has nothing to load: the signal it returns has fired. Any
// thread.
#pragma once

#include "core/context/context.h"
#include "core/tasks/state.h"

namespace lumora::local_games::custom_game_profile {

core::tasks::Signal StartInitialRefresh(const Context& stop_ctx);

}  // namespace lumora::local_games::custom_game_profile
