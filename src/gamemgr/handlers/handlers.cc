#include "gamemgr/handlers/handlers.h"

#include "apis/lumpc/gamemgr/gamemgr.pb.h"
#include "core/boltdb/boltdb.h"
#include "gamemgr/handlers/internal/compose_routes.h"
#include "gamemgr/handlers/internal/library_routes.h"
#include "gamemgr/handlers/internal/local_targets.h"
#include "gamemgr/handlers/internal/play_routes.h"
#include "gamemgr/launch_options/launch_options.h"
#include "gamemgr/relocation/relocation.h"
#include "records/game_repo/store.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::gamemgr::handlers {
namespace pb = apis::lumpc::gamemgr;
namespace http_service = ui_api::http_service;

namespace {

// A missing game or task reaches the user interface as the coded not-found
// error; every other error passes unchanged.
template <typename T>
Result<T> CodedNotFound(Result<T> got) {
  if (!got.has_value() && errors::Is(got.error(), core::boltdb::ErrNotFound)) {
    return Fail(relocation::ErrNotFound);
  }
  return got;
}

// The relocation routes. The request marks ("required", "min=1") are not
// applied: empty and zero values reach the operations, which answer them.
void AddRelocationRoutes(http_service::MethodTable& t) {
  t.On<pb::GetMoveInfoRequest, pb::GetMoveInfoResponse>(
      "GetMoveInfo", [](const Context&, const pb::GetMoveInfoRequest& r) {
        return CodedNotFound(
            relocation::GetMoveInfo(records::game_repo::DefaultStore(), r.app_id()));
      });
  t.On<pb::MoveRequest, pb::MoveResponse>(
      "Move",
      [](const Context&, const pb::MoveRequest& r) -> Result<std::unique_ptr<pb::MoveResponse>> {
        ASSIGN_OR_RETURN(std::string task_id,
                         CodedNotFound(relocation::Move(r.app_id(), r.target_disk())));
        auto out = std::make_unique<pb::MoveResponse>();
        out->set_task_id(std::move(task_id));
        return out;
      });
  t.On<pb::GetMoveTaskRequest, pb::GetMoveTaskResponse>(
      "GetMoveTask", [](const Context& ctx, const pb::GetMoveTaskRequest& r) {
        // The map of cleanups belongs to the overall state only: an answer
        // about one game or task writes it as null, not {}.
        if (r.app_id() != 0 || !r.task_id().empty()) {
          http_service::SetUnsetLists(
              ctx, {pb::GetMoveTaskResponse::descriptor()->FindFieldByName("cleanups")});
        }
        return CodedNotFound(
            relocation::GetMoveTask(records::game_repo::DefaultStore(), r.app_id(), r.task_id()));
      });
  t.On<pb::CancelMoveRequest, pb::CancelMoveResponse>(
      "CancelMove", [](const Context&, const pb::CancelMoveRequest& r) {
        return CodedNotFound(relocation::CancelMove(r.task_id()));
      });
  t.On<pb::RetryMoveCleanupRequest, pb::RetryMoveCleanupResponse>(
      "RetryMoveCleanup", [](const Context&, const pb::RetryMoveCleanupRequest& r) {
        return CodedNotFound(relocation::RetryMoveCleanup(r.task_id()));
      });
}

// GET "/gamemgr/launch-options": the game's usable launch entries and whether
// the list is complete; `options` is always a list.
void AddLaunchOptionsRoute(http_service::MethodTable& t) {
  t.On<pb::LaunchOptionsRequest, pb::LaunchOptionsResponse>(
      "LaunchOptions",
      [](const Context& ctx,
         const pb::LaunchOptionsRequest& r) -> Result<std::unique_ptr<pb::LaunchOptionsResponse>> {
        ASSIGN_OR_RETURN(launch_options::LaunchOptionsResult got,
                         launch_options::LaunchOptionsWithCompleteness(
                             ctx, records::game_repo::DefaultStore(), r.app_id()));
        auto out = std::make_unique<pb::LaunchOptionsResponse>();
        for (auto& o : got.options) *out->add_options() = std::move(o);
        out->set_complete(got.complete);
        return out;
      });
}

}  // namespace

std::shared_ptr<http_service::Service> NewService() {
  // Each route's handler is added here with On<Request, Response>(name, fn);
  // the routes not listed keep the framework's "not implemented" answer.
  auto table = std::make_shared<http_service::MethodTable>();
  AddRelocationRoutes(*table);
  AddLaunchOptionsRoute(*table);
  AddComposeRoutes(*table);
  internal::AddLocalTargetRoutes(*table);
  AddPlayRoutes(*table);
  AddLibraryRoutes(*table);
  AddForceStopRoute(*table);
  AddRunningDetailsRoute(*table);
  return table;
}

Error Install() {
  return ui_api::lumpc_http::SetServiceImpl(
      pb::GetRequest::descriptor()->file()->service(0)->full_name(), NewService());
}

}  // namespace lumora::gamemgr::handlers
