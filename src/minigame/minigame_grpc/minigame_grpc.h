// The gRPC server of the mini-game runtime: the services minigame.MiniGame
// and minigame.ApiService on the mini-game socket.
//
// `New` builds and starts a server with both services and no listening port;
// connections are handed to it as descriptors (grpc::AddInsecureChannelFromFd)
// by whoever accepted them, after core::ipc::RememberPeerFd, so that each
// call's peer text "fd:<N>" names its connection's ipc::ConnInfo. Returns null
// when gRPC cannot build it. The caller owns the server; include
// <grpcpp/server.h> where it is destroyed. The services live for the process.
//
// Served here:
//   - HealthCheck: an empty answer to anyone.
//   - WatchCommands: the runtime's command stream (minigame_stream::Accept
//     with the request's auth_token; a refusal is PermissionDenied "untrusted
//     minigame client"). The call stays open until the stream is replaced or
//     the call ends; commands reach it only through the stream's Send.
//   - GameLifecycle and UploadEvents: only for a caller whose connection
//     presented the valid token on WatchCommands (also after another
//     runtime's stream replaced it) or whose process belongs to a tracked
//     runtime group; others get PermissionDenied "untrusted minigame client"
//     and nothing changes. GameLifecycle hands (app id, mini-app id, status)
//     to the manager's lifecycle report; UploadEvents sends each event with
//     fields as a performance event (sink APM) or a track event (any other
//     sink), one at a time, in request order.
//   - every other method (the host services and ApiService.Request):
//     UNIMPLEMENTED.
//
// Threads: gRPC's own; the command stream's locks are minigame_stream's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context/context.h"

namespace grpc {
class Server;
}

namespace lumora::minigame::minigame_stream {
class CommandStream;
}

namespace lumora::minigame::minigame_grpc {

using EventFields = std::map<std::string, std::string>;

// What the handlers reach; unset members take the process's own parts.
struct Deps {
  minigame_stream::CommandStream* stream = nullptr;
  // The manager's lifecycle report.
  std::function<void(const Context&, std::uint64_t app_id, const std::string& miniapp_id,
                     const std::string& status)>
      game_lifecycle;
  // Whether a process belongs to a tracked runtime group.
  std::function<bool(int pid)> is_tracked_process;
  // The telemetry intakes, each given a list of one event.
  std::function<void(const std::vector<EventFields>&)> upload_track;
  std::function<void(const std::vector<EventFields>&)> upload_apm;
};

std::unique_ptr<grpc::Server> New();
std::unique_ptr<grpc::Server> New(Deps deps);

}  // namespace lumora::minigame::minigame_grpc
