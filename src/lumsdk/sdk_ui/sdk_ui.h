// The game requests that need the desktop user interface, carried to it over
// the push channel, and the user interface's answers carried back to the game
// (multi-account build: region cn, product lumpc).
//
// Two identity flows are held as pending flows of one game session until the
// user interface finishes them (lumsdk_http's routes call FinishAuthorize and
// FinishRealName):
//   "authorize"  push 201, answered as event 2001 (AuthorizeFinishedEvent);
//                key "<sdk session id>:authorize:<request's session_id>";
//   "realname"   push 204, answered as event 8001 (EnsureRealNameResult);
//                key "<sdk session id>:realname:<trace id>:<decimal req id>".
// At most one flow per session and kind: a repeated identical `Start` succeeds
// without a second push, one under the same key with other parameters fails
// with "SDK UI operation parameters changed" (the earlier flow stays), one
// under another key fails with ErrInFlight. Flows of different kinds, and of
// different sessions, never block each other.
//
// A flow ends when its finish takes it, when its session's stream closes
// (`OnStreamClosed`, registered by `Initialize`) or when its push cannot be
// published. There is no time limit: a push that the hub gives up
// unacknowledged does not end its flow, which stays pending (and keeps
// further flows of its kind in that session refused with ErrInFlight) until
// the user interface answers it or the session closes. An answer after the
// account's credential changed is a failure ("authorization_failed",
// STATUS_FAILED).
//
// `Validate` and `OpenPage` serve the game's OpenUI call: a page push 206 with
// no pending state. The leaderboard page's address comes from the lookup that
// `SetLeaderboardLookup` installs (the leaderboard feature's
// ShowLeaderboards); none installed is a failed lookup.
//
// Observation (track/sdk_observation): "ui_dispatched" "accepted" when a flow's
// push goes out, "ui_completed" "<success|cancel|error>" with actual_user_id
// when it is answered.
//
// Threads: any. The flow table's mutex is held only for map reads, writes and
// scans; nothing is sent, observed or delivered under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"

namespace lumsdk {
class AuthorizeRequest;
class OpenUIRequest;
namespace compliance {
class EnsureRealNameRequest;
}  // namespace compliance
}  // namespace lumsdk

namespace apis::lumpc::lumsdk {
class FinishAuthorizeRequest;
class FinishRealNameAuthRequest;
}  // namespace apis::lumpc::lumsdk

namespace lumora::lumsdk::sdk_ui {

inline constexpr std::string_view kKindAuthorize = "authorize";
inline constexpr std::string_view kKindRealName = "realname";

inline const Error& ErrInFlight = errors::Sentinel("SDK identity operation is already in progress");

// The callback error a game receives for a refused or lost authorisation.
inline constexpr std::string_view kAuthorizationFailed = "authorization_failed";

// Starts a flow for the session of `ctx` (which must also carry the session's
// account user id, ContextWithUserID, and usually its reference). `kind` is
// kKindAuthorize with `auth` (suffix: the request's session_id) or
// kKindRealName with `real_name` (the suffix is rebuilt from the request).
// Errors: "missing bound SDK identity", account_repo::ErrNoCredential,
// "SDK UI operation parameters changed", ErrInFlight, the push's encoding
// error.
Error Start(const Context& ctx, std::string_view kind, std::string_view suffix,
            std::string_view game_hwnd, const ::lumsdk::AuthorizeRequest* auth,
            const ::lumsdk::compliance::EnsureRealNameRequest* real_name);

// The user interface's answers. Nothing is returned: a missing flow, a closed
// session or an unparsable lumsdk_req_id_text does nothing.
void FinishAuthorize(const ::apis::lumpc::lumsdk::FinishAuthorizeRequest& req);
void FinishRealName(const ::apis::lumpc::lumsdk::FinishRealNameAuthRequest& req);

// OpenUI's check: "invalid SDK UI action" (no request, action outside 1..7),
// "SDK UI parameter too long" (operation_id, dlc_id, leaderboard_id > 128
// bytes, open_id, union_id > 256, team_id > 1024), "missing DLC ID"
// (SHOW_STORE without dlc_id).
Error Validate(const ::lumsdk::OpenUIRequest* req);

// Pushes 206 for the session of `ctx` (call on a background task with a
// context that keeps the call's values but not its cancellation). Failures
// are only logged (logger "sdk_ui.page").
void OpenPage(const Context& ctx, const ::lumsdk::OpenUIRequest& req, std::string_view game_hwnd);

// The leaderboard page's address: (ctx, trace id, leaderboard id, collection)
// -> a RequestResult number and, for 0 (OK), the address.
struct LeaderboardURL {
  int result = 7;  // UnknownError
  std::string url;
};
using LeaderboardLookup =
    std::function<LeaderboardURL(const Context& ctx, const std::string& trace_id,
                                 const std::string& leaderboard_id, std::uint32_t collection)>;
void SetLeaderboardLookup(LeaderboardLookup lookup);
inline constexpr std::chrono::seconds kLeaderboardLookupLimit{10};

// Drops every pending flow of the session (the stream-closed handler).
void OnStreamClosed(const lumsdk_session::SessionPtr& session);

// Registers OnStreamClosed with lumsdk_stream; only the first call acts. Call
// at start-up before the SDK server serves.
void Initialize();

namespace testing {
// The number of pending flows.
std::size_t PendingFlows();
// Removes every pending flow.
void Clear();
}  // namespace testing

}  // namespace lumora::lumsdk::sdk_ui
