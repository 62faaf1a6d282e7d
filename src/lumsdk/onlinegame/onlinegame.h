// The online-game requests of the event stream (rooms, matching, custom
// messages, frame synchronisation). This platform offers no online-game
// service: each of the fifteen handlers answers common::InternalSdkError
// (code 9, "internal sdk error"), which the stream sends back to the game in
// the message's error_info.
//
// `Initialize` registers them with lumsdk_stream::RegisterRequestHandler
// under their event ids, in ascending order (kHandlers); an id that already
// has a handler raises the failure "handler already exists"
// (api_errors::Panic), which ends the start-up. The SDK services' start hook
// (lumsdk/service) is the one caller; registration happens before the SDK
// server serves.
#pragma once

#include <array>

#include "core/errors/error.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"

namespace lumsdk {
class StreamRequest;
}

namespace lumora::lumsdk::onlinegame {

using Handler = Error (*)(const lumsdk_session::SessionPtr&, const ::lumsdk::StreamRequest&);

Error Connect(const lumsdk_session::SessionPtr&, const ::lumsdk::StreamRequest&);
Error Disconnect(const lumsdk_session::SessionPtr&, const ::lumsdk::StreamRequest&);
Error CreateRoom(const lumsdk_session::SessionPtr&, const ::lumsdk::StreamRequest&);
Error MatchRoom(const lumsdk_session::SessionPtr&, const ::lumsdk::StreamRequest&);
Error GetRoomList(const lumsdk_session::SessionPtr&, const ::lumsdk::StreamRequest&);
Error JoinRoom(const lumsdk_session::SessionPtr&, const ::lumsdk::StreamRequest&);
Error LeaveRoom(const lumsdk_session::SessionPtr&, const ::lumsdk::StreamRequest&);
Error UpdatePlayerCustomStatus(const lumsdk_session::SessionPtr&, const ::lumsdk::StreamRequest&);
Error UpdatePlayerCustomProperties(const lumsdk_session::SessionPtr&,
                                   const ::lumsdk::StreamRequest&);
Error UpdateRoomProperties(const lumsdk_session::SessionPtr&, const ::lumsdk::StreamRequest&);
Error SendCustomMessage(const lumsdk_session::SessionPtr&, const ::lumsdk::StreamRequest&);
Error KickRoomPlayer(const lumsdk_session::SessionPtr&, const ::lumsdk::StreamRequest&);
Error StartFrameSync(const lumsdk_session::SessionPtr&, const ::lumsdk::StreamRequest&);
Error SendFrameInput(const lumsdk_session::SessionPtr&, const ::lumsdk::StreamRequest&);
Error StopFrameSync(const lumsdk_session::SessionPtr&, const ::lumsdk::StreamRequest&);

struct Registration {
  int event_id;
  Handler handler;
};

// EventId_OnlineGameConnect (1000000001) to EventId_OnlineGameStopFrameSync
// (1000000015), in the order of registration.
inline constexpr std::array<Registration, 15> kHandlers = {{
    {1000000001, Connect},
    {1000000002, Disconnect},
    {1000000003, CreateRoom},
    {1000000004, MatchRoom},
    {1000000005, GetRoomList},
    {1000000006, JoinRoom},
    {1000000007, LeaveRoom},
    {1000000008, UpdatePlayerCustomStatus},
    {1000000009, UpdatePlayerCustomProperties},
    {1000000010, UpdateRoomProperties},
    {1000000011, SendCustomMessage},
    {1000000012, KickRoomPlayer},
    {1000000013, StartFrameSync},
    {1000000014, SendFrameInput},
    {1000000015, StopFrameSync},
}};

// Registers kHandlers (`registerRequestHandlers`).
void Initialize();

}  // namespace lumora::lumsdk::onlinegame
