// The game SDK's loopback port as the PC game manager sees it.
//
// `MainGRPCPort` is the decimal text of the port, absent until start-up
// publishes it; a launched PC game gets it as LUMORA_MAIN_GRPC_PORT. The value
// is replaced as a whole with an atomic store and read with an atomic load.
#pragma once

#include <optional>
#include <string>

namespace lumora::gamemgr {

void SetMainGRPCPort(std::optional<std::string> port);
std::optional<std::string> MainGRPCPort();

}  // namespace lumora::gamemgr
