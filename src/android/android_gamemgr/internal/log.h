// The package logger "android_gamemgr" of the Android game manager's files.
#pragma once

#include "core/logging/logging.h"

namespace lumora::android::android_gamemgr::internal {

inline const logging::Logger& Log() {
  static const auto* log = new logging::Logger(logging::Named("android_gamemgr"));
  return *log;
}

}  // namespace lumora::android::android_gamemgr::internal
