// The game SDK service's neighbours as start-up connects them: the PC game
// manager's process check for Init and its admission of streams bound to a
// managed game instance, the account store's checks of running games (PC and
// mini games) and SDK sessions, the SDK streams' account hooks, and the SDK
// client id of a launch (PlayOps::sdk_client_id).
#pragma once

#include <cstdint>
#include <string>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::app {

// The SDK client id of an app for a launch (lumsdk::InitByAppId), in the form
// of PlayOps::sdk_client_id, which WireGameSdk installs.
Result<std::string> SdkClientIdOfApp(const Context& ctx, std::uint64_t app_id);

// Start-up, after the settings and before the accounts start.
void WireGameSdk();

}  // namespace lumora::app
