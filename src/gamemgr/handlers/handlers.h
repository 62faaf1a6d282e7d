// The handlers of the Gamemgr service of the user-interface API
// (apis.lumpc.gamemgr.Gamemgr, 35 routes under "/gamemgr/").
//
// The handler object holds no state. Each route's handler checks its request
// record and hands the work to the part that owns the game's kind; a route
// whose handler has not been added answers "method <Name> not implemented"
// (code 1 in the reply envelope). Binding of the records (query for GET, JSON
// body for POST, enums by their lower-case names only) is the framework's.
//
// Threads: the handlers may run on any number of request threads at once.
#pragma once

#include <memory>

#include "core/errors/error.h"
#include "ui_api/http_service/http_service.h"

namespace lumora::gamemgr::handlers {

// The handler object.
std::shared_ptr<ui_api::http_service::Service> NewService();

// Mounts NewService on the user-interface server in place of the placeholder.
Error Install();

}  // namespace lumora::gamemgr::handlers
