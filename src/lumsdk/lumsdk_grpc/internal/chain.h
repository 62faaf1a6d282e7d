// Internal to lumsdk_grpc: the unary call chain shared by the services of the
// SDK server (see lumsdk_grpc.h), and the feature services that New()
// registers beside lumsdk.LumSDK. Include only from this module's sources.
#pragma once

#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/server_callback.h>

#include <memory>
#include <string>
#include <string_view>

#include "lumsdk/lumsdk_session/lumsdk_session.h"

namespace lumora::lumsdk::lumsdk_grpc::internal {

// Runs `handler` for the method `name` of `service` ("lumsdk.LumSDK") through
// the unary chain: connection info, request logging, failure recovery,
// session check.
lumsdk_session::Status RunUnary(const grpc::CallbackServerContext* sc, std::string_view service,
                                std::string_view name, const lumsdk_session::Handler& handler);

// Finishes the call with `s`.
grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* sc,
                                 const lumsdk_session::Status& s);

// UNIMPLEMENTED "method <Name> not implemented", once the chain lets the call
// through.
grpc::ServerUnaryReactor* Unimplemented(grpc::CallbackServerContext* sc,
                                        std::string_view service, std::string_view name);

// lumsdk.relation.Relation.
std::unique_ptr<grpc::Service> NewRelationService();

}  // namespace lumora::lumsdk::lumsdk_grpc::internal
