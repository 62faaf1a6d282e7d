#include "minigame/minigame_grpc/minigame_grpc.h"

#include <grpcpp/server.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>

#include <mutex>
#include <vector>

namespace lumora::minigame::minigame_grpc {

std::unique_ptr<grpc::Server> New() {
  // A server needs one service to poll its calls; the generic one answers
  // every method with UNIMPLEMENTED. Services must outlive their server, so
  // they are kept for the life of the process.
  static std::mutex mu;
  static std::vector<std::unique_ptr<grpc::CallbackGenericService>> services;
  std::lock_guard lock(mu);
  services.push_back(std::make_unique<grpc::CallbackGenericService>());
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(services.back().get());
  return builder.BuildAndStart();
}

}  // namespace lumora::minigame::minigame_grpc
