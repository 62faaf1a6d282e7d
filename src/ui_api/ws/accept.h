// Upgrading an HTTP request to a WebSocket connection of a hub.
//
// `Accept(fd, request, hub)` answers the upgrade on the connected socket `fd`
// (which it takes: it is closed when the connection ends), adds the
// connection to `hub` and blocks until the connection is closed: by a failed
// write, by the heartbeat when the peer has not answered a ping for more than
// 5 s (pings go out every 1 s), or when the socket is shut down from outside.
// Every origin is accepted; no subprotocol, compression or frame-size limit.
// A request that is not a valid upgrade is answered with an HTTP error by the
// WebSocket layer and its error is returned.
//
// The connection's frames are written by the I/O thread of core/asio in the
// order they were queued (16 at most wait); the data frames received (16 at
// most wait, later ones are dropped) are read by the hub.
#pragma once

#include "core/errors/error.h"
#include "ui_api/http_server/http_server.h"
#include "ui_api/ws/hub.h"

namespace lumora::ui_api::ws {

Error Accept(int fd, const http_server::Request& request, Hub& hub);

}  // namespace lumora::ui_api::ws
