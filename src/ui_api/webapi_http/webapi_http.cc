#include "ui_api/webapi_http/webapi_http.h"

namespace lumora::ui_api::webapi_http {

std::unique_ptr<http_server::Server> New() {
  return std::make_unique<http_server::Server>([](const http_server::Request&) {
    return http_server::Response{404, {{"Content-Type", "text/plain"}}, "404 page not found\n"};
  });
}

}  // namespace lumora::ui_api::webapi_http
