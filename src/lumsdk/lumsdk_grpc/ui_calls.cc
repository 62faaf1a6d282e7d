// ListenEvent, Authorize and OpenUI of lumsdk.LumSDK.
#include "lumsdk/lumsdk_grpc/ui_calls.h"

#include <utility>

#include <fmt/format.h>

#include "apis/lumpc/m/system_info.pb.h"
#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/context/without_cancel.h"
#include "core/logging/logging.h"
#include "lumsdk/lumsdk.pb.h"
#include "lumsdk/lumsdk_grpc/internal/log.h"
#include "lumsdk/lumsdk_stream/session_call.h"
#include "lumsdk/relation/relation.h"
#include "lumsdk/sdk_ui/sdk_ui.h"
#include "lumsdk/systemstate/systemstate.h"
#include "platform/systeminfo/systeminfo.h"
#include "server_api/http/http.h"
#include "settings/settings/settings.h"
#include "ui_api/ws/hub.h"

namespace lumora::lumsdk::lumsdk_grpc {
namespace {

namespace pb = ::lumsdk;
namespace wsm = ::apis::lumpc::m::ws;
using lumsdk_session::Status;

// These are the gRPC status numbers for INVALID_ARGUMENT and INTERNAL, kept as plain ints because
// the returned Status takes its code as a number.
constexpr int kCodeInvalidArgument = 3;
constexpr int kUICodeInternal = 13;

using internal::Log;

}  // namespace

namespace internal {

void ListenEvent(const Context& ctx, const pb::ListenEventRequest& request) {
  systemstate::ListenEvent(ctx, request);
  relation::ListenEvent(ctx, request);
}

// Only an exact match is replaced. Any other value, an empty one included, goes through unchanged,
// so a game that sends its own user agent keeps it.
std::string SdkUserAgent(const pb::AuthorizeRequest& request) {
  if (request.sdk_ua() != kNativeSdkUserAgent) return request.sdk_ua();
  return server_api::http::EncodeQuery({
      {"client_id", {request.client_id()}},
      {"name", {"LumSDK-CPP-" + platform::systeminfo::Get().os_type()}},
      {"uuid", {settings::Default().DeviceUUID()}},
      {"version", {request.version()}},
  });
}

int Authorize(const Context& ctx, const pb::AuthorizeRequest& request) {
  // The request is const, so the resolved user agent goes into a copy. Both branches below read
  // the copy; reading the original would hand the user interface the bare marker.
  pb::AuthorizeRequest req = request;
  req.set_sdk_ua(SdkUserAgent(request));
  if (buildinfo::SupportsMultiAccount()) {
    // The authorisation's session_id serves as the flow's id. A repeat with the same parameters is
    // accepted again, another id while one is pending gives ErrInFlight, and any other error, such
    // as changed parameters, becomes Failed.
    Error err = sdk_ui::Start(ctx, sdk_ui::kKindAuthorize, req.session_id(), "", &req, nullptr);
    if (!err) return pb::AuthorizeRequestResult_OK;
    if (errors::Is(err, sdk_ui::ErrInFlight)) return pb::AuthorizeRequestResult_InFlight;
    return pb::AuthorizeRequestResult_Failed;
  }
  // Without multi-account support no flow is recorded here: the push carries the whole request,
  // and its session_id is what the user interface hands back when it finishes.
  wsm::Message_LUMSDK_AUTHORIZE push;
  push.set_game_type(wsm::PC);
  push.set_scope(req.scope());
  push.set_response_type(req.response_type());
  push.set_redirect_uri(req.redirect_uri());
  push.set_code_challenge(req.code_challenge());
  push.set_code_challenge_method(req.code_challenge_method());
  push.set_state(req.state());
  push.set_info(req.info());
  push.set_version(req.version());
  push.set_client_id(req.client_id());
  push.set_sdk_ua(req.sdk_ua());
  push.set_session_id(req.session_id());
  push.set_game_hwnd(req.game_hwnd());
  if (Error err = ui_api::ws::Send(ctx, wsm::LUMSDK_AUTHORIZE, &push); err) {
    Log().Error(fmt::format("lumsdk: authorize error: {}", err.message()));
    return pb::AuthorizeRequestResult_Failed;
  }
  // OK says that the push was sent, not that the user agreed; the outcome reaches the game later
  // as an AuthorizeFinished event.
  return pb::AuthorizeRequestResult_OK;
}

Status OpenUI(const Context& ctx, const pb::OpenUIRequest& request, pb::OpenUIResponse* response,
              const TrailerSetter& trailer) {
  if (!buildinfo::SupportsMultiAccount()) {
    // The trailer has to be set before the status is returned. An empty setter counts as a
    // failure, and the caller then gets INTERNAL instead of UNIMPLEMENTED.
    if (!trailer || !trailer(kSingleAccountTrailer, "1")) {
      return {kUICodeInternal, "failed to declare single-account SDK UI compatibility"};
    }
    return {lumsdk_session::kCodeUnimplemented, "SDK UI account routing is CN only"};
  }
  // Validation runs before the work is queued, because OpenPage runs after the reply and can no
  // longer refuse the call with a status.
  if (Error err = sdk_ui::Validate(&request); err) return {kCodeInvalidArgument, err.message()};
  // The page opens after the answer, under the call's values but not its end,
  // on the SDK call pool; a full pool answers SdkFailed at once.
  const bool posted = lumsdk_stream::PostCallWork(
      "sdk-open-ui",
      [work = context::WithoutCancel(ctx), copy = request] { sdk_ui::OpenPage(work, copy, ""); });
  // A full pool is reported in the result field while the call itself still succeeds. OK means the
  // page was queued, not that it was shown.
  response->set_result(posted ? pb::OK : pb::SdkFailed);
  return {};
}

}  // namespace internal
}  // namespace lumora::lumsdk::lumsdk_grpc
