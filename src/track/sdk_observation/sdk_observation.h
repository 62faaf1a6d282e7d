// A local record of game-SDK operations, for developers: each step of an
// operation (a request received or answered, a stream message sent or
// dropped, a user-interface step, an HTTP call made for the game) becomes one
// record with the operation's identifiers, the stage, the result and a few
// allowed details. Records go into an in-memory ring of the last 2048 and into
// the log ("sdk.observation", INFO "SDK operation"); nothing is uploaded.
//
//   Operation op = ForSession(&session, "op-1", "OnlineGameSyncFrame");
//   Context ctx = With(parent, op);
//   ...  if (auto found = From(ctx)) Emit("request_received", "accepted", {}, *found);
//   nlohmann::json report = Snapshot(0, "", "");   // the debug console
//
// Observation is off until `Configure` (the game SDK service's server, in the
// multi-account build only); until then `Emit` records nothing. Frame traffic
// (functions containing "SendFrameInput", "FrameNotification",
// "FrameSyncNotification" or "OnlineGameSyncFrame") is recorded only when it
// fails (result "failed", "rejected" or "dropped", or a non-empty
// "error_code" detail) or when LUMORA_SDK_OBSERVATION_FULL was "1" at
// `Configure`. Only these details are kept: "path", "method", "transport",
// "attempt_id", "event_type", "error_code", "process_id", "duration_ms",
// "http_status", "authenticated", "actual_user_id", "parent_operation_id",
// "target_sdk_session_id".
//
// `Emit` never fails and never blocks on anything but the ring's lock and the
// log. Threads: any.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/context/context.h"

namespace lumora::track::sdk_observation {

inline constexpr std::size_t kRingSize = 2048;

struct Operation {
  std::string session_id;
  std::string instance_id;
  std::string user_id;
  std::string app_id;
  std::string client_id;
  std::string id;
  std::string function;
  std::string flow_id;
  std::int64_t request_id = 0;
};

// What an operation takes of a game's SDK session: views of the session's own
// texts, which ForSession copies (the session outlives the call).
struct SessionInfo {
  std::string_view session_id;
  std::string_view instance_id;
  std::string_view client_id;
  std::uint64_t app_id = 0;
  std::uint64_t account_user_id = 0;
};

// The current user's id, or none.
using CurrentUserFunc = std::function<std::optional<std::uint64_t>()>;

void Configure(CurrentUserFunc current_user);
// True once configured (callers may skip preparing records before that).
bool Enabled();
bool FullFramesEnabled();

Operation ForSession(const SessionInfo* session, std::string id, std::string function);
// The request's trace id, else its operation id, else its session id (the
// first non-empty); "" for none.
std::string RequestOperation(std::string_view trace_id, std::string_view operation_id,
                             std::string_view session_id);
// A new record or operation id: 32 characters in the form of core::randx::ID,
// unique but not secret (its random part comes from a per-thread generator
// seeded once from the secure source).
std::string NewID();
// 1 to 160 bytes of ASCII letters, digits, "-", "_", ":" and ".".
bool ValidID(std::string_view id);

Context With(const Context& ctx, Operation op);
// The same without a copy of the operation.
Context With(const Context& ctx, std::shared_ptr<const Operation> op);
std::optional<Operation> From(const Context& ctx);

// `fields`: a JSON object of details (or null).
void Emit(std::string_view stage, std::string_view result, const nlohmann::json& fields,
          const Operation& op);
// The same with the details as (key, value) pairs, in place of a JSON object
// (a number or a text each), and an operation that the record shares instead
// of copying (not null).
struct Detail {
  std::string_view key;
  std::variant<std::int64_t, std::string_view> value;
};
void Emit(std::string_view stage, std::string_view result, std::span<const Detail> details,
          std::shared_ptr<const Operation> op);

// {"events", "first_sequence", "last_sequence", "truncated", "enabled",
// "frame_events_enabled"}: the records after `after_sequence`, oldest first,
// of the session and operation given (empty: any).
nlohmann::json Snapshot(std::uint64_t after_sequence, std::string_view session_id,
                        std::string_view operation_id);

namespace internal {
// Back to the state of process start. Tests only.
void Reset();
}  // namespace internal

}  // namespace lumora::track::sdk_observation
