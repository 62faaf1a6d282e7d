// The routes of the local start targets: POST
// "/gamemgr/validate-local-pc-game-executable" (the validation record field by
// field) and GET "/gamemgr/local-pc-game-executable-candidates" (the cached
// Applications scan; `refresh` skips the cache).
#pragma once

#include "ui_api/http_service/http_service.h"

namespace lumora::gamemgr::handlers::internal {

void AddLocalTargetRoutes(ui_api::http_service::MethodTable& t);

}  // namespace lumora::gamemgr::handlers::internal
