// The game SDK service's neighbours as start-up connects them: the PC game
// manager's process check for Init and its admission of streams bound to a
// managed game instance, the SDK client id of a launch (InitByAppId), the
// account store's checks of running games and SDK sessions, and the SDK
// streams' account hooks.
#pragma once

namespace lumora::app {

// Start-up, after the settings and before the accounts start.
void WireGameSdk();

}  // namespace lumora::app
