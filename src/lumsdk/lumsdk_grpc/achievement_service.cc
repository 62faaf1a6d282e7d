// The achievement service on the SDK server: each method answers the
// RequestResult of lumsdk/achievement and never a gRPC error of its own.
#include "lumsdk/achievement/achievement.grpc.pb.h"
#include "lumsdk/achievement/achievement.h"
#include "lumsdk/lumsdk_grpc/chain.h"
#include "lumsdk/lumsdk_grpc/feature_bindings.h"

namespace lumora::lumsdk::lumsdk_grpc::internal {
namespace {

namespace ach = ::lumsdk::achievement;

constexpr std::string_view kAchievementService = "lumsdk.achievement.Achievement";

class AchievementService final : public ach::Achievement::CallbackService {
 public:
  grpc::ServerUnaryReactor* Unlock(grpc::CallbackServerContext* sc, const ach::UnlockRequest* req,
                                   ach::UnlockResponse* resp) override {
    return ReplyResult(sc, kAchievementService, "Unlock", req, resp, achievement::Unlock);
  }
  grpc::ServerUnaryReactor* Increment(grpc::CallbackServerContext* sc,
                                      const ach::IncrementRequest* req,
                                      ach::IncrementResponse* resp) override {
    return ReplyResult(sc, kAchievementService, "Increment", req, resp, achievement::Increment);
  }
};

}  // namespace

void AddAchievementService(grpc::ServerBuilder& builder) {
  RegisterForTheProcess<AchievementService>(builder);
}

}  // namespace lumora::lumsdk::lumsdk_grpc::internal
