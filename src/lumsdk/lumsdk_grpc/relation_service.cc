// The relation service of the SDK server (lumsdk.relation.Relation). Its
// methods run the unary chain and answer UNIMPLEMENTED until the relation
// features serve them.
#include "lumsdk/relation/relation.grpc.pb.h"
#include "lumsdk/lumsdk_grpc/internal/chain.h"

namespace lumora::lumsdk::lumsdk_grpc::internal {
namespace {

namespace rel = ::lumsdk::relation;
constexpr std::string_view kService = "lumsdk.relation.Relation";

class RelationService final : public rel::Relation::CallbackService {
 public:
  grpc::ServerUnaryReactor* GetFriendList(grpc::CallbackServerContext* sc,
                                          const rel::GetFriendListRequest*,
                                          rel::GetFriendListResponse*) override {
    return Unimplemented(sc, kService, "GetFriendList");
  }
  grpc::ServerUnaryReactor* GetFollowingList(grpc::CallbackServerContext* sc,
                                             const rel::GetFollowingListRequest*,
                                             rel::GetFollowingListResponse*) override {
    return Unimplemented(sc, kService, "GetFollowingList");
  }
  grpc::ServerUnaryReactor* GetFanList(grpc::CallbackServerContext* sc,
                                       const rel::GetFanListRequest*,
                                       rel::GetFanListResponse*) override {
    return Unimplemented(sc, kService, "GetFanList");
  }
  grpc::ServerUnaryReactor* SyncRelationship(grpc::CallbackServerContext* sc,
                                             const rel::SyncRelationshipRequest*,
                                             rel::SyncRelationshipResponse*) override {
    return Unimplemented(sc, kService, "SyncRelationship");
  }
  grpc::ServerUnaryReactor* GetCount(grpc::CallbackServerContext* sc,
                                     const rel::GetCountRequest*,
                                     rel::GetCountResponse*) override {
    return Unimplemented(sc, kService, "GetCount");
  }
};

}  // namespace

std::unique_ptr<grpc::Service> NewRelationService() {
  return std::make_unique<RelationService>();
}

}  // namespace lumora::lumsdk::lumsdk_grpc::internal
