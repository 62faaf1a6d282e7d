// The InstantGamesRuntime service of the user interface: GET
// "/instant-games-runtime/get" answers the runtime record with its live
// install status; POST "/instant-games-runtime/install" starts an
// installation or update (never forced) and answers at once.
#pragma once

#include <memory>

#include "core/errors/error.h"

namespace lumora::ui_api::http_service {
class Service;
}

namespace lumora::minigame::instant_games_runtime_svc {

std::shared_ptr<ui_api::http_service::Service> NewInstantGamesRuntimeService();
// Puts the service's handlers into the user interface's router.
Error InstallInstantGamesRuntimeService();

}  // namespace lumora::minigame::instant_games_runtime_svc
