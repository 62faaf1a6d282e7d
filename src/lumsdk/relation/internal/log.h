// The relation module's logger, shared by its sources.
#pragma once

#include "core/logging/logging.h"

namespace lumora::lumsdk::relation::internal {

inline const logging::Logger& Log() {
  static const auto* log = new logging::Logger(logging::Named("lumsdk.relation"));
  return *log;
}

}  // namespace lumora::lumsdk::relation::internal
