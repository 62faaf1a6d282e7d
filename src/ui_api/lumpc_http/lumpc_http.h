// The user-interface API's HTTP server (placeholder until the full API lands).
//
// `New` returns a server that is not yet serving. It answers GET "/healthz"
// with 200 and an empty body, and POST "/launcher/handle-second-instance"
// (body {"args": [...]}, from callers of any process) by taking a launch link
// from the arguments: a link whose path is "/internal-debug" runs the
// InternalDebug hook, any other link (or none) would be pushed to the user
// interface, which this placeholder has no push channel for; the route always
// answers 200 with "{}". Every other request gets 404.
#pragma once

#include <memory>

#include "ui_api/http_server/http_server.h"

namespace lumora::ui_api::lumpc_http {

std::unique_ptr<http_server::Server> New();

}  // namespace lumora::ui_api::lumpc_http
