// Inside the SDK server: the interceptor chains that every call of every
// service passes, and the answer of a unary call. Included by the server's
// own sources only.
#pragma once

#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/logging/logging.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"

namespace google::protobuf {
class Message;
}

namespace lumora::core::tasks {
class Executor;
}

namespace lumora::lumsdk::lumsdk_grpc::internal {

// Runs `handler` behind the unary chain of the call `sc` of "/<service>/<name>".
// `service` and `name` must be static text: the call's log line keeps them.
lumsdk_session::Status RunUnary(grpc::CallbackServerContext* sc, std::string_view service,
                                std::string_view name, const google::protobuf::Message& request,
                                const google::protobuf::Message& response,
                                const lumsdk_session::Handler& handler);

// The calls that wait for the platform (Init, the product details, the
// compliance checks, the leaderboard page) run on one bounded pool: gRPC's
// callback thread only hands the call over, so a stalled platform holds a
// worker of this pool and never the threads that answer every other call
// (HealthCheck, SessionCheck, the feature calls that answer at once).
inline constexpr std::size_t kPlatformCallWorkers = 32;
inline constexpr std::size_t kPlatformCallQueue = 512;
core::tasks::Executor& PlatformCalls();

// What a call refused by the full pool is answered, at once, on gRPC's
// thread (behind the chain, so it is logged and observed like any call).
using Refusal = std::function<lumsdk_session::Status()>;
// RESOURCE_EXHAUSTED "SDK server is busy", for the core calls.
lumsdk_session::Status Busy();

// Runs `handler` behind the unary chain on the platform pool and finishes the
// call from there. The call's context ends when the game cancels the call.
// `request`, `response` and what `handler` refers to live until the call is
// finished, as gRPC keeps them; `service` and `name` must be static text.
grpc::ServerUnaryReactor* RunUnaryOnPool(grpc::CallbackServerContext* sc, std::string_view service,
                                         std::string_view name,
                                         const google::protobuf::Message& request,
                                         const google::protobuf::Message& response,
                                         lumsdk_session::Handler handler, Refusal refusal);

// Runs `handler` behind the stream chain, with the call's own context;
// `begun` receives the context after the connection step (for the end line).
lumsdk_session::Status RunStream(const Context& call_ctx, std::string_view peer,
                                 std::string_view service, std::string_view name,
                                 const lumsdk_session::Handler& handler, Context* begun);

// The SDK log fields of a call's context and one of its messages (null: the
// call's own): the session named by the metadata when it is bound to the
// caller (sdk_session_id, source_instance_id, source_user_id) and a valid
// operation_id (the message's, else the metadata's).
logging::Fields SdkLogFields(const Context& ctx, const google::protobuf::Message* message);

// The end of a stream: INFO "grpc stream end: method=<m> cost=<c>" with
// `fields` (the SDK log fields, taken when the stream began: its session ends
// with it), error, conn_info and conn_addr; WARN with the error attached when
// the stream ended with an error other than a cancellation.
void LogStreamEnd(const Context& begun, logging::Fields fields, std::string_view peer,
                  std::string_view full, const grpc::Status& status,
                  std::chrono::steady_clock::time_point start);

// The call's own context: its incoming metadata and deadline; the call
// cancels it when it ends.
std::pair<Context, context::CancelFunc> CallContext(const grpc::CallbackServerContext* sc);

grpc::Status ToGrpc(const lumsdk_session::Status& s);
grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* sc, const lumsdk_session::Status& s);

// UNIMPLEMENTED "method <Name> not implemented".
lumsdk_session::Status NotImplemented(std::string_view name);

// A unary call behind the chain whose handler answers NotImplemented.
grpc::ServerUnaryReactor* Unimplemented(grpc::CallbackServerContext* sc, std::string_view service,
                                        std::string_view name,
                                        const google::protobuf::Message& request,
                                        const google::protobuf::Message& response);

// Registers the feature services (cloud saves, achievements, compliance,
// leaderboards, relations, products) on `builder`, in that order; their
// objects live as long as the process.
void AddFeatureServices(grpc::ServerBuilder& builder);

}  // namespace lumora::lumsdk::lumsdk_grpc::internal

namespace lumora::lumsdk::lumsdk_grpc::testing {
// Puts `pool` in the place of the platform pool until destroyed (one at a
// time); the pool must outlive the calls it took.
class ScopedPlatformCalls {
 public:
  explicit ScopedPlatformCalls(core::tasks::Executor& pool);
  ~ScopedPlatformCalls();
  ScopedPlatformCalls(const ScopedPlatformCalls&) = delete;
  ScopedPlatformCalls& operator=(const ScopedPlatformCalls&) = delete;
};
}  // namespace lumora::lumsdk::lumsdk_grpc::testing
