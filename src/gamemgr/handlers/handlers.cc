#include "gamemgr/handlers/handlers.h"

#include "apis/lumpc/gamemgr/gamemgr.pb.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::gamemgr::handlers {
namespace pb = apis::lumpc::gamemgr;
namespace http_service = ui_api::http_service;

std::shared_ptr<http_service::Service> NewService() {
  // Each route's handler is added here with On<Request, Response>(name, fn);
  // the routes not listed keep the framework's "not implemented" answer.
  auto table = std::make_shared<http_service::MethodTable>();
  return table;
}

Error Install() {
  return ui_api::lumpc_http::SetServiceImpl(
      pb::GetRequest::descriptor()->file()->service(0)->full_name(), NewService());
}

}  // namespace lumora::gamemgr::handlers
