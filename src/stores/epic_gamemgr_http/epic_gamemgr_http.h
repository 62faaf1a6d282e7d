// The EpicGamemgr service of the user-interface API
// (apis.lumpc.epic_gamemgr.EpicGamemgr, eight routes under "/epic-gamemgr/").
//
// Thin handlers over the Epic game manager and its launcher driver. `Get`
// and `List` read the launcher's status and report its text to the
// client-install-status report (for `Get`, the final text: a launcher that
// the driver then finds missing is answered and reported "not_installed",
// with a null game); with the launcher absent they answer a null game or
// null games; an installed launcher without games gives []. `Install` runs
// on a context that the request's end does not cancel and answers the route.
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

namespace lumora::stores::epic_gamemgr {
class Service;
}

namespace lumora::stores::epic_gamemgr_http {

// Receives the launcher's status text; unset: the client-install-status report.
using ObserveFn = std::function<void(std::string_view status)>;

std::shared_ptr<ui_api::http_service::Service> NewService(epic_gamemgr::Service& service,
                                                          ObserveFn observe = nullptr);

Error Install();

}  // namespace lumora::stores::epic_gamemgr_http
