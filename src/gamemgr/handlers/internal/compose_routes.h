// The compose, pause, resume, desktop-shortcut and open-folder routes.
#pragma once

#include "ui_api/http_service/http_service.h"

namespace lumora::gamemgr::pcgamemgr {
class Manager;
}
namespace lumora::records::game_repo {
class Store;
}

namespace lumora::gamemgr::handlers {

void AddComposeRoutes(ui_api::http_service::MethodTable& t);

// A copy of the neighbours, and the manager and store they name (else the
// process-wide ones).
struct Neighbours;
Neighbours CurrentNeighbours();
pcgamemgr::Manager& ManagerOf(const Neighbours& n);
records::game_repo::Store& StoreOf(const Neighbours& n);

}  // namespace lumora::gamemgr::handlers
