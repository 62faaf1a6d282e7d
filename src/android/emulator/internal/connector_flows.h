// The connector's handlers that talk to the platform: sign-in, real-name and
// DLC requests of guest activities (connector_flows.cc). They run on the
// background task of one "send" event.
#pragma once

#include <cstdint>
#include <memory>

#include "android/emulator/internal/connector_json.h"
#include "android/emulator/player.h"

namespace lumora::android::emulator {
class OrvexPlayer;
}

namespace lumora::android::emulator::internal {

void HandleSignIn(OrvexPlayer& player, const ActivityStarted& activity);
void HandleRealName(OrvexPlayer& player, const ActivityStarted& activity);
void HandleDLCQuery(OrvexPlayer& player, const ActivityStarted& activity);
void HandleDLCOrder(OrvexPlayer& player, const ActivityStarted& activity);
void HandleAntiAddictionCall(OrvexPlayer& player, const ServiceAidlCall& call);

// The facade's cached player of an index (or the test seam's).
Result<std::shared_ptr<Player>> ConnectorPlayerByIndex(std::int64_t index);

}  // namespace lumora::android::emulator::internal
