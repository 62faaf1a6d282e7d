/*
 * Exposes the runtime record and the runtime installer as two named methods of an HTTP service.
 * One function builds a method table whose handlers capture nothing, and the other registers a
 * fresh table with lumpc_http under the name found in the protobuf schema.
 */
#include "minigame/instant_games_runtime_svc/service.h"

#include "apis/lumpc/instant_games_runtime/instant_games_runtime.pb.h"
#include "minigame/instant_games_runtime_svc/instant_games_runtime_svc.h"
#include "records/instant_games_runtime_repo/instant_games_runtime_repo.h"
#include "ui_api/http_service/http_service.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::minigame::instant_games_runtime_svc {

namespace pb = ::apis::lumpc::instant_games_runtime;
using ui_api::http_service::MethodTable;

std::shared_ptr<ui_api::http_service::Service> NewInstantGamesRuntimeService() {
  auto table = std::make_shared<MethodTable>();
  table->On<pb::GetRequest, pb::GetResponse>(
      "Get", [](const Context&, const pb::GetRequest&) -> Result<std::unique_ptr<pb::GetResponse>> {
        auto out = std::make_unique<pb::GetResponse>();
        *out->mutable_runtime() = records::instant_games_runtime_repo::Get().Proto();
        return out;
      });
  table->On<pb::InstallRequest, pb::InstallResponse>(
      "Install",
      [](const Context& ctx,
         const pb::InstallRequest&) -> Result<std::unique_ptr<pb::InstallResponse>> {
        // The disk is not chosen: the runtime always goes into the support directory.
        (void)InstallRuntime(&ctx, false);
        // The response has no fields set, whatever InstallRuntime returned.
        return std::make_unique<pb::InstallResponse>();
      });
  return table;
}

Error InstallInstantGamesRuntimeService() {
  // The schema file that declares GetRequest must keep this service at index 0; with another one
  // ahead of it, the handlers would be registered under that one's name.
  return ui_api::lumpc_http::SetServiceImpl(
      pb::GetRequest::descriptor()->file()->service(0)->full_name(),
      NewInstantGamesRuntimeService());
}

}  // namespace lumora::minigame::instant_games_runtime_svc
