// The logger of the PC game manager's files ("gamemgr").
#pragma once

#include "core/logging/logging.h"

namespace lumora::gamemgr::pcgamemgr::internal {

// Never destroyed: plays and watchers still running at exit keep logging.
inline const logging::Logger& Log() {
  static const logging::Logger* const l = new logging::Logger(logging::Named("gamemgr"));
  return *l;
}

}  // namespace lumora::gamemgr::pcgamemgr::internal
