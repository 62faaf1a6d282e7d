// The gRPC server of the game SDK: the service `lumsdk.LumSDK`.
//
// `New` builds and starts a server with no listening port; connections are
// handed to it as descriptors (grpc::AddInsecureChannelFromFd, src/app), and
// each connection's peer record is found by the call's peer text "fd:<N>"
// (core/ipc GetConnInfoFromPeer). Returns null when gRPC cannot build it. The
// caller owns the server; include <grpcpp/server.h> where it is destroyed.
//
// gRPC's own interceptors cannot give a handler another context, so every
// call runs our own chain around the handler, with a Context made for the
// call (the incoming metadata, the call's deadline):
//   unary:  connection info -> request logging -> failure recovery ->
//           session (lumsdk_session::ServerUnaryInterceptor) -> handler
//   stream: connection info -> request logging -> failure recovery ->
//           session (lumsdk_session::ServerStreamInterceptor) -> handler
// The chain's other members (operation records, account identity) join it
// with the features that need them.
//
// Handlers: `HealthCheck` and `SessionCheck` answer empty (SessionCheck
// passes only with a valid session, checked by the chain). Every other method
// answers UNIMPLEMENTED "method <Name> not implemented" once the chain lets
// it through.
//
// Threads: calls run on gRPC's callback threads; handlers here never block.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/context/context.h"

namespace grpc {
class Server;
}

namespace lumora::lumsdk::lumsdk_grpc {

std::unique_ptr<grpc::Server> New();

namespace testing {
// Called by every handler with the method name and the handler's context
// while one lives (one at a time).
class ScopedHandlerProbe {
 public:
  using Probe = std::function<void(std::string_view method, const Context& ctx)>;
  explicit ScopedHandlerProbe(Probe probe);
  ~ScopedHandlerProbe();
  ScopedHandlerProbe(const ScopedHandlerProbe&) = delete;
  ScopedHandlerProbe& operator=(const ScopedHandlerProbe&) = delete;
};
}  // namespace testing

}  // namespace lumora::lumsdk::lumsdk_grpc
