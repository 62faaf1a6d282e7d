// The relation service on the SDK server: each method answers the
// RequestResult (and, GetCount, the count) of lumsdk/relation and never a
// gRPC error of its own.
#include <memory>
#include <mutex>
#include <vector>

#include "lumsdk/lumsdk_grpc/chain.h"
#include "lumsdk/lumsdk_grpc/feature_bindings.h"
#include "lumsdk/relation/relation.grpc.pb.h"
#include "lumsdk/relation/relation.h"

namespace lumora::lumsdk::lumsdk_grpc::internal {
namespace {

namespace rel = ::lumsdk::relation;
using lumsdk_session::Status;

constexpr std::string_view kService = "lumsdk.relation.Relation";

template <class Req, class Resp, class Fn>
grpc::ServerUnaryReactor* Reply(grpc::CallbackServerContext* sc, std::string_view name,
                                const Req* req, Resp* resp, Fn fn) {
  return Answer(sc, RunUnary(sc, kService, name, *req, *resp, [req, resp, fn](const Context& c) {
                  resp->set_result(static_cast<::lumsdk::RequestResult>(fn(c, *req)));
                  return Status{};
                }));
}

class RelationService final : public rel::Relation::CallbackService {
 public:
  grpc::ServerUnaryReactor* GetFriendList(grpc::CallbackServerContext* sc,
                                          const rel::GetFriendListRequest* req,
                                          rel::GetFriendListResponse* resp) override {
    return Reply(sc, "GetFriendList", req, resp, relation::GetFriendList);
  }
  grpc::ServerUnaryReactor* GetFollowingList(grpc::CallbackServerContext* sc,
                                             const rel::GetFollowingListRequest* req,
                                             rel::GetFollowingListResponse* resp) override {
    return Reply(sc, "GetFollowingList", req, resp, relation::GetFollowingList);
  }
  grpc::ServerUnaryReactor* GetFanList(grpc::CallbackServerContext* sc,
                                       const rel::GetFanListRequest* req,
                                       rel::GetFanListResponse* resp) override {
    return Reply(sc, "GetFanList", req, resp, relation::GetFanList);
  }
  grpc::ServerUnaryReactor* SyncRelationship(grpc::CallbackServerContext* sc,
                                             const rel::SyncRelationshipRequest* req,
                                             rel::SyncRelationshipResponse* resp) override {
    return Reply(sc, "SyncRelationship", req, resp, relation::SyncRelationship);
  }
  grpc::ServerUnaryReactor* GetCount(grpc::CallbackServerContext* sc,
                                     const rel::GetCountRequest* req,
                                     rel::GetCountResponse* resp) override {
    return Answer(sc,
                  RunUnary(sc, kService, "GetCount", *req, *resp, [req, resp](const Context& c) {
                    relation::GetCount(c, *req, resp);
                    return Status{};
                  }));
  }
};

}  // namespace

void AddRelationService(grpc::ServerBuilder& builder) {
  static std::mutex mu;
  static auto* services = new std::vector<std::unique_ptr<RelationService>>();
  std::lock_guard lock(mu);
  services->push_back(std::make_unique<RelationService>());
  builder.RegisterService(services->back().get());
}

}  // namespace lumora::lumsdk::lumsdk_grpc::internal
