// The SDK sessions of running games: the record, the process-wide table, the
// session carried in request contexts, and the two server interceptors that
// turn the metadata key "lumsdk-session" into a session.
//
// A game's successful `Init` creates one `Session` and saves it (`ToContext`);
// the game then names it in "lumsdk-session" on every call. The unary
// interceptor lets the allow-listed methods ("/lumsdk.LumSDK/Init",
// "/lumsdk.LumSDK/Record", "/lumsdk.LumSDK/HealthCheck") through untouched,
// without a session even when the metadata names one; every other call, and
// every stream, needs the first value of the key to name a session of the
// table:
//   no metadata in the context            UNAUTHENTICATED  "missing metadata"
//   key absent or first value empty       UNAUTHENTICATED  "missing lumsdk-session"
//   first value names no usable session   PERMISSION_DENIED "invalid lumsdk-session"
// and the handler then runs with a child context carrying the session. Only
// the first value counts there; `FromIncomingContext` is stricter (exactly one
// value).
//
// Sessions that the Android connector bridge saves for its dialogs (ids
// "KVR/<index>:activity:<id>") are marked `connector` by `Save`. Their ids are
// made from small numbers and are guessable, so both interceptors refuse them
// like unknown ids; they stay in the table so that pushes sent with their
// context carry their identity. `Init` ids never start with "KVR/" (random
// base64url text has no '/').
//
// The gRPC server (lumsdk_grpc) puts each call's incoming metadata into the
// call's context (`WithIncomingMetadata`) before it runs the interceptors, so
// that nothing here depends on gRPC.
//
// Ownership: a saved session is immutable and shared (shared_ptr) by the table,
// contexts and streams. Threads: everything here is safe from any thread; the
// table is a SafeMap and the creation counter atomic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/context/context.h"

namespace google::protobuf {
class Message;
}

namespace lumora::lumsdk::lumsdk_session {

// The metadata key that names the session of a call.
inline constexpr std::string_view kMetadataKey = "lumsdk-session";
// The prefix of the sessions that the Android connector bridge saves.
inline constexpr std::string_view kConnectorPrefix = "KVR/";

struct Session {
  // The managed game instance the session is bound to; empty when none.
  std::string InstanceID;
  bool DetachedManagedLaunch = false;
  std::string SessionId;
  std::string ClientId;
  std::uint64_t AppId = 0;
  std::string DeviceName;
  // "rel" or "dev".
  std::string Mode;
  std::string LoaderVersion;
  std::string CoreVersion;
  // From the creation counter; larger is newer; 0 until stamped.
  std::uint64_t CreatedOrder = 0;
  std::uint64_t LaunchCheckUserID = 0;
  std::string GameHwnd;
  std::string AchievementURL;
  std::uint64_t AccountUserID = 0;
  // The peer process of the connection of `Init`; 0 when it carried none.
  std::uint32_t ProcessID = 0;
  // When not zero (the epoch), the moment from which the session may no longer
  // open a stream or make calls.
  core::clock::WallTime LaunchDeadline{};
  bool DetachedCloseOnAccountSwitch = false;
  // Saved by the connector bridge (id "KVR/..."); refused by the interceptors.
  bool connector = false;

  // False for a zero deadline; else true from the deadline on (at the
  // deadline itself too), by `clock`'s wall time.
  bool LaunchExpired(const core::clock::Clock& clock = core::clock::Real()) const;
};

using SessionPtr = std::shared_ptr<const Session>;

// The next value of the creation counter (the first is 1).
std::uint64_t NextCreatedOrder();
// Stamps `CreatedOrder` when it is 0, marks a "KVR/" id as `connector`, and
// stores the session under its id, replacing any entry under that id (an
// empty id is stored under the empty key). Returns the stored session.
SessionPtr Save(Session session);
// The stored session of an id, or null.
SessionPtr Get(std::string_view session_id);
// Removes the entry of an id; true when this call removed it.
bool Delete(std::string_view session_id);
// Every stored session, in no order.
std::vector<SessionPtr> All();
// The sessions bound to `instance_id` that this call removed from the table
// (one that another caller removed meanwhile is not among them); nothing for
// an empty id.
std::vector<SessionPtr> DeleteInstance(std::string_view instance_id);

// `Save`, then a child of `ctx` carrying the saved session.
Context ToContext(const Context& ctx, Session session);
// A child of `ctx` carrying `session` (not saved again).
Context WithSession(const Context& ctx, SessionPtr session);
// The session `ctx` carries, or null.
SessionPtr FromContext(const Context& ctx);
// The same without a copy of the pointer: valid while `ctx` lives.
const Session* SessionIn(const Context& ctx);

// The incoming request metadata of a call: (lower-case key, value) pairs in
// arrival order.
using IncomingMetadata = std::vector<std::pair<std::string, std::string>>;
Context WithIncomingMetadata(const Context& ctx, IncomingMetadata metadata);
const IncomingMetadata* IncomingMetadataFromContext(const Context& ctx);
// The session named by the incoming metadata: exactly one non-empty value of
// the key that names a stored session that is not a connector one; else null.
SessionPtr FromIncomingContext(const Context& ctx);

// The operation id of a request message: its non-empty `trace_id`, else its
// non-empty `operation_id`, else its `session_id`, else "".
std::string RequestOperationID(const google::protobuf::Message& request);

// ---- interceptors

// The outcome of a call: a gRPC status code (0 = OK) and message.
struct Status {
  int code = 0;
  std::string message;
  bool ok() const { return code == 0; }
};
inline constexpr int kCodeUnimplemented = 12;
inline constexpr int kCodePermissionDenied = 7;
inline constexpr int kCodeUnauthenticated = 16;

using Handler = std::function<Status(const Context&)>;

// `full_method` is "/lumsdk.LumSDK/<Name>".
Status ServerUnaryInterceptor(const Context& ctx, std::string_view full_method,
                              const Handler& handler);
// The same for a call whose context's metadata names `named`, as
// FromIncomingContext found it (not null): that one value is the first, so
// the table is not asked again.
Status ServerUnaryInterceptor(const Context& ctx, std::string_view full_method,
                              const Handler& handler, SessionPtr named);
Status ServerStreamInterceptor(const Context& ctx, const Handler& handler);

// Installs the push channel's session source (ui_api::ws::Send copies a
// context's session into "metadata"."lumsdk"). Idempotent.
void InstallPushMetadata();

namespace testing {
// Empties the table (the counter keeps counting).
void ClearSessions();
}  // namespace testing

}  // namespace lumora::lumsdk::lumsdk_session
