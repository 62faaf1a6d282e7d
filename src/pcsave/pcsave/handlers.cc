/*
 * Answers the user interface's status queries and prompt choices and pushes status changes to it.
 * `NewAPI` binds the request handlers to one shared Service, while the push loop draws events from
 * the same Service and sends them through the hub. Replies and pushes build their status with
 * FillStatusProto, so both have the same form. Where a handler or the loop acquires an account
 * session, it keeps it until the reply or push is done and then releases it.
 */
#include "pcsave/pcsave/handlers.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "apis/lumpc/accounts/accounts.pb.h"
#include "apis/lumpc/m/pcsave.pb.h"
#include "apis/lumpc/m/ws/ws.pb.h"
#include "apis/lumpc/pcsave/pcsave.pb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/tasks.h"
#include "pcsave/pcsave/log.h"
#include "settings/account_repo/account_repo.h"
#include "settings/settings/account_session.h"
#include "ui_api/lumpc_http/lumpc_http.h"
#include "ui_api/ws/hub.h"

namespace lumora::pcsave {

namespace {

namespace pb = apis::lumpc::pcsave;
namespace m = apis::lumpc::m;
namespace ws_pb = apis::lumpc::m::ws;
namespace account_repo = settings::account_repo;

// Appends in manifest order and does not clear `out`, so the caller passes an empty list.
void FillFiles(const Manifest& files,
               google::protobuf::RepeatedPtrField<m::PCSaveFileRecord>& out) {
  for (const FileRecord& r : files) {
    m::PCSaveFileRecord* f = out.Add();
    f->set_path(r.Path);
    f->set_hash(r.Hash);
    f->set_size(r.Size);
    f->set_modified_at(r.ModifiedAt);
    f->set_uploaded_at(r.UploadedAt);
  }
}

// The session of the request's account, acquired: the context that carries
// it and its release.
Result<std::pair<settings::AccountSessionRef, account_repo::Release>> HoldSession(
    const Context& ctx, std::uint64_t user_id) {
  Result<settings::AccountSessionRef> session = Fail(settings::ErrAccountChanged);
  // Only the multi-account build with a nonzero id looks up a stored account. Otherwise the
  // current account is taken; id 0 accepts whichever that is, and another id must equal it.
  if (buildinfo::SupportsMultiAccount() && user_id != 0) {
    session = settings::CaptureAccountSessionForReference(
        account_repo::Default().ReferenceForUser(user_id));
    // Two failures are covered: the capture returned an error, or it succeeded with a null
    // session.
    if (!session || !*session) return Fail(settings::ErrAccountChanged);
  } else {
    session = settings::CaptureAccountSession();
    if (!session || !*session) return Fail(settings::ErrAccountChanged);
    if (user_id != 0 && (*session)->UserID() != user_id) return Fail(settings::ErrAccountChanged);
  }
  // The caller gets the session and the release; the context that came with the hold is not passed
  // on.
  ASSIGN_OR_RETURN(auto held, settings::Acquire(*session, ctx));
  return std::make_pair(*session, std::move(held.second));
}

Result<std::unique_ptr<pb::GetStatusResponse>> GetStatus(Service& service, const Context& ctx,
                                                         const pb::GetStatusRequest& req) {
  auto out = std::make_unique<pb::GetStatusResponse>();
  // The file lists of a prompt are always set, also when empty.
  ui_api::http_service::SetEmptyLists(ctx);
  // This branch takes no session hold. The active account's status goes into the single field, and
  // may appear again in the list.
  if (buildinfo::SupportsMultiAccount() && req.include_accounts()) {
    ASSIGN_OR_RETURN(account_repo::InfoPtr info, account_repo::Default().GetInfo());
    const std::uint64_t active = info->active_user_id();
    FillStatusProto(active, req.app_id(), service.StatusOf(active, req.app_id()),
                    *out->mutable_status());
    for (const Event& ev : service.Statuses(req.app_id())) {
      // The service can still have a status for an account that the store no longer holds; such
      // entries are left out.
      if (!account_repo::Default().HasUser(ev.UserID)) continue;
      FillStatusProto(ev.UserID, ev.AppID, ev.Status, *out->add_statuses());
    }
    return out;
  }
  ASSIGN_OR_RETURN(auto held, HoldSession(ctx, 0));
  // Runs on every way out of the function, after the reply has been filled. The release may be
  // empty, hence the test.
  core::scopex::ScopeExit release{[r = std::move(held.second)] {
    if (r) r();
  }};
  const std::uint64_t user = held.first->UserID();
  FillStatusProto(user, req.app_id(), service.StatusOf(user, req.app_id()), *out->mutable_status());
  // Overrides the empty-list setting above for this one field: "statuses" is reported as not asked
  // for, which differs from a list without entries.
  ui_api::http_service::SetUnsetLists(
      ctx, {pb::GetStatusResponse::descriptor()->FindFieldByName("statuses")});
  return out;
}

Result<std::unique_ptr<pb::ResolveResponse>> Resolve(Service& service, const Context& ctx,
                                                     const pb::ResolveRequest& req) {
  ASSIGN_OR_RETURN(auto held, HoldSession(ctx, req.user_id()));
  core::scopex::ScopeExit release{[r = std::move(held.second)] {
    if (r) r();
  }};
  // The id comes from the held session and not from the request, where 0 may stand for the current
  // account.
  const Status status = service.StatusOf(held.first->UserID(), req.app_id());
  // Ties the answer to the prompt the user saw: if that operation is over and a newer one has
  // opened a prompt, the old id no longer matches.
  if (!status.Prompt || status.OperationID != req.operation_id()) return Fail(ErrStaleChoice);
  Choice choice;
  switch (req.choice()) {
    case pb::LOCAL: choice = kChoiceLocal; break;
    case pb::CLOUD: choice = kChoiceCloud; break;
    case pb::SKIP: choice = kChoiceSkip; break;
    // Catches an unset choice and enum numbers outside the three above.
    default: return Fail(ErrInvalidChoice);
  }
  // The status read above is a copy and the prompt may close in the meantime, so the id is passed
  // on and an error from `Choose` is returned.
  RETURN_IF_ERROR(service.Choose(req.operation_id(), choice));
  return std::make_unique<pb::ResolveResponse>();
}

// Whether a change of `user_id` may reach the user interface; in the
// single-account build the current account's session is held meanwhile.
bool MayPush(std::uint64_t user_id, account_repo::Release& release) {
  // Leaves `release` empty, so the caller has to test it before calling it.
  if (buildinfo::SupportsMultiAccount()) return account_repo::Default().HasUser(user_id);
  Result<settings::AccountSessionRef> session = settings::CaptureAccountSession();
  if (!session || !*session || (*session)->UserID() != user_id) return false;
  auto held = (*session)->Acquire(Context::Background());
  if (!held) return false;
  // Handed over only on success; on every false return there is nothing to release.
  release = std::move(held->second);
  return true;
}

}  // namespace

// Sets the prompt and the result only when the status has them and clears neither, so `out` must
// be a fresh message or an old prompt would remain.
void FillStatusProto(std::uint64_t user_id, std::uint64_t app_id, const Status& status,
                     m::PCSaveStatus& out) {
  out.set_user_id(user_id);
  out.set_app_id(app_id);
  out.set_operation_id(status.OperationID);
  out.set_stage(status.Stage.str());
  if (status.Prompt) {
    m::PCSavePrompt* p = out.mutable_prompt();
    p->set_kind(status.Prompt->Kind.str());
    FillFiles(status.Prompt->Cloud, *p->mutable_cloud());
    FillFiles(status.Prompt->Local, *p->mutable_local());
    p->set_recovery_failed(status.Prompt->RecoveryFailed);
  }
  if (status.Result) {
    m::PCSaveResult* r = out.mutable_result();
    r->set_outcome(status.Result->Outcome.str());
    r->set_allow_launch(status.Result->AllowLaunch);
    r->set_decision(status.Result->Decision.str());
    r->set_reason(status.Result->Reason.str());
    r->set_message(status.Result->Message);
  }
  out.set_phase(status.Phase.str());
  out.set_sequence(status.Sequence);
}

std::shared_ptr<ui_api::http_service::Service> NewAPI(std::shared_ptr<Service> service) {
  auto table = std::make_shared<ui_api::http_service::MethodTable>();
  // Each handler captures its own shared pointer, so the service lives at least as long as the
  // table.
  table->On<pb::GetStatusRequest, pb::GetStatusResponse>(
      "GetStatus", [service](const Context& ctx, const pb::GetStatusRequest& req) {
        return GetStatus(*service, ctx, req);
      });
  table->On<pb::ResolveRequest, pb::ResolveResponse>(
      "Resolve", [service](const Context& ctx, const pb::ResolveRequest& req) {
        return Resolve(*service, ctx, req);
      });
  return table;
}

// The task owns the service pointer and a copy of the context but holds the hub by reference, so
// the hub must outlive the loop.
void StartPushLoop(std::shared_ptr<Service> service, ui_api::ws::Hub& hub, const Context& ctx) {
  (void)tasks::Go("pcsave-status-push", [service = std::move(service), &hub, ctx] {
    while (true) {
      Result<Event> ev = service->NextEvent(ctx);
      if (!ev) return;  // only when ctx ended
      // Declared inside the loop so that each event starts with an empty release.
      account_repo::Release release;
      if (!MayPush(ev->UserID, release)) continue;
      ws_pb::Message_PC_SAVE_STATUS_UPDATE push;
      FillStatusProto(ev->UserID, ev->AppID, ev->Status, *push.mutable_status());
      (void)hub.SendWithMetadata(Context::Background(), ws_pb::PC_SAVE_STATUS_UPDATE, &push,
                                 nullptr, /*empty_lists=*/true);
      // Comes after the send, so in the single-account build the session is held while the message
      // goes out.
      if (release) release();
    }
  });
}

Error Install(std::shared_ptr<Service> service) {
  static std::once_flag push_started;
  // The loop keeps the service of the first call. A later call with another service mounts routes
  // for that one, but pushes still come from the first.
  std::call_once(push_started,
                 [&] { StartPushLoop(service, ui_api::ws::DefaultHub(), Context::Background()); });
  // The route name is read from the proto file's first service, so that service must stay at index
  // 0.
  return ui_api::lumpc_http::SetServiceImpl(
      pb::GetStatusRequest::descriptor()->file()->service(0)->full_name(), NewAPI(service));
}

}  // namespace lumora::pcsave
