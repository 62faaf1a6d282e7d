// The gRPC server of the game SDK: the core service `lumsdk.LumSDK` and the
// feature services, registered in this order: lumsdk.LumSDK,
// lumsdk.cloudsave.CloudSave, lumsdk.achievement.Achievement,
// lumsdk.compliance.Compliance, lumsdk.leaderboard.Leaderboard,
// lumsdk.relation.Relation, lumsdk.product.Product.
//
// `New` builds and starts a server with no listening port; connections are
// handed to it as descriptors (grpc::AddInsecureChannelFromFd, src/app), and
// each connection's peer record is found by the call's peer text "fd:<N>"
// (core/ipc GetConnInfoFromPeer). Returns null when gRPC cannot build it. The
// caller owns the server; include <grpcpp/server.h> where it is destroyed. In
// the multi-account build `New` switches operation observation on
// (track/sdk_observation, current user = the active account).
//
// gRPC's own interceptors cannot give a handler another context, so every
// call runs our own chain around the handler, with a Context made for the
// call (the incoming metadata, the call's deadline):
//   unary:  connection info -> logging -> failure recovery -> observation ->
//           session (lumsdk_session) -> account identity -> handler
//   stream: connection info -> logging -> failure recovery -> session ->
//           account identity -> handler
// Logging (logger "api.grpc.lumsdk"): every unary call but SessionCheck, INFO
// "grpc unary method=<m> cost=<c>" or WARN "grpc unary method=<m> err=<e>
// cost=<c>" with request_type, response_type, conn_info, conn_addr and the
// SDK fields (sdk_session_id, source_instance_id, source_user_id of a session
// named by the metadata and bound to the caller; a valid operation_id).
// Recovery: an exception in the rest of the chain is logged at ERROR "grpc
// unary panic recovered: method=<m>" and answered INTERNAL; the server goes
// on. Observation and account identity act only in the multi-account build.
// A session is bound to a caller when its ProcessID is 0 or the caller's
// connection has that process id. Account identity refuses a unary call whose
// session is not bound to the caller or whose account is no longer stored,
// and (but SessionCheck) one whose account has no current credential, with
// UNAUTHENTICATED "SDK account requires login"; it then binds the session's
// account (user id and reference) to the handler's context. A stream needs a
// bound session of a stored account, else UNAUTHENTICATED "invalid SDK
// account session".
//
// Core handlers: `HealthCheck`, `SessionCheck` answer empty. `Init` holds the
// account store's game-start gate, makes the game's `Session` (a 32-character
// id from 24 secure random bytes, the connection's peer pid, the active
// account, the host name), asks the platform to accept the client
// (lumsdk::Init, at most kInitLimit) and answers {client_id, app_id, openid,
// oauth_api_host = setting 202, session_id, clock_skew, sdk_open_urls}; it
// pushes 200 LUMSDK_INIT with its outcome. A refusal (or a stalled platform)
// is UNKNOWN with its text and registers no session. `Record` hands the
// game's usage logs to telemetry. `Stream` hands the call to
// lumsdk_stream::Accept. `GetApprovedScopes` starts the scopes query (answer
// OK, event 2003 later). `ListenEvent` asks the system state
// (lumsdk/systemstate: event 1) and then the relation counters
// (lumsdk/relation: 10101, 10102) to answer on the session's stream, and
// replies empty. `Authorize`: an `sdk_ua` of exactly "lumora_api_dll" becomes
// the form text "client_id=<request's>&name=LumSDK-CPP-<os type of the
// system facts>&uuid=<setting 400>&version=<request's>"; the multi-account
// build then starts the "authorize" flow of the SDK user-interface flows
// (result OK 1, InFlight 3 when one is pending for the session, Failed 2
// otherwise; the outcome comes later as event 2001); other builds push 201
// LUMSDK_AUTHORIZE (game_type PC, the request's fields) and answer OK, or
// Failed with ERROR "lumsdk: authorize error: <err>" when the push fails.
// `OpenUI`: the multi-account build checks the request with the flows'
// Validate (a refusal is INVALID_ARGUMENT with its text), answers OK and opens
// the page on the SDK call pool (lumsdk_stream PostCallWork; SdkFailed when it
// is full) under the call's values but not its end;
// other builds set the trailer "lumsdk-ui-legacy-single-account: 1" and answer
// UNIMPLEMENTED "SDK UI account routing is CN only". The cloud-save methods
// answer result SdkFailed; `QueryDetails` answers the product details; the
// achievement, compliance, leaderboard and relation methods answer the
// RequestResult of lumsdk/achievement, lumsdk/compliance, lumsdk/leaderboard
// and lumsdk/relation.
//
// A stream's reads and writes are gRPC callbacks (the callback API's bidi
// reactor, on the method's raw form: the server parses each request and
// serializes each send itself; the messages on the wire are the same): no
// thread waits per stream. Sends are queued (at most
// kMaxQueuedSends per stream) and written one at a time. The reactor finishes
// only once no write is in flight and ends only after gRPC has completed its
// outstanding read, so nothing refers to a finished call.
//
// Threads: calls run on gRPC's callback threads, and nothing there waits for
// the platform: the calls that do (Init, QueryDetails, the compliance checks
// but EnsureRealName, ShowLeaderboards) are handed to a bounded pool
// (internal::PlatformCalls, at most 32 workers and 512 waiting) and finished
// from it; a game that cancels such a call ends its context. When the pool is
// full the call is answered at once behind the chain: Init with
// RESOURCE_EXHAUSTED "SDK server is busy", the feature calls with result
// SdkFailed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context/context.h"

namespace grpc {
class Server;
}

namespace lumora::lumsdk::lumsdk_grpc {

std::unique_ptr<grpc::Server> New();

// Messages a stream may hold unwritten; more sends fail.
inline constexpr std::size_t kMaxQueuedSends = 1024;

// Whether the PC game manager knows `pid` as a running game of `client_id`
// (start-up installs pcgamemgr::Manager::HasProcessID). None installed: no pid
// is known.
using ProcessCheck = std::function<bool(const std::string& client_id, std::uint32_t pid)>;
void SetProcessCheck(ProcessCheck check);

// The game instance the PC game manager launched whose processes hold a pid
// (start-up installs one over the instance table). None installed: none.
struct InstanceOfProcess {
  std::string id;
  // The instance's bound user, else its launch-check user.
  std::uint64_t sdk_user_id = 0;
  bool anonymous = false;
};
using InstanceLookup = std::function<std::optional<InstanceOfProcess>(std::uint32_t pid)>;
void SetInstanceLookup(InstanceLookup lookup);
std::optional<InstanceOfProcess> LookUpInstance(std::uint32_t pid);

// How long Init waits for the platform's answer.
inline constexpr std::chrono::seconds kInitLimit{10};

// A new session id: 24 bytes of the secure random source, base64url (32
// characters).
std::string NewSessionID();

namespace testing {
// Makes Init answer `host` as oauth_api_host until destroyed.
class ScopedOAuthHost {
 public:
  explicit ScopedOAuthHost(std::string host);
  ~ScopedOAuthHost();
  ScopedOAuthHost(const ScopedOAuthHost&) = delete;
  ScopedOAuthHost& operator=(const ScopedOAuthHost&) = delete;
};

// Makes Init wait at most `limit` for the platform until destroyed.
class ScopedInitLimit {
 public:
  explicit ScopedInitLimit(std::chrono::nanoseconds limit);
  ~ScopedInitLimit();
  ScopedInitLimit(const ScopedInitLimit&) = delete;
  ScopedInitLimit& operator=(const ScopedInitLimit&) = delete;
};

// Called by every handler with the method name and the handler's context
// while one lives (one at a time).
class ScopedHandlerProbe {
 public:
  using Probe = std::function<void(std::string_view method, const Context& ctx)>;
  explicit ScopedHandlerProbe(Probe probe);
  ~ScopedHandlerProbe();
  ScopedHandlerProbe(const ScopedHandlerProbe&) = delete;
  ScopedHandlerProbe& operator=(const ScopedHandlerProbe&) = delete;
};
}  // namespace testing

}  // namespace lumora::lumsdk::lumsdk_grpc
