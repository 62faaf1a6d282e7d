// The achievement service on the SDK server: each method answers the
// RequestResult of lumsdk/achievement and never a gRPC error of its own.
#include <memory>
#include <mutex>
#include <vector>

#include "lumsdk/achievement/achievement.grpc.pb.h"
#include "lumsdk/achievement/achievement.h"
#include "lumsdk/lumsdk_grpc/chain.h"
#include "lumsdk/lumsdk_grpc/feature_bindings.h"

namespace lumora::lumsdk::lumsdk_grpc::internal {
namespace {

namespace ach = ::lumsdk::achievement;
using lumsdk_session::Status;

constexpr std::string_view kService = "lumsdk.achievement.Achievement";

class AchievementService final : public ach::Achievement::CallbackService {
 public:
  grpc::ServerUnaryReactor* Unlock(grpc::CallbackServerContext* sc, const ach::UnlockRequest* req,
                                   ach::UnlockResponse* resp) override {
    return Answer(
        sc, RunUnary(sc, kService, "Unlock", *req, *resp, [req, resp](const Context& c) {
          resp->set_result(static_cast<::lumsdk::RequestResult>(achievement::Unlock(c, *req)));
          return Status{};
        }));
  }
  grpc::ServerUnaryReactor* Increment(grpc::CallbackServerContext* sc,
                                      const ach::IncrementRequest* req,
                                      ach::IncrementResponse* resp) override {
    return Answer(
        sc, RunUnary(sc, kService, "Increment", *req, *resp, [req, resp](const Context& c) {
          resp->set_result(static_cast<::lumsdk::RequestResult>(achievement::Increment(c, *req)));
          return Status{};
        }));
  }
};

}  // namespace

void AddAchievementService(grpc::ServerBuilder& builder) {
  static std::mutex mu;
  static auto* services = new std::vector<std::unique_ptr<AchievementService>>();
  std::lock_guard lock(mu);
  services->push_back(std::make_unique<AchievementService>());
  builder.RegisterService(services->back().get());
}

}  // namespace lumora::lumsdk::lumsdk_grpc::internal
