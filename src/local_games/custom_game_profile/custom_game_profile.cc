#include "local_games/custom_game_profile/custom_game_profile.h"

namespace lumora::local_games::custom_game_profile {

core::tasks::Signal StartInitialRefresh(const Context& /*stop_ctx*/) { return core::tasks::ClosedSignal(); }

}  // namespace lumora::local_games::custom_game_profile
