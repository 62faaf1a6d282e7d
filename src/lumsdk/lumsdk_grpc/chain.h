// Inside the SDK server: the interceptor chains that every call of every
// service passes, and the answer of a unary call. Included by the server's
// own sources only.
#pragma once

#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>

#include <string>
#include <string_view>

#include "core/context/context.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"

namespace google::protobuf {
class Message;
}

namespace lumora::lumsdk::lumsdk_grpc::internal {

// Runs `handler` behind the unary chain of the call `sc` of "/<service>/<name>".
lumsdk_session::Status RunUnary(grpc::CallbackServerContext* sc, std::string_view service,
                                std::string_view name, const google::protobuf::Message& request,
                                const google::protobuf::Message& response,
                                const lumsdk_session::Handler& handler);

// Runs `handler` behind the stream chain, with the call's own context.
lumsdk_session::Status RunStream(const Context& call_ctx, std::string_view peer,
                                 std::string_view service, std::string_view name,
                                 const lumsdk_session::Handler& handler);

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
