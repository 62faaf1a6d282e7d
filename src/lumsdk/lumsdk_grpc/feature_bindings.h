// Inside the SDK server: the gRPC bindings of the feature services that live
// in files of their own. Each registers its service object on `builder`; the
// objects live as long as the process (one per server built). Included by the
// server's own sources only.
#pragma once

#include <grpcpp/server_builder.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "lumsdk/lumsdk.pb.h"
#include "lumsdk/lumsdk_grpc/chain.h"

namespace lumora::lumsdk::lumsdk_grpc::internal {

// A call of `service` whose reply carries the RequestResult that
// `fn(ctx, *req)` gives, never a gRPC error of its own.
template <class Req, class Resp, class Fn>
grpc::ServerUnaryReactor* ReplyResult(grpc::CallbackServerContext* sc, std::string_view service,
                                      std::string_view name, const Req* req, Resp* resp, Fn fn) {
  return Answer(sc, RunUnary(sc, service, name, *req, *resp, [req, resp, fn](const Context& c) {
                  resp->set_result(static_cast<::lumsdk::RequestResult>(fn(c, *req)));
                  return lumsdk_session::Status{};
                }));
}

// A call of `service` that waits for the server: `fn(ctx)` fills `resp` on
// the platform pool (RunUnaryOnPool); a call the full pool refuses answers
// SdkFailed at once, never a gRPC error.
template <class Resp, class Fn>
grpc::ServerUnaryReactor* OnPool(grpc::CallbackServerContext* sc, std::string_view service,
                                 std::string_view name, const google::protobuf::Message& req,
                                 Resp* resp, Fn fn) {
  return RunUnaryOnPool(
      sc, service, name, req, *resp,
      [fn = std::move(fn)](const Context& ctx) {
        fn(ctx);
        return lumsdk_session::Status{};
      },
      [resp] {
        resp->Clear();
        resp->set_result(::lumsdk::SdkFailed);
        return lumsdk_session::Status{};
      });
}

// Registers a new `Service` object on `builder`; the objects live as long as
// the process (one per server built).
template <class Service>
void RegisterForTheProcess(grpc::ServerBuilder& builder) {
  static std::mutex mu;
  static auto* services = new std::vector<std::unique_ptr<Service>>();
  std::lock_guard lock(mu);
  services->push_back(std::make_unique<Service>());
  builder.RegisterService(services->back().get());
}

// lumsdk.achievement.Achievement (lumsdk/achievement).
void AddAchievementService(grpc::ServerBuilder& builder);
// lumsdk.leaderboard.Leaderboard (lumsdk/leaderboard).
void AddLeaderboardService(grpc::ServerBuilder& builder);
// lumsdk.relation.Relation (lumsdk/relation).
void AddRelationService(grpc::ServerBuilder& builder);

}  // namespace lumora::lumsdk::lumsdk_grpc::internal
