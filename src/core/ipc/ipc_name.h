// The names of the back end's local sockets, the same in both regions. The
// socket file of a name is "<socket directory>/<name>.sock" (ipc::SocketPath).
#pragma once

namespace lumora::core::ipc {

// The user-interface API.
inline constexpr char kLumPC_HTTP[] = "lumpc_cn_http";
// The push channel of the user-interface API.
inline constexpr char kLumPC_WS[] = "lumpc_cn_ws";
// The game SDK service.
inline constexpr char kLumSDK_gRPC[] = "lumpc_cn_lumsdk_grpc";
// The mini-game service.
inline constexpr char kLumMiniGame_gRPC[] = "lumpc_cn_minigame_grpc";

}  // namespace lumora::core::ipc
