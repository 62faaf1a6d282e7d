// Placeholder: the web-page API's routes replace it.
//
// The web-page API's HTTP server.
//
// `New` returns a server, not yet serving, that answers every request 404.
#pragma once

#include <memory>

#include "ui_api/http_server/http_server.h"

namespace lumora::ui_api::webapi_http {

std::unique_ptr<http_server::Server> New();

}  // namespace lumora::ui_api::webapi_http
