// What the Steam and the Epic route services share.
//
// `ClientStatusOf`: a driver's client-status text ("running", "installed",
// "not_running", "not_installed") as the API's status; any other text is
// UNKNOWN.
//
// `OnAction`: binds a route that runs `op` on its request and answers the
// empty reply, or `op`'s error.
//
// `Mount`: installs a route service as the implementation of the API
// service that `Req`'s file declares first.
//
// Include only from the route services' sources (it brings in protobuf).
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "apis/lumpc/m/client_status.pb.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "ui_api/http_service/http_service.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::stores::mapping_refresh {

inline apis::lumpc::m::ClientStatus::Status ClientStatusOf(std::string_view text) {
  using apis::lumpc::m::ClientStatus;
  if (text == "running") return ClientStatus::RUNNING;
  if (text == "installed") return ClientStatus::INSTALLED;
  if (text == "not_running") return ClientStatus::NOT_RUNNING;
  if (text == "not_installed") return ClientStatus::NOT_INSTALLED;
  return ClientStatus::UNKNOWN;
}

template <class Req, class Resp>
void OnAction(ui_api::http_service::MethodTable& t, const char* name,
              std::function<Error(const Context&, const Req&)> op) {
  t.On<Req, Resp>(
      name,
      [op = std::move(op)](const Context& ctx, const Req& r) -> Result<std::unique_ptr<Resp>> {
        RETURN_IF_ERROR(op(ctx, r));
        return std::make_unique<Resp>();
      });
}

template <class Req>
Error Mount(std::shared_ptr<ui_api::http_service::Service> service) {
  return ui_api::lumpc_http::SetServiceImpl(Req::descriptor()->file()->service(0)->full_name(),
                                            std::move(service));
}

}  // namespace lumora::stores::mapping_refresh
