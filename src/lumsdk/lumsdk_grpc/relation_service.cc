// The relation service on the SDK server: each method answers the
// RequestResult (and, GetCount, the count) of lumsdk/relation and never a
// gRPC error of its own.
#include "lumsdk/lumsdk_grpc/chain.h"
#include "lumsdk/lumsdk_grpc/feature_bindings.h"
#include "lumsdk/relation/relation.grpc.pb.h"
#include "lumsdk/relation/relation.h"

namespace lumora::lumsdk::lumsdk_grpc::internal {
namespace {

namespace rel = ::lumsdk::relation;
using lumsdk_session::Status;

// Passed beside each method's name to ReplyResult and RunUnary. It is a plain literal, so a
// renamed package or service in the proto has to be followed here by hand.
constexpr std::string_view kRelationService = "lumsdk.relation.Relation";

// Four methods hand their relation function to ReplyResult, which takes it with the request and
// the reply. GetCount fills its reply inside a lambda instead, so it goes through RunUnary and
// Answer. The returned reactor stands for the call: req and resp belong to gRPC and may be used
// until that reactor is done.
class RelationService final : public rel::Relation::CallbackService {
 public:
  grpc::ServerUnaryReactor* GetFriendList(grpc::CallbackServerContext* sc,
                                          const rel::GetFriendListRequest* req,
                                          rel::GetFriendListResponse* resp) override {
    return ReplyResult(sc, kRelationService, "GetFriendList", req, resp, relation::GetFriendList);
  }
  grpc::ServerUnaryReactor* GetFollowingList(grpc::CallbackServerContext* sc,
                                             const rel::GetFollowingListRequest* req,
                                             rel::GetFollowingListResponse* resp) override {
    return ReplyResult(sc, kRelationService, "GetFollowingList", req, resp,
                       relation::GetFollowingList);
  }
  grpc::ServerUnaryReactor* GetFanList(grpc::CallbackServerContext* sc,
                                       const rel::GetFanListRequest* req,
                                       rel::GetFanListResponse* resp) override {
    return ReplyResult(sc, kRelationService, "GetFanList", req, resp, relation::GetFanList);
  }
  grpc::ServerUnaryReactor* SyncRelationship(grpc::CallbackServerContext* sc,
                                             const rel::SyncRelationshipRequest* req,
                                             rel::SyncRelationshipResponse* resp) override {
    return ReplyResult(sc, kRelationService, "SyncRelationship", req, resp,
                       relation::SyncRelationship);
  }
  grpc::ServerUnaryReactor* GetCount(grpc::CallbackServerContext* sc,
                                     const rel::GetCountRequest* req,
                                     rel::GetCountResponse* resp) override {
    // The lambda returns a default Status whatever GetCount did, so an outcome the game has to see
    // must be written into resp. The two pointers are captured by value, as this method's frame
    // may be gone when the work runs.
    return Answer(
        sc, RunUnary(sc, kRelationService, "GetCount", *req, *resp, [req, resp](const Context& c) {
          relation::GetCount(c, *req, resp);
          return Status{};
        }));
  }
};

}  // namespace

// Call it before the builder's BuildAndStart, which takes up only the services registered by then.
void AddRelationService(grpc::ServerBuilder& builder) {
  RegisterForTheProcess<RelationService>(builder);
}

}  // namespace lumora::lumsdk::lumsdk_grpc::internal
