// Placeholder: the other-stores subsystem replaces it (keeping this interface).
//
// The Epic store's game manager as start-up reaches it.
//
// `ResetStatus` runs the initial Epic refresh once per process on a
// background task and waits for it at most `limit` (0 or less: 10 s); the
// refresh goes on after that. `StartRefreshMonitor` starts the refresh loop
// once per process with the stop context and returns at once. The
// placeholder has nothing to refresh and returns at once. Any thread.
#pragma once

#include <chrono>

#include "core/context/context.h"

namespace lumora::stores::epic_gamemgr {

void ResetStatus(std::chrono::nanoseconds limit);
void StartRefreshMonitor(const Context& stop_ctx);

}  // namespace lumora::stores::epic_gamemgr
