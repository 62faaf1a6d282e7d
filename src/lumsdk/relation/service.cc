// The user interface's Relation service: it feeds the counters.
#include "apis/lumpc/lumsdk/relation/relation.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/api_errors/codes.h"
#include "core/buildinfo/buildinfo.h"
#include "lumsdk/relation/internal/log.h"
#include "lumsdk/relation/relation.h"
#include "server_api/server_api/identity.h"
#include "ui_api/http_service/http_service.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::lumsdk::relation {
namespace {

namespace ui = ::apis::lumpc::lumsdk::relation;

Result<std::unique_ptr<ui::SyncCountResponse>> SyncCount(const Context& ctx,
                                                         const ui::SyncCountRequest& request) {
  if (buildinfo::SupportsMultiAccount() && !server_api::ReferenceFromContext(ctx)) {
    return Fail(
        api_errors::NewWithCode(api_errors::kCodeForbidden, "account expectation is required"));
  }
  switch (request.type()) {
    case ui::SYNC_COUNT_TYPE_UNREAD_MESSAGE:
      StoreCount(ctx, request.count(), Counter::kUnreadMessage);
      break;
    case ui::SYNC_COUNT_TYPE_NEW_FAN: StoreCount(ctx, request.count(), Counter::kNewFan); break;
    default:
      internal::Log().Warnw("sync count: unknown type", "type", static_cast<int>(request.type()));
      break;
  }
  return std::make_unique<ui::SyncCountResponse>();
}

}  // namespace

Error InstallService() {
  auto table = std::make_shared<ui_api::http_service::MethodTable>();
  table->On<ui::SyncCountRequest, ui::SyncCountResponse>("SyncCount", SyncCount);
  return ui_api::lumpc_http::SetServiceImpl(
      ui::SyncCountRequest::descriptor()->file()->service(0)->full_name(), std::move(table));
}

}  // namespace lumora::lumsdk::relation
