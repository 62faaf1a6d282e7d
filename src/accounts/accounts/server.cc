/*
 * Turns the account calls of the user-interface API into calls on the process-wide account store
 * and the accounts service. Each bound method runs one free handler, which returns a reply or a
 * coded error. Four handlers go through a method table, filled once in the constructor; the
 * credential import is bound by hand because it has to change its request.
 */
#include "accounts/accounts/server.h"

#include "accounts/accounts/accounts.h"
#include "apis/lumpc/accounts/accounts.pb.h"
#include "core/buildinfo/buildinfo.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::accounts {
namespace {

namespace pb = apis::lumpc::accounts;
using ui_api::http_service::BoundMethod;
using ui_api::http_service::MethodDesc;
using ui_api::http_service::Reply;

Result<std::unique_ptr<pb::GetInfoResponse>> GetInfo(const Context&, const pb::GetInfoRequest&) {
  ASSIGN_OR_RETURN(account_repo::InfoPtr info, account_repo::Default().GetInfo());
  auto resp = std::make_unique<pb::GetInfoResponse>();
  // The message takes ownership of the released pointer, so the read model is handed over without
  // a copy.
  resp->set_allocated_account_state(info.release());
  return resp;
}

Result<std::unique_ptr<pb::GetReferenceResponse>> GetReference(const Context&,
                                                               const pb::GetReferenceRequest& req) {
  if (req.user_id() == 0) return Fail(account_repo::ErrInvalidArguments);
  account_repo::Reference ref = account_repo::Default().ReferenceForUser(req.user_id());
  std::string id = ref.CredentialID();
  // The id comes from the same reference that is checked here, so an id that is returned belongs
  // to the reference that passed.
  if (!account_repo::Default().IsCredentialCurrent(ref) || id.empty()) {
    return Fail(account_repo::ErrNoCredential);
  }
  auto resp = std::make_unique<pb::GetReferenceResponse>();
  resp->set_user_id(req.user_id());
  resp->set_credential_id(std::move(id));
  return resp;
}

Result<Reply> ImportCredential(const Context& ctx, pb::ImportCredentialRequest& req) {
  account_repo::AccessToken token;
  if (req.has_credential()) {
    const pb::AccessToken& c = req.credential();
    token = {c.kid(), c.access_token(), c.token_type(), c.mac_key(), c.mac_algorithm()};
  }
  // A request without a credential still reaches the store, with an empty token, so the refusal is
  // the store's to make.
  Result<account_repo::ImportResult> result =
      account_repo::Default().ImportCredential(ctx, token, FetchIdentity);
  // Both the local copy and the request's own strings are wiped before the result is looked at; an
  // early return above this point would leave them in memory.
  account_repo::Wipe(token);
  if (req.has_credential()) {
    pb::AccessToken* c = req.mutable_credential();
    for (std::string* s : {c->mutable_access_token(), c->mutable_mac_key()}) account_repo::Wipe(*s);
  }
  req.clear_credential();
  if (!result) return Fail(result.error());
  return Reply(std::move(*result));
}

Result<std::unique_ptr<pb::ActivateResponse>> Activate(const Context& ctx,
                                                       const pb::ActivateRequest& req) {
  return account_repo::Default().Activate(ctx, req.user_id(), FetchIdentity,
                                          HasAccountSwitchBlockingGames);
}

Result<std::unique_ptr<pb::LogoutResponse>> LogoutHandler(const Context& ctx,
                                                          const pb::LogoutRequest& req) {
  return Logout(ctx, req.user_id());
}

// The typed handlers, and the import, which must change its request record.
class Server final : public ui_api::http_service::Service {
 public:
  Server() {
    table_.On<pb::GetInfoRequest, pb::GetInfoResponse>("GetInfo", GetInfo);
    table_.On<pb::GetReferenceRequest, pb::GetReferenceResponse>("GetReference", GetReference);
    table_.On<pb::ActivateRequest, pb::ActivateResponse>("Activate", Activate);
    table_.On<pb::LogoutRequest, pb::LogoutResponse>("Logout", LogoutHandler);
  }

  BoundMethod Bind(const MethodDesc& method) override {
    // Any other name, an unknown one included, is left to the table to resolve.
    if (method.name != "ImportCredential") return table_.Bind(method);
    BoundMethod bound;
    bound.request_type = pb::ImportCredentialRequest::descriptor();
    bound.reply_type = pb::ImportCredentialResponse::descriptor();
    bound.call = [](const Context& ctx, google::protobuf::Message& record) -> Result<Reply> {
      // The downcast is unchecked: it relies on the caller building the record from `request_type`
      // set above.
      return ImportCredential(ctx, static_cast<pb::ImportCredentialRequest&>(record));
    };
    return bound;
  }

 private:
  ui_api::http_service::MethodTable table_;
};

}  // namespace

std::shared_ptr<ui_api::http_service::Service> NewServer() { return std::make_shared<Server>(); }

Error Install() {
  if (!buildinfo::SupportsMultiAccount()) return nullptr;  // the routes are not mounted
  // Index 0 is the first service declared in the proto file, so a service added before it would
  // change the name mounted here.
  return ui_api::lumpc_http::SetServiceImpl(
      pb::GetInfoRequest::descriptor()->file()->service(0)->full_name(), NewServer());
}

}  // namespace lumora::accounts
