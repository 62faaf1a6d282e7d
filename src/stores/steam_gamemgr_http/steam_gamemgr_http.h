// The SteamGamemgr service of the user-interface API
// (apis.lumpc.steam_gamemgr.SteamGamemgr, ten routes under "/steam-gamemgr/").
//
// Thin handlers over the Steam game manager and its driver: `ClientStatus`,
// `Get` and `List` read the client's status (its text reported to the
// client-install-status report each time it could be read) and answer it
// with the game or the games; `List` leaves the games null when the client
// is not installed and [] when it has none. `Get` without an id answers a
// null game. The actions answer the empty record or the manager's error
// (code 1, or the file-system code of a missing folder).
//
// `NewService` binds the handlers to a manager that must outlive them;
// `Install` mounts them over the process-wide manager. Any number of
// request threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/errors/error.h"
#include "ui_api/http_service/http_service.h"

namespace lumora::stores::steam_gamemgr {
class Service;
}

namespace lumora::stores::steam_gamemgr_http {

// Receives the driver's status text of each successful read; unset: the
// client-install-status report.
using ObserveFn = std::function<void(std::string_view status)>;

std::shared_ptr<ui_api::http_service::Service> NewService(steam_gamemgr::Service& service,
                                                          ObserveFn observe = nullptr);

Error Install();

}  // namespace lumora::stores::steam_gamemgr_http
