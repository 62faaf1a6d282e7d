// The push channel's HTTP server (placeholder until the push hub lands).
//
// `New` returns a server, not yet serving, with the route "/ws"; upgrades are
// refused with 503 for now. Every other request gets 404.
#pragma once

#include <memory>

#include "ui_api/http_server/http_server.h"

namespace lumora::ui_api::lumpc_ws {

std::unique_ptr<http_server::Server> New();

}  // namespace lumora::ui_api::lumpc_ws
