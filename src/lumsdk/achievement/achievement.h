// Achievements of games: the desktop notification of a newly unlocked
// achievement (push 205, LUMSDK_ACHIEVEMENT_UNLOCKED).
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
// The game-facing Unlock and Increment calls are not here yet.
//
// Threads: any; no state is kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context/context.h"

namespace lumora::lumsdk::achievement {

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
