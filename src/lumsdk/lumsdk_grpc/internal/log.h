// The logger of the game SDK server's files ("api.grpc.lumsdk").
#pragma once

#include "core/logging/logging.h"

namespace lumora::lumsdk::lumsdk_grpc::internal {

// Never destroyed: calls still being answered at exit keep logging.
inline const logging::Logger& Log() {
  static const logging::Logger* const l = new logging::Logger(logging::Named("api.grpc.lumsdk"));
  return *l;
}

}  // namespace lumora::lumsdk::lumsdk_grpc::internal
