// The play, stop, show, foreground, invite and managed-instance routes.
#pragma once

#include "ui_api/http_service/http_service.h"

namespace lumora::gamemgr::handlers {

void AddPlayRoutes(ui_api::http_service::MethodTable& t);

}  // namespace lumora::gamemgr::handlers
