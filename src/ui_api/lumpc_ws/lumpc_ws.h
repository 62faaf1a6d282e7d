// The push channel's HTTP server.
//
// `New` returns a server, not yet serving, with the one route "/ws": a caller
// from the back end's own process is upgraded to a WebSocket connection of
// the process-wide push hub (ui_api/ws); a caller whose process id is unknown
// (0) or belongs to another process gets 401 "unauthorized client process"
// and no connection. Every other path gets 404.
//
// An upgraded connection holds its HTTP connection's task until it closes;
// closing the server shuts its socket down, which ends it.
//
// Threads: an upgraded connection keeps the HTTP server's worker that took
// its request until it closes (ws/accept.h); its frames go through the I/O
// context of core/asio. `New` may be called from any thread.
#pragma once

#include <memory>

#include "ui_api/http_server/http_server.h"

namespace lumora::ui_api::lumpc_ws {

std::unique_ptr<http_server::Server> New();

}  // namespace lumora::ui_api::lumpc_ws
