// The loggers of the self-update service: children of "self_update".
#pragma once

#include <string_view>

#include "core/logging/logging.h"

namespace lumora::self_update::internal {

// "self_update.<operation>".
inline logging::Logger Log(std::string_view operation) {
  static const logging::Logger& root = *new logging::Logger(logging::Named("self_update"));
  return root.Named(operation);
}

}  // namespace lumora::self_update::internal
