// The messages between the back end and the platform's connector app in the
// Android guest ("com.lumora"), and the connector session ids with which a
// user-interface flow finds its way back to the guest activity that waits.
//
// A message is a JSON object {"cmd", "timestamp" (Unix milliseconds), "data"
// (the command's payload record)}; messages always travel as JSON arrays of
// them, at most 10 per array. An outgoing message is built once, when it is
// made (internal/connector_json.h has the builders of each payload record),
// and keeps its payload as JSON object text, so queueing, batching and the
// debug "query" never encode it again.
//
// Connector session id: "KVR/<player index>:<kind>:<id>", the kind "activity"
// or "service", the id the guest's activity id (or service call id); it may
// hold further colons.
//
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace lumora::android::emulator {

struct ConnectorOutgoingCommand {
  std::string Cmd;
  std::int64_t Timestamp = 0;  // Unix milliseconds
  std::string Data;            // the payload record as JSON object text
};

// The JSON text of one message: {"cmd":...,"timestamp":...,"data":...}.
std::string EncodeConnectorCommand(const ConnectorOutgoingCommand& command);
// A JSON array of the given message texts (each as EncodeConnectorCommand
// made it).
std::string JoinConnectorMessages(const std::vector<std::string>& messages);
// The JSON array of the commands.
std::string EncodeConnectorCommands(const std::vector<ConnectorOutgoingCommand>& commands);

// The connector's sign-in token key of an activity result, and the two
// secrets the token carries.
inline constexpr std::string_view kConnectorTokenKey = "com.lumora.sdk.response.token";

// A copy of connector JSON text (a message array, "params" or a host call's
// answer) fit for a log line: the value of every "com.lumora.sdk.response.token"
// key and of every "mac_key" and "kid" key, at any depth and inside JSON held
// in strings, becomes "***". Text that is not JSON has those keys' values
// masked in place.
std::string MaskConnectorText(std::string_view text);

inline constexpr std::string_view kSessionPrefix = "KVR/";
inline constexpr std::string_view kSessionKindActivity = "activity";
inline constexpr std::string_view kSessionKindService = "service";

struct LumsdkSessionId {
  std::int64_t player_index = 0;
  std::string kind;  // lower case
  std::string id;

  friend bool operator==(const LumsdkSessionId&, const LumsdkSessionId&) = default;
};

// "KVR/%d:%s:%s".
std::string FormatLumsdkSessionId(std::int64_t player_index, std::string_view kind,
                                  std::string_view id);
// Errors (the offending text quoted Go style):
//   "lumsdkSessionId: invalid prefix in \"...\"" (not "KVR/..."),
//   "lumsdkSessionId: invalid format \"...\"" (fewer than three parts),
//   "lumsdkSessionId: invalid player index \"...\"" (not a decimal integer,
//   optionally signed), "lumsdkSessionId: invalid type \"...\"" (a kind other
//   than activity or service, in any case).
Result<LumsdkSessionId> ParseLumsdkSessionId(std::string_view text);

}  // namespace lumora::android::emulator
