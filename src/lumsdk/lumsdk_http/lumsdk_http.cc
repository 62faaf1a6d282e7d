/*
 * Takes the user interface's word on how an authorisation, a DLC order or a real-name check ended
 * and passes it to the party waiting for it. Install registers one handler per method in a table
 * and hands that table to the UI API server. Each handler logs the call and tests the session id
 * for the connector prefix before anything else; what remains is decided by the build kind or, for
 * DLC orders, only logged. The connector slot is the one piece of state held here, and handlers
 * work on a copy of it taken under the mutex. Handlers return an empty response even when the
 * answer was dropped, so the log is where a lost answer shows.
 */
#include "lumsdk/lumsdk_http/lumsdk_http.h"

#include <memory>
#include <mutex>
#include <string_view>

#include "apis/lumpc/lumsdk/lumsdk.pb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "lumsdk/compliance/compliance.pb.h"
#include "lumsdk/lumsdk.pb.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
#include "lumsdk/sdk_ui/sdk_ui.h"
#include "ui_api/http_service/http_service.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::lumsdk::lumsdk_http {
namespace {

namespace ui = ::apis::lumpc::lumsdk;
namespace pb = ::lumsdk;
namespace cpb = ::lumsdk::compliance;

std::mutex connector_mu;
// Allocated on first use and never freed, so no static destructor can destroy it at exit while
// another thread still calls in. It starts with its members empty, which the handlers treat as
// having no connector.
AndroidConnector& ConnectorSlot() {  // guarded by connector_mu
  static auto* slot = new AndroidConnector();
  return *slot;
}
// Returns a copy so that the callback runs without the mutex. A slow callback then holds up no
// other handler, and one that calls SetAndroidConnector does not deadlock. A call already under
// way may still reach a connector that has just been replaced.
AndroidConnector Connector() {
  std::lock_guard lock(connector_mu);
  return ConnectorSlot();
}

// The slash is part of the four-byte prefix: "KVR/x" matches, while "KVR" is too short and is
// treated as a desktop session.
bool IsConnectorSession(std::string_view id) {
  return id.size() >= 4 && id.substr(0, 4) == lumsdk_session::kConnectorPrefix;
}

void NoConnector(std::string_view route, const std::string& id) {
  logging::Warnw("lumsdk: Android connector is not available", "route", std::string(route),
                 "lumsdk_session_id", id);
}

Result<std::unique_ptr<ui::FinishAuthorizeResponse>> FinishAuthorize(
    const Context&, const ui::FinishAuthorizeRequest& req) {
  // The callback URI carries the authorisation code: only its presence is logged.
  logging::Infow("lumsdk: FinishAuthorize", "lumsdk_session_id", req.lumsdk_session_id(),
                 "has_callback", !req.callback_uri().empty(), "error", req.error(), "is_cancel",
                 req.is_cancel(), "session_id", req.session_id());
  auto resp = std::make_unique<ui::FinishAuthorizeResponse>();
  // This test comes before the build check, so a connector session takes the same road in every
  // build.
  if (IsConnectorSession(req.lumsdk_session_id())) {
    if (AndroidConnector c = Connector(); c.finish_authorize) {
      c.finish_authorize(req.lumsdk_session_id(), req.callback_uri(), req.error(), req.is_cancel());
    } else {
      NoConnector("finish-authorize", req.lumsdk_session_id());
    }
    return resp;
  }
  // sdk_ui looks for the pending flow and checks the callback against it. It reports nothing back
  // here, so an answer that matches no flow still gets the normal response.
  if (buildinfo::SupportsMultiAccount()) {
    sdk_ui::FinishAuthorize(req);
    return resp;
  }
  // Two different ids are in play: session_id names the authorisation and travels inside the
  // event, while lumsdk_session_id only selects the stream that receives it.
  pb::AuthorizeFinishedEvent ev;
  ev.set_is_cancel(req.is_cancel());
  ev.set_callback_uri(req.callback_uri());
  ev.set_error(req.error());
  ev.set_session_id(req.session_id());
  lumsdk_stream::SendToSessionEx(req.lumsdk_session_id(), pb::EventId_AuthorizeFinished, "", 0,
                                 &ev);
  return resp;
}

Result<std::unique_ptr<ui::FinishDLCOrderResponse>> FinishDLCOrder(
    const Context&, const ui::FinishDLCOrderRequest& req) {
  logging::Infow("lumsdk: FinishDLCOrder", "lumsdk_session_id", req.lumsdk_session_id(),
                 "package_name", req.package_name());
  auto resp = std::make_unique<ui::FinishDLCOrderResponse>();
  if (IsConnectorSession(req.lumsdk_session_id())) {
    if (AndroidConnector c = Connector(); c.finish_dlc_order) {
      c.finish_dlc_order(req.lumsdk_session_id(), req.package_name());
    } else {
      NoConnector("finish-dlc-order", req.lumsdk_session_id());
    }
    return resp;
  }
  logging::Infow("lumsdk: FinishDLCOrder invalid lumsdk_session_id", "lumsdk_session_id",
                 req.lumsdk_session_id(), "package_name", req.package_name());
  return resp;
}

Result<std::unique_ptr<ui::FinishRealNameAuthResponse>> FinishRealNameAuth(
    const Context&, const ui::FinishRealNameAuthRequest& req) {
  logging::Infow("lumsdk: FinishRealNameAuth", "lumsdk_session_id", req.lumsdk_session_id(),
                 "lumsdk_trace_id", req.lumsdk_trace_id(), "lumsdk_req_id", req.lumsdk_req_id());
  auto resp = std::make_unique<ui::FinishRealNameAuthResponse>();
  if (IsConnectorSession(req.lumsdk_session_id())) {
    if (AndroidConnector c = Connector(); c.finish_real_name_auth) {
      // The connector learns only that the check has ended; the status, the trace id and the
      // request id are not passed on.
      c.finish_real_name_auth(req.lumsdk_session_id());
    } else {
      NoConnector("finish-real-name-auth", req.lumsdk_session_id());
    }
    return resp;
  }
  if (buildinfo::SupportsMultiAccount()) {
    sdk_ui::FinishRealName(req);
    return resp;
  }
  // The session is looked up first so that an unknown one is logged instead of being sent to. A
  // session flagged as a connector is turned away as well, even though its id lacks the prefix.
  lumsdk_session::SessionPtr s = lumsdk_session::Get(req.lumsdk_session_id());
  if (!s || s->connector) {
    logging::Infow("lumsdk: FinishRealNameAuth unknown lumsdk_session_id", "lumsdk_session_id",
                   req.lumsdk_session_id());
    return resp;
  }
  cpb::EnsureRealNameResult result;
  // Anything but SUCCESS or CANCEL, an unset or unknown status included, becomes FAILED, so an
  // unrecognised answer can never count as a passed check.
  switch (req.status()) {
    case ui::FinishRealNameAuthRequest::SUCCESS:
      result.set_status(cpb::EnsureRealNameResult::STATUS_SUCCESS);
      break;
    case ui::FinishRealNameAuthRequest::CANCEL:
      result.set_status(cpb::EnsureRealNameResult::STATUS_CANCEL);
      break;
    default: result.set_status(cpb::EnsureRealNameResult::STATUS_FAILED); break;
  }
  // The trace id and request id are copied from the answer so that the game can match the result
  // to its call. Only the numeric lumsdk_req_id is read here, not its text form.
  lumsdk_stream::SendToSessionEx(s->SessionId, pb::EventId_ComplianceEnsureRealName,
                                 req.lumsdk_trace_id(), req.lumsdk_req_id(), &result);
  return resp;
}

}  // namespace

// Replaces all the callbacks together under the lock, so a handler never sees a mix of old and new
// ones. Passing a default-constructed connector removes the bridge, and later answers are dropped
// with a warning.
void SetAndroidConnector(AndroidConnector connector) {
  std::lock_guard lock(connector_mu);
  ConnectorSlot() = std::move(connector);
}

Error Install() {
  auto table = std::make_shared<ui_api::http_service::MethodTable>();
  table->On<ui::FinishAuthorizeRequest, ui::FinishAuthorizeResponse>("FinishAuthorize",
                                                                     FinishAuthorize);
  table->On<ui::FinishDLCOrderRequest, ui::FinishDLCOrderResponse>("FinishDLCOrder",
                                                                   FinishDLCOrder);
  table->On<ui::FinishRealNameAuthRequest, ui::FinishRealNameAuthResponse>("FinishRealNameAuth",
                                                                           FinishRealNameAuth);
  // The service name is read from the first service declared in the request's proto file.
  // Declaring another service ahead of it there would install this table under the wrong name.
  return ui_api::lumpc_http::SetServiceImpl(
      ui::FinishAuthorizeRequest::descriptor()->file()->service(0)->full_name(), table);
}

}  // namespace lumora::lumsdk::lumsdk_http
