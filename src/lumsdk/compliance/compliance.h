// The compliance feature of the game SDK: real-name verification, play-time
// control of minors and their payment limits, decided by the SDK server API
// (apis.lumsdk.compliance) for the account bound to the game's call.
//
// `EnsureRealName`: no session Uninitialized (1). Multi-account build:
// sdk_ui::Start of a "realname" flow (push 204, event 8001 when the user
// interface answers); any refusal SdkFailed (5), else OK. Other builds: OK at
// once and push 204 {game_type PC, lumsdk_trace_id, lumsdk_req_id,
// lumsdk_req_id_text} from the SDK calls' bounded pool (a full pool: SdkFailed
// at once, nothing pushed); a push that cannot be published
// logs ERROR "compliance: send real name auth notification failed" and sends
// event 8001 STATUS_FAILED.
//
// `EnableAntiAddiction`: CheckAccess, then GetGlobalConfig (fetched on every
// call); a failure of either logs ERROR "compliance: check access failed" /
// "compliance: get global config failed" {error, client_id, app_id} and
// answers the mapped result with no event. Otherwise one event 8002 with the
// request's trace_id goes to the calling session before the reply (OK):
//   status unknown                  ALERT unverified, EXIT
//   content rating absent or denied TOAST content_rating_limit, EXIT
//   adult                           TOAST adult_playable; listed as open
//   minor with remain_seconds > 0   ALERT minor_playable with every
//                                   "# ${remaining} #" replaced (minutes
//                                   rounded up, "不足1" under 60 s); joins or
//                                   starts the owner's timer; listed as open
//   minor with 0 s                  ALERT minor_unplayable, EXIT
// TOAST and ALERT carry the entry's title and description and 30 s; EXIT is
// bare. The owner is the session's account (multi-account build), else 0.
//
// Timers: one per owner, armed on the clock (`testing::ScopedClock`) for the
// first minor session's remaining seconds; later sessions of the owner join
// it. At the deadline every joined session gets event 8002 {ALERT
// minor_unplayable, EXIT} with the trace_id of its own call and req_id 0 and
// leaves the open list. When the last joined session's stream closes the
// timer stops silently.
//
// `GetComplianceOpenClientIds`: the distinct client ids of the open sessions
// of the active account (0 outside the multi-account build), sorted by bytes.
//
// `CheckPaymentLimit` (GET, `amount` left out when 0) and `SubmitPayment`
// (POST {"amount": N}, also for 0): OK with the server's answer, else the
// mapped result (allow false); nothing logged.
//
// Threads: any. The open list and the timer table have a mutex each, never
// held together nor while sending.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"

namespace lumsdk::compliance {
class EnsureRealNameRequest;
class EnableAntiAddictionRequest;
class EnableAntiAddictionResponse;
class CheckPaymentLimitRequest;
class CheckPaymentLimitResponse;
class SubmitPaymentRequest;
class SubmitPaymentResponse;
}  // namespace lumsdk::compliance

namespace apis::lumsdk::compliance {
class GetGlobalConfigResponse;
}

namespace lumora::lumsdk::compliance {

namespace pb = ::lumsdk::compliance;

inline constexpr std::uint32_t kDisplayDurationSeconds = 30;

// The RequestResult number of the call.
int EnsureRealName(const Context& ctx, const pb::EnsureRealNameRequest& req);
void EnableAntiAddiction(const Context& ctx, const pb::EnableAntiAddictionRequest& req,
                         pb::EnableAntiAddictionResponse* resp);
void CheckPaymentLimit(const Context& ctx, const pb::CheckPaymentLimitRequest& req,
                       pb::CheckPaymentLimitResponse* resp);
void SubmitPayment(const Context& ctx, const pb::SubmitPaymentRequest& req,
                   pb::SubmitPaymentResponse* resp);

std::vector<std::string> GetComplianceOpenClientIds();

// Registers the stream-closed handler (OnStreamClosed); only the first call
// acts. Called by the SDK services' start before the SDK server serves.
void Initialize();
// The stream-closed handler: the session leaves the open list and its
// owner's timer (which stops once no session is left). May run twice.
void OnStreamClosed(const lumsdk_session::SessionPtr& session);

// "# ${remaining} #" replaced in `description` by the minutes of `seconds`.
std::string ReplaceRemainMinutes(const std::string& description, std::uint32_t seconds);

namespace testing {
// Timers are armed on `clock` until destroyed (not nested).
class ScopedClock {
 public:
  explicit ScopedClock(core::clock::Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};
// Forgets every timer (stopped) and open session.
void Clear();
// Owners with a running timer.
std::size_t RunningTimers();
// What a minor's allowed EnableAntiAddiction does to the timer: `session`
// joins (or starts, for `seconds`) its owner's timer with `trace_id`.
void JoinTimer(const lumsdk_session::SessionPtr& session, const std::string& trace_id,
               std::uint32_t seconds,
               const ::apis::lumsdk::compliance::GetGlobalConfigResponse& config);
}  // namespace testing

}  // namespace lumora::lumsdk::compliance
