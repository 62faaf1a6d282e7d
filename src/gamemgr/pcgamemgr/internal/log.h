// The logger of the PC game manager's files ("gamemgr").
#pragma once

#include "core/logging/logging.h"

namespace lumora::gamemgr::pcgamemgr::internal {

inline const logging::Logger& Log() {
  static const logging::Logger l = logging::Named("gamemgr");
  return l;
}

}  // namespace lumora::gamemgr::pcgamemgr::internal
