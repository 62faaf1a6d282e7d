/*
 * Answers online-game stream requests with one fixed error, whatever the session or request holds.
 * A macro stamps out the handlers, and Initialize hands the stream each entry of the handler
 * table, so a handler left out of that table would not be registered here.
 */
#include "lumsdk/onlinegame/onlinegame.h"

#include "lumsdk/common/common.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"

namespace lumora::lumsdk::onlinegame {

#define LUMORA_ONLINE_GAME_HANDLER(Name)                                          \
  Error Name(const lumsdk_session::SessionPtr&, const ::lumsdk::StreamRequest&) { \
    return common::InternalSdkError;                                              \
  }

LUMORA_ONLINE_GAME_HANDLER(Connect)
LUMORA_ONLINE_GAME_HANDLER(Disconnect)
LUMORA_ONLINE_GAME_HANDLER(CreateRoom)
LUMORA_ONLINE_GAME_HANDLER(MatchRoom)
LUMORA_ONLINE_GAME_HANDLER(GetRoomList)
LUMORA_ONLINE_GAME_HANDLER(JoinRoom)
LUMORA_ONLINE_GAME_HANDLER(LeaveRoom)
LUMORA_ONLINE_GAME_HANDLER(UpdatePlayerCustomStatus)
LUMORA_ONLINE_GAME_HANDLER(UpdatePlayerCustomProperties)
LUMORA_ONLINE_GAME_HANDLER(UpdateRoomProperties)
LUMORA_ONLINE_GAME_HANDLER(SendCustomMessage)
LUMORA_ONLINE_GAME_HANDLER(KickRoomPlayer)
LUMORA_ONLINE_GAME_HANDLER(StartFrameSync)
LUMORA_ONLINE_GAME_HANDLER(SendFrameInput)
LUMORA_ONLINE_GAME_HANDLER(StopFrameSync)

#undef LUMORA_ONLINE_GAME_HANDLER

void Initialize() {
  // Meant to run once: a second call without a stream reset would register 1000000001 again and
  // panic at the first entry.
  for (const Registration& r : kHandlers) {
    lumsdk_stream::RegisterRequestHandler(r.event_id, r.handler);
  }
}

}  // namespace lumora::lumsdk::onlinegame
