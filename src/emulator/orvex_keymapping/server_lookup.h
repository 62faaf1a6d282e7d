// The hand-built platform look-up shared by the key-mapping and game-profile
// fetchers: GET <SERVER_HOST><route>?app_id=..&package_name=..&X-UA=.. with the
// account's MAC authorisation (server_api InjectHeaders), sent through the
// server API's shared HTTP client current at the moment, answered by the API
// envelope {"now": <unix seconds>, "data": {...}}.
//
// Steps and failures, in order: an unparsable base URL; the transport error;
// ObserveResponse sees the answer (a 401 reaches the account store); a body
// read error (bodies above kMaxLookupBodyBytes fail the read); a status other
// than 200 gives "<what> api returned <status>: <body trimmed>"; an envelope
// that does not decode; a non-zero "now" sets the server clock offset; then
// "data" is decoded strictly into `response` by the protobuf JSON mapping
// (an unknown key fails; schema and lower-camel names both bind; a missing or
// non-object "data" fails). Nothing is logged. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace google::protobuf {
class Message;
}

namespace lumora::emulator::orvex_keymapping {

// The most answer body a look-up reads: the control protocol's limit.
inline constexpr std::size_t kMaxLookupBodyBytes = 32 * 1024 * 1024;

// `what` names the API in the status error ("keymapping config").
Error ServerLookup(const Context& ctx, std::string_view route, std::uint64_t app_id,
                   std::string_view package_name, std::string_view what,
                   google::protobuf::Message* response);

}  // namespace lumora::emulator::orvex_keymapping
