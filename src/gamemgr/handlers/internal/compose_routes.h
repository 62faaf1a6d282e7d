// The compose, pause, resume, desktop-shortcut and open-folder routes.
#pragma once

#include "ui_api/http_service/http_service.h"

namespace lumora::gamemgr::handlers {

void AddComposeRoutes(ui_api::http_service::MethodTable& t);

}  // namespace lumora::gamemgr::handlers
