// The user interface's answers to the game SDK's pushes: the service
// apis.lumpc.lumsdk.LumSDK of the local UI API.
//
//   POST "/lumsdk/finish-authorize"       FinishAuthorizeRequest
//   POST "/lumsdk/finish-dlc-order"       FinishDLCOrderRequest
//   POST "/lumsdk/finish-real-name-auth"  FinishRealNameAuthRequest
//
// Each answers code 0 with an empty record whatever happened (only a body that
// cannot be bound fails, with the binding's error). Where the answer goes:
//   - a lumsdk_session_id beginning "KVR/" (all three routes, every build):
//     the Android connector (`SetAndroidConnector`);
//   - multi-account build: the pending flows of sdk_ui (FinishAuthorize,
//     FinishRealName);
//   - other builds: straight to the game's stream: event 2001 with the
//     answer as given (empty trace id, req_id 0), or event 8001 with
//     STATUS_SUCCESS / STATUS_CANCEL / STATUS_FAILED and the push's trace id
//     and request id (lumsdk_req_id_text preferred when present; a text that
//     is not a decimal number sends nothing). An unknown session logs INFO
//     "lumsdk: FinishRealNameAuth unknown lumsdk_session_id".
// A DLC answer for a desktop session only logs "lumsdk: FinishDLCOrder invalid
// lumsdk_session_id". Every call logs one INFO line on the global logger
// ("lumsdk: FinishAuthorize" with has_callback, never the callback URI).
//
// Threads: any; no lock of its own.
#pragma once

#include <functional>
#include <string>

#include "core/errors/error.h"

namespace lumora::lumsdk::lumsdk_http {

// The Android games' connector bridge (android/emulator), which start-up
// installs; an unset member drops the answer with a WARN.
struct AndroidConnector {
  std::function<void(const std::string& lumsdk_session_id, const std::string& callback_uri,
                     const std::string& error, bool cancelled)>
      finish_authorize;
  std::function<void(const std::string& lumsdk_session_id)> finish_real_name_auth;
  std::function<void(const std::string& lumsdk_session_id, const std::string& package_name)>
      finish_dlc_order;
};
void SetAndroidConnector(AndroidConnector connector);

// Installs the service's implementation on the UI API server.
Error Install();

}  // namespace lumora::lumsdk::lumsdk_http
