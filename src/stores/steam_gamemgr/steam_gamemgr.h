// Placeholder: the other-stores subsystem replaces it (keeping this interface).
//
// The Steam store's game manager as start-up reaches it.
//
// `ResetStatus`: in region "global" logs that the initial Steam app-id
// refresh is skipped and returns; otherwise starts that refresh once per
// process and waits for it, for `limit` or until `ctx` ends, whichever comes
// first. `StartRefreshMonitor` starts the refresh loop once per process (not
// in region "global") and returns at once. The placeholder has nothing to
// refresh. Any thread.
#pragma once

#include <chrono>

#include "core/context/context.h"

namespace lumora::stores::steam_gamemgr {

void ResetStatus(const Context& ctx, std::chrono::nanoseconds limit);
void StartRefreshMonitor(const Context& stop_ctx);

}  // namespace lumora::stores::steam_gamemgr
