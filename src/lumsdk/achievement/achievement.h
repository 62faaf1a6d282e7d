// Achievements of games: unlocking and advancing them, and the desktop
// notification of a newly unlocked achievement (push 205,
// LUMSDK_ACHIEVEMENT_UNLOCKED).
//
// `Unlock` and `Increment`: without a session in the context Uninitialized
// (1) and nothing else; otherwise OK (0) at once (SdkFailed, 5, when the SDK
// call pool of lumsdk_stream is full), and that pool posts
// "/achievement/v1/unlock" {"achievement_id"} or
// "/achievement/v1/increment" {"achievement_id", "steps"} (both keys always
// written) under the call's values but not its cancellation, at most
// kCallLimit, with the session's client id. On success every member the call
// newly unlocked is notified (the achievement first, then the platinum one)
// before the game gets event 7001 (Unlock) or 7002 (Increment) with the
// request's trace_id and req_id and an AchievementResult: the achievement,
// and the platinum achievement only when this call newly unlocked it; a reply
// without an achievement gives an empty result and no notification. A failure
// sends the SDK Error instead and notifies nothing.
//
// `SendUnlockNotification` builds the push record and publishes it with
// ui_api::ws::Send on the same context, without waiting for the user
// interface:
//   - "achievement_name": the name, cut to its first 15 Unicode code points
//     followed by "..." when it has more than 15;
//   - "is_platinum": the flag;
//   - "app_id" and "user_id": the context's game SDK session's AppId and
//     AccountUserID when it carries one; otherwise the user id pinned with
//     server_api::ContextWithUserID (0 when none) and app id 0;
//   - from the first details record, when one is given: its AppId (only while
//     the app id is still 0), its AchievementId, Icon and AchievementDetailId.
// A context with a session also puts that session into the push's metadata.
// A failed publication is logged at ERROR ("SendUnlockNotification": "failed
// to send unlock notification") and nothing else happens.
//
// Threads: any; no state is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/context/context.h"

namespace lumsdk::achievement {
class UnlockRequest;
class IncrementRequest;
}  // namespace lumsdk::achievement

namespace lumora::lumsdk::achievement {

inline constexpr std::chrono::seconds kCallLimit{10};

// The RequestResult number of the call.
int Unlock(const Context& ctx, const ::lumsdk::achievement::UnlockRequest& request);
int Increment(const Context& ctx, const ::lumsdk::achievement::IncrementRequest& request);

struct UnlockNotificationDetails {
  std::uint64_t AppId = 0;  // 0: none
  std::string AchievementId;
  std::string Icon;
  std::uint64_t AchievementDetailId = 0;
};

void SendUnlockNotification(const Context& ctx, const std::string& name, bool is_platinum,
                            const std::vector<UnlockNotificationDetails>& details = {});

// The name as the notification shows it (see above).
std::string NotificationName(const std::string& name);

}  // namespace lumora::lumsdk::achievement
