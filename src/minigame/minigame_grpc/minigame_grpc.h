// Placeholder: the mini-game runtime's gRPC services replace it.
//
// The gRPC server of the mini-game runtime.
//
// `New` builds and starts a gRPC server with no listening port and no
// services yet (every method answers UNIMPLEMENTED); connections are handed
// to it as descriptors (grpc::AddInsecureChannelFromFd). Returns null when gRPC cannot build it.
// The caller owns the server; include <grpcpp/server.h> where it is destroyed.
#pragma once

#include <memory>

namespace grpc {
class Server;
}

namespace lumora::minigame::minigame_grpc {

std::unique_ptr<grpc::Server> New();

}  // namespace lumora::minigame::minigame_grpc
