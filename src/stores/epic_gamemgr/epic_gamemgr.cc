#include "stores/epic_gamemgr/epic_gamemgr.h"

namespace lumora::stores::epic_gamemgr {

void ResetStatus(std::chrono::nanoseconds /*limit*/) {}
void StartRefreshMonitor(const Context& /*stop_ctx*/) {}

}  // namespace lumora::stores::epic_gamemgr
