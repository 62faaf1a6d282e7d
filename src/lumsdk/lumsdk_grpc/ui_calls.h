// Inside the SDK server: the handlers of lumsdk.LumSDK that reach beyond the
// session (ListenEvent, Authorize, OpenUI). Included by the server's own
// sources and tests only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"

namespace lumsdk {
class AuthorizeRequest;
class ListenEventRequest;
class OpenUIRequest;
class OpenUIResponse;
}  // namespace lumsdk

namespace lumora::lumsdk::lumsdk_grpc::internal {

inline constexpr std::string_view kNativeSdkUserAgent = "lumora_api_dll";
inline constexpr std::string_view kSingleAccountTrailer = "lumsdk-ui-legacy-single-account";

// The system state, then the relation counters, answer on the session's
// stream.
void ListenEvent(const Context& ctx, const ::lumsdk::ListenEventRequest& request);

// The request's sdk_ua, or for exactly "lumora_api_dll" the form text
// "client_id=..&name=LumSDK-CPP-<os type>&uuid=<device uuid>&version=..".
std::string SdkUserAgent(const ::lumsdk::AuthorizeRequest& request);

// The AuthorizeRequestResult number.
int Authorize(const Context& ctx, const ::lumsdk::AuthorizeRequest& request);

// Sets one reply trailer; false when it cannot be set.
using TrailerSetter = std::function<bool(std::string_view key, std::string_view value)>;
lumsdk_session::Status OpenUI(const Context& ctx, const ::lumsdk::OpenUIRequest& request,
                              ::lumsdk::OpenUIResponse* response, const TrailerSetter& trailer);

}  // namespace lumora::lumsdk::lumsdk_grpc::internal
