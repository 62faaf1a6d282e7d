#include "stores/steam_gamemgr/steam_gamemgr.h"

#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"

namespace lumora::stores::steam_gamemgr {

void ResetStatus(const Context& /*ctx*/, std::chrono::nanoseconds /*limit*/) {
  if (buildinfo::Get().region == "global") {
    static const logging::Logger log = logging::Named("steam_gamemgr");
    log.Debug("initial steam app id refresh skipped in region global");
  }
}

void StartRefreshMonitor(const Context& /*stop_ctx*/) {}

}  // namespace lumora::stores::steam_gamemgr
