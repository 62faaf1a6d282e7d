// The connector bridge: how a game inside the Android guest signs in, reads
// its player's real-name certification and its DLC products through the
// platform's connector app, and how the user interface's answers find their
// way back to the guest activity that waits.
//
// The guest's messages reach the Orvex player as connector events and host
// calls (OrvexPlayer::HandleConnectorEvent, MockOnAppCallHost). Requests the
// back end answers alone (certification data, products, unsupported sources)
// are answered at once; the rest become pushes to the user interface: 201
// LUMSDK_AUTHORIZE (sign-in), 203 LUMSDK_DLC_ORDER (purchase), 204
// LUMSDK_REAL_NAME_AUTH (certification missing). Each push carries, in its
// SDK metadata, a connector session "KVR/<index>:activity:<activity id>"
// saved in the SDK session table (marked as the connector's, so no gRPC call
// can use it); the user interface answers through the SDK service's routes,
// which call the three Finish functions below with that id.
//
// Pending sign-ins live in a process-wide table by connector session id until
// their SendCommandFinishAuthorize; for sign-in versions other than "1" the
// PKCE verifier waits in the OAuth exchanger under the same id.
//
// None of the entry points returns anything: every outcome goes to the guest
// (through the player's send queue) or to the log (logger "emulator"). Log
// lines that carry commands have the token and its secrets masked
// (MaskConnectorText).
//
// Threads: any; server calls run without any player lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "android/emulator/connector_command.h"
#include "android/emulator/player.h"
#include "core/errors/error.h"

namespace lumora::accounts::oauth {
class Exchanger;
}

namespace lumora::android::emulator {

// Finds the cached player of the session id's index and queues the messages
// on it; a bad id or a missing player drops them (logged).
void SendCommand(const std::string& lumsdk_session_id,
                 std::vector<ConnectorOutgoingCommand> commands);

// The user interface's answer to a sign-in: the callback URI
// ("lumoauth://authorize?code=...&state=..."), an error text, or a cancel.
void SendCommandFinishAuthorize(const std::string& lumsdk_session_id,
                                const std::string& callback_uri, const std::string& error,
                                bool cancelled);
// The user interface reports the real-name certification done (or not): the
// certification is read again and the activity answered.
void FinishRealNameAuth(const std::string& lumsdk_session_id);
// The user interface ends a DLC purchase: the activity gets the product list
// of `package_name`.
void FinishDLCOrder(const std::string& lumsdk_session_id, const std::string& package_name);

// What the bridge reaches outside itself.
struct ConnectorDeps {
  // The facade's cached player of an index. Unset: Engine().GetPlayerByIndex.
  std::function<Result<std::shared_ptr<Player>>(std::int64_t index)> player_by_index;
  // The OAuth exchanger of sign-ins. Null: the process-wide one.
  accounts::oauth::Exchanger* oauth = nullptr;
};

namespace testing {
// Replaces the bridge's dependencies until destroyed (not nested).
class ScopedConnectorDeps {
 public:
  explicit ScopedConnectorDeps(ConnectorDeps deps);
  ~ScopedConnectorDeps();
  ScopedConnectorDeps(const ScopedConnectorDeps&) = delete;
  ScopedConnectorDeps& operator=(const ScopedConnectorDeps&) = delete;
};
// The number of pending sign-ins.
std::size_t PendingSignIns();
}  // namespace testing

}  // namespace lumora::android::emulator
