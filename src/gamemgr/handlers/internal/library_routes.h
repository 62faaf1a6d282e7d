// The library queries and the remaining routes of the Gamemgr service: get
// and list (with live install status), the local-game candidate routes, the
// Android update size, the mini-app check, the hand-off import, the
// re-keying of a record and the debug start of a mini game; the force stop
// and the running-details query.
#pragma once

#include "apis/lumpc/m/lumpc.pb.h"
#include "ui_api/http_service/http_service.h"

namespace lumora::gamemgr::handlers {

struct Neighbours;

void AddLibraryRoutes(ui_api::http_service::MethodTable& t);
void AddForceStopRoute(ui_api::http_service::MethodTable& t);
void AddRunningDetailsRoute(ui_api::http_service::MethodTable& t);

// Sets the emulator device identifiers of an Android part with an emulator
// index of 0 or more whose player exists; else leaves the record unchanged.
void AttachEmulatorDeviceIdentifiers(const Neighbours& n, apis::lumpc::m::Game& game);

}  // namespace lumora::gamemgr::handlers
