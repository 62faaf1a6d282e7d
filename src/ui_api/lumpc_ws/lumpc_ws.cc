#include "ui_api/lumpc_ws/lumpc_ws.h"

namespace lumora::ui_api::lumpc_ws {

std::unique_ptr<http_server::Server> New() {
  return std::make_unique<http_server::Server>([](const http_server::Request& req) {
    if (req.path == "/ws") {
      return http_server::Response{503, {{"Content-Type", "text/plain"}},
                                   "push channel not available\n"};
    }
    return http_server::Response{404, {{"Content-Type", "text/plain"}}, "404 page not found\n"};
  });
}

}  // namespace lumora::ui_api::lumpc_ws
