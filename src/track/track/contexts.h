// The user interface's tracking contexts: each visit of the user interface
// opens a context named by an owner id, numbers its events and finally fixes
// the last number. The context freezes the account identity ("XUA") when it
// opens and stamps it onto every event of the visit, even when the batch
// arrives after an account switch.
//
//   BeginTrackingContext   owner id 1-128 bytes ("invalid tracking owner");
//                          the context id is the name-based UUID (version 5,
//                          OID name space) of the owner; at most 256 contexts
//                          ("tracking context capacity reached"); the account
//                          must be the one expected ("tracking account
//                          changed"); an owner whose context is sealed or
//                          belongs to another user is "tracking owner already
//                          sealed". Opening again is harmless.
//   SealTrackingContext    fixes the last sequence ("tracking boundary already
//                          fixed" for another one later); a UUID naming no
//                          context makes a sealed placeholder, any other text
//                          is "invalid tracking context".
//   UploadTrackingEvents   resolves a batch (every event must belong: plain
//                          events carry no sequence or time, context events
//                          name a context with identity, a sequence and a
//                          time, and stay inside a sealed visit's boundary and
//                          its 300 s grace); exact repeats are dropped (within
//                          the batch and for 300 s after acceptance, by
//                          receipt), a reused sequence with other content is
//                          refused; a context event gets its identity fields,
//                          "event_trigger_ts" = its time and "t_log_id" = the
//                          UUID (version 5) of "<context id>:<sequence>". The
//                          batch is then queued on the track intake; events
//                          the queue refuses lose their receipts and the call
//                          fails with "tracking queue full: event not
//                          accepted". A refused batch leaves no trace.
// An account switch seals every open context of another user. Sealed contexts
// are forgotten 300 s after sealing; receipts 300 s after they were recorded
// (a timer task runs every second while receipts exist).
//
// Heartbeats: this build has no heartbeat ledger. `BeginHeartbeat` fails with
// code 6, `ResolveHeartbeatEvents` gives its input back.
//
// Threads: any. Uploads run one at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "track/track/track.h"

namespace lumora::core::clock {
class Clock;
}

namespace lumora::track {

struct BeginTrackingContextRequest {
  std::string owner_id;
  std::uint64_t expected_user_id = 0;
  std::uint64_t expected_account_revision = 0;
};

Result<std::string> BeginTrackingContext(const BeginTrackingContextRequest& req);
Error SealTrackingContext(std::string_view context_id, std::uint64_t last_sequence);
Result<RawEvents> ResolveTrackingEvents(const RawEvents& events);
Error UploadTrackingEvents(const RawEvents& events);

Error BeginHeartbeat();
RawEvents ResolveHeartbeatEvents(RawEvents events);
// The heartbeat report as a JSON object text ("enabled": false in this build).
std::string HeartbeatObservations(std::uint64_t after_sequence);

// The name-based UUID (version 5, SHA-1, the OID name space) of `name`.
std::string UUIDv5OID(std::string_view name);

namespace internal {
// The clock of the contexts (seal times, receipt ages, the expiry timer);
// null restores the real clock. Tests only, with no context open.
void SetTrackingClock(core::clock::Clock* clock);
// Forgets every context and receipt. Tests only.
void ResetTrackingContextsForTesting();
}  // namespace internal

}  // namespace lumora::track
