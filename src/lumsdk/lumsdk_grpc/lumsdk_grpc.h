// Placeholder: the game SDK's gRPC services replace it.
//
// The gRPC server of the game SDK.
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

namespace lumora::lumsdk::lumsdk_grpc {

std::unique_ptr<grpc::Server> New();

}  // namespace lumora::lumsdk::lumsdk_grpc
