// The CustomGameProfilemgr service of the user-interface API
// (apis.lumpc.custom_game_profile.CustomGameProfilemgr): GET
// "/custom-game-profile/list" and POST "/custom-game-profile/update" over the
// custom game profiles (local_games/custom_game_profile).
//
// The handler object holds no state. "List" answers every profile with its
// owner (type "app" or "local_game" as the enum); "Update" refuses a request
// without an owner or with an owner type outside APP and LOCAL_GAME with the
// plain "invalid arguments" (code 5) before anything changes, then applies the
// eight image fields. Service errors reach the reply envelope unchanged.
//
// Threads: any number of request threads at once.
#pragma once

#include <memory>

#include "core/errors/error.h"
#include "ui_api/http_service/http_service.h"

namespace lumora::local_games::custom_game_profile_http {

std::shared_ptr<ui_api::http_service::Service> NewService();

// Mounts NewService on the user-interface server in place of the placeholder.
Error Install();

}  // namespace lumora::local_games::custom_game_profile_http
