// Inside the SDK server: the gRPC bindings of the feature services that live
// in files of their own. Each registers its service object on `builder`; the
// objects live as long as the process (one per server built). Included by the
// server's own sources only.
#pragma once

#include <grpcpp/server_builder.h>

namespace lumora::lumsdk::lumsdk_grpc::internal {

// lumsdk.achievement.Achievement (lumsdk/achievement).
void AddAchievementService(grpc::ServerBuilder& builder);
// lumsdk.leaderboard.Leaderboard (lumsdk/leaderboard).
void AddLeaderboardService(grpc::ServerBuilder& builder);
// lumsdk.relation.Relation (lumsdk/relation).
void AddRelationService(grpc::ServerBuilder& builder);

}  // namespace lumora::lumsdk::lumsdk_grpc::internal
